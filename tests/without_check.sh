#!/usr/bin/env bash
# without_check.sh BUILD: builds timeline in BUILD without any of the
# libraries that only one feature needs (libzstd, zlib, libbpf, libcurl), then checks
# that it still draws a pipe, that --version says what it lacks, and that
# each feature asked of it refuses with exit 2, naming the package to install.
set -u
source=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "$1") # it is used from a scratch folder
cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    "-DTIMELINE_WITHOUT=zstd;zlib;bpf;curl" >"$build.log" 2>&1 || { cat "$build.log"; exit 1; }
grep -qx -- "-- timeline's features: in: none; out: .zst traces (needs libzstd-dev), .gz traces (needs zlib1g-dev), --bpf (needs libbpf-dev, clang, bpftool and /sys/kernel/btf/vmlinux), --otlp to a collector (needs libcurl4-openssl-dev)" "$build.log" ||
    { echo "without_check: the configure step did not say what is out:"; cat "$build.log"; exit 1; }
cmake --build "$build" --target timeline >"$build.log" 2>&1 || { cat "$build.log"; exit 1; }
timeline=$build/timeline/timeline
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1
printf '1 0.000 exit_group(0) = ?\n' | gzip >run.gz
printf '1 0.000 exit_group(0) = ?\n' | zstd -q >run.zst

failed=0
# ARGS | exit status | stderr
cases=(
    "--read run.zst|2|timeline: this timeline was built without libzstd, so it cannot read run.zst; install libzstd-dev and build again"
    "--read run.gz|2|timeline: this timeline was built without zlib, so it cannot read run.gz; install zlib1g-dev and build again"
    "--save kept.zst -- true|2|timeline: this timeline was built without libzstd, so it cannot write kept.zst; install libzstd-dev and build again"
    "--save kept.gz -- true|2|timeline: this timeline was built without zlib, so it cannot write kept.gz; install zlib1g-dev and build again"
    "--bpf -- true|2|timeline: this timeline was built without libbpf, so it cannot record with --bpf; install libbpf-dev, clang and bpftool and build again"
    "--otlp=http://localhost:4318/v1/traces -- true|2|timeline: this timeline was built without libcurl, so it cannot send --otlp to a collector (a file it can write); install libcurl4-openssl-dev and build again"
)
for row in "${cases[@]}"; do
    IFS='|' read -r args want_status want_err <<<"$row"
    # shellcheck disable=SC2086 # the arguments are words
    err=$("$timeline" $args 2>&1 >/dev/null)
    status=$?
    if [ "$status" != "$want_status" ] || [ "$err" != "$want_err" ]; then
        printf 'without_check: timeline %s\n  exit %s, stderr: %s\n  wanted exit %s, stderr: %s\n' \
            "$args" "$status" "$err" "$want_status" "$want_err"
        failed=1
    fi
    if [ -e kept.zst ] || [ -e kept.gz ]; then
        echo "without_check: timeline $args wrote its --save file although it refused"
        failed=1
    fi
done

want="timeline (procpair) $(sed -n 's/^ *VERSION \([0-9.]*\)$/\1/p' "$source/CMakeLists.txt")
with: none
without: .zst traces (needs libzstd-dev), .gz traces (needs zlib1g-dev), --bpf (needs libbpf-dev, clang and bpftool), --otlp to a collector (needs libcurl4-openssl-dev)"
if [ "$("$timeline" --version)" != "$want" ]; then
    printf 'without_check: --version says\n%s\nnot\n%s\n' "$("$timeline" --version)" "$want"
    failed=1
fi

# The rest works: a pipe, drawn with its bytes, and the command's status.
drawing=$("$timeline" --width 100 -- sh -c 'echo hello | cat >/dev/null; exit 3' 2>&1)
status=$?
if [ "$status" != 3 ] || ! grep -q 'writes "hello" into pipe' <<<"$drawing"; then
    printf 'without_check: a pipe drawn with exit %s:\n%s\n' "$status" "$drawing"
    failed=1
fi
# Spans to a file need no libcurl.
if ! "$timeline" -o /dev/null --otlp spans.json -- true || ! grep -q '"process.executable.name","value":{"stringValue":"true"}' spans.json; then
    echo "without_check: --otlp spans.json did not write the run's spans"
    failed=1
fi
[ "$failed" = 0 ] && echo "without_check: timeline without libzstd, zlib, libbpf and libcurl draws, and says what it lacks"
exit "$failed"
