#!/usr/bin/env bash
# Runs a Windows test program of the cross build under wine, in a fresh prefix
# of its own, and exits with the program's exit code after printing its
# output; 77 (skipped) without wine or without the program.
#   run-windows-test.sh EXE [GTEST ARGUMENTS...]
# WIN_TIMEOUT (seconds, default 240) limits the program's run.
set -uo pipefail
exe=$1
shift
source "$(dirname "$0")/../agent/cli/wine_prefix.sh"
find_wine "$exe"
begin_test
make_prefix "$tmp/prefix" "$exe"
WIN_TIMEOUT=${WIN_TIMEOUT:-240} win "$exe" "$@"
[[ -n $out ]] && printf '%s\n' "$out"
[[ -n $err ]] && printf '%s\n' "$err" >&2
((rc == 124)) && echo "FAIL: $(basename "$exe") still ran after ${WIN_TIMEOUT:-240} s" >&2
exit "$rc"
