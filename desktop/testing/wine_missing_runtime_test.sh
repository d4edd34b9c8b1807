#!/usr/bin/env bash
# The Windows app under wine, which has no WebView2 runtime: a message box
# names what is missing and where to get it; pressing Enter on it, as a
# person would, ends the app with exit code 1. Runs on its own Xvfb display.
#   wine_missing_runtime_test.sh TARVENHOLD_EXE
set -uo pipefail
exe=$1
here=$(dirname "$0")
source "$here/../../agent/cli/wine_prefix.sh"
find_wine "$exe"
for tool in Xvfb xdotool; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing: run scripts/setup"; exit 1; }
done

tmp=$(mktemp -d)
exec {fd}> "$tmp/display"
Xvfb -displayfd "$fd" -noreset -nolisten tcp -screen 0 1024x768x24 2>/dev/null &
xvfb=$!
app=
cleanup() {
  [[ -n $app ]] && kill "$app" 2>/dev/null
  [[ -n ${WINEPREFIX:-} ]] && WINEPREFIX=$WINEPREFIX "$wineserver" -k 2>/dev/null
  kill "$xvfb" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
for _ in $(seq 1 100); do [[ -s $tmp/display ]] && break; sleep 0.05; done
export DISPLAY=:$(head -1 "$tmp/display")

make_prefix "$tmp/prefix" "$exe"

start=$(date +%s)
"$loader" "$exe" </dev/null >"$tmp/app.out" 2>&1 &
app=$!
box=
for _ in $(seq 1 300); do
  box=$(xdotool search --onlyvisible --name '^Tarvenhold$' 2>/dev/null | head -1)
  [[ -n $box ]] && break
  kill -0 "$app" 2>/dev/null || break
  sleep 0.1
done
if [[ -z $box ]]; then
  echo "FAIL: no message box appeared"
  cat "$tmp/app.out"
  exit 1
fi
shown=$(($(date +%s) - start))
xdotool windowactivate --sync "$box" 2>/dev/null
xdotool key --window "$box" Return 2>/dev/null
code=
for _ in $(seq 1 100); do
  if ! kill -0 "$app" 2>/dev/null; then
    wait "$app"
    code=$?
    app=
    break
  fi
  sleep 0.1
done
if [[ -z $code ]]; then
  echo "FAIL: the app still runs after its message box was closed"
  exit 1
fi
if [[ $code != 1 ]]; then
  echo "FAIL: exit code $code, want 1"
  exit 1
fi
if ! grep -q "WebView2 Runtime is missing" "$tmp/app.out"; then
  echo "FAIL: the standard error does not name the missing runtime:"
  cat "$tmp/app.out"
  exit 1
fi
echo "PASS: message box after ${shown} s, exit code 1"
