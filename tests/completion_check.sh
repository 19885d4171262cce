#!/usr/bin/env bash
# completion_check.sh COMPLETION_FILE TIMELINE: completes a few timeline
# command lines with Debian's bash-completion, as bash does at a prompt, and
# checks what each offers, and that it offers each option of TIMELINE --help
# and no other.
# Not -e or -u: bash-completion is written for an interactive shell.
# CTest shows the reason of a skip from the line that says it.
[ -f /usr/share/bash-completion/bash_completion ] ||
    { echo "Skipped: Debian's bash-completion is not installed (apt-get install bash-completion)"; exit 77; }
# The options, as --help lists them: "-o", "--color", ...
options=$("$2" --help | sed -n 's/^  \(--*[a-z]*\).*/\1/p' | sort | tr '\n' ' ')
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
check "--color= --compare " timeline --co
check "always auto never " timeline --color=
check "run.json " timeline --json r
check "-- --all --bpf --color= --compare --help --json --only --otlp --otlp= --read --save --strace --summary --summary= --svg --version --width " timeline --
check "run.json " timeline --save r
check " " timeline --color ""
check "json text " timeline --summary=
check "echo " timeline --all -- ech
# As for strace or nice, the first word that is no option is the command.
check "echo " timeline --width 80 ech
check " " timeline --width 80 echo --vers
# Each option of --help, in one form or another, and nothing else.
offered=$(for word in $_timeline_options; do echo "${word%=}"; done | sort -u | tr '\n' ' ')
if [ "$offered" != "-- $options" ]; then
    echo "FAIL: the completion offers [$offered], --help has [-- $options]"
    status=1
fi
[ "$status" -eq 0 ] && echo "ok: timeline's options, their values, and the command after --"
exit "$status"
