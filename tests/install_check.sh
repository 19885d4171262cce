#!/bin/sh
# install_check.sh BUILD_DIR PROGRAM...: installs into a scratch prefix and
# checks that each program and its man page land where they belong, that
# each binary needs glibc alone, and that each man page renders cleanly.
set -eu
build=$1
shift
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
status=0
for program in "$@"; do
    bin=$prefix/bin/$program
    page=$prefix/share/man/man1/$program.1
    if [ ! -x "$bin" ]; then
        echo "FAIL: $bin is not installed"; status=1; continue
    fi
    needed=$(readelf -d "$bin" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | tr '\n' ' ')
    if [ "$needed" != "libc.so.6 " ]; then
        echo "FAIL: $program needs: $needed(only libc.so.6 is wanted)"; status=1
    fi
    if [ ! -f "$page" ]; then
        echo "FAIL: $page is not installed"; status=1; continue
    fi
    warnings=$(groff -man -ww -z "$page" 2>&1)
    if [ -n "$warnings" ]; then
        echo "FAIL: $program.1 renders with warnings:"; echo "$warnings"; status=1
    fi
done
[ "$status" -eq 0 ] && echo "ok: $*"
exit "$status"
