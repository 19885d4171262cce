#!/usr/bin/env bash
# completion_check.sh COMPLETION_FILE: completes a few timeline command
# lines with Debian's bash-completion, as bash does at a prompt, and checks
# what each offers.
# Not -e or -u: bash-completion is written for an interactive shell.
[ -f /usr/share/bash-completion/bash_completion ] || { echo "skipped: no bash-completion"; exit 77; }
# shellcheck source=/dev/null
source /usr/share/bash-completion/bash_completion
# shellcheck source=/dev/null
source "$1"
cd "$(mktemp -d)"
trap 'rm -rf "$PWD"' EXIT
touch run.json notes.txt
compopt() { :; } # only a completion that bash itself started may set its options

status=0
check() { # EXPECTED WORD...: the sorted completions of the last word
    local expected=$1
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _timeline timeline "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    local actual
    actual=$(printf '%s\n' "${COMPREPLY[@]}" | sort -u | tr '\n' ' ')
    if [ "$actual" != "$expected" ]; then
        echo "FAIL: timeline ${*:2}: expected [$expected], got [$actual]"
        status=1
    fi
}
check "--color= " timeline --co
check "always auto never " timeline --color=
check "run.json " timeline --json r
check "-- --all --color= --help --json --only --read --summary --summary= --svg --version --width " timeline --
check " " timeline --color ""
check "json text " timeline --summary=
check "echo " timeline --all -- ech
[ "$status" -eq 0 ] && echo "ok: timeline's options, their values, and the command after --"
exit "$status"
