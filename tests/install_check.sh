#!/bin/sh
# install_check.sh layout|linkage BUILD_DIR PROGRAM...
# Installs into a scratch prefix, then checks either that each program and
# its man page land where they belong and that each page renders without a
# warning (layout), or that each installed binary needs glibc alone (linkage).
set -eu
if [ -n "${SKIP_REASON:-}" ]; then
    echo "skipped: $SKIP_REASON"
    exit 77
fi
what=$1
build=$2
shift 2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
status=0
fail() { echo "FAIL: $*"; status=1; }
for program in "$@"; do
    bin=$prefix/bin/$program
    page=$prefix/share/man/man1/$program.1.gz
    case $what in
    layout)
        [ -x "$bin" ] || fail "$bin is not installed"
        if [ -f "$page" ]; then
            warnings=$(gzip -dc "$page" | groff -man -ww -z 2>&1)
            [ -z "$warnings" ] || fail "$program.1 renders with warnings: $warnings"
        else
            fail "$page is not installed"
        fi
        ;;
    linkage)
        needed=$(readelf -d "$bin" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | tr '\n' ' ')
        [ "$needed" = "libc.so.6 " ] || fail "$program needs: $needed(only libc.so.6 is wanted)"
        ;;
    esac
done
[ "$status" -eq 0 ] && echo "ok: $what: $*"
exit "$status"
