#!/usr/bin/env bash
# The Windows build of the agent under wine: "version", "status" with no
# service running, and "run" in the console with its local API answering a
# status request sent from Linux. Skipped (exit 77) without wine or without
# the Windows build.
#
# usage: wine_smoke_test.sh <tarvenhold-agent.exe>
set -u
exe=$1

loader=$(dpkg -L wine64 2>/dev/null | grep -E '/wine64$' | head -1)
[[ -x $loader ]] || loader=$(command -v wine64 || command -v wine || true)
if [[ -z $loader || ! -x $loader ]]; then
  echo "SKIP: wine is not installed (Debian package wine64)"
  exit 77
fi
if [[ ! -f $exe ]]; then
  echo "SKIP: no Windows build at $exe"
  exit 77
fi
wineserver=$(dirname "$loader")/wineserver
[[ -x $wineserver ]] || wineserver=$(command -v wineserver || true)

tmp=$(mktemp -d)
export WINEPREFIX=$tmp/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  [[ -n $wineserver ]] && WINEPREFIX=$tmp/prefix "$wineserver" -k 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
export TARVENHOLD_API=127.0.0.1:$port
# The data directory as the Windows program sees it: drive Z: is the root.
export TARVENHOLD_DIR="Z:${tmp//\//\\}\\data"

win() { timeout 120 "$loader" "$exe" "$@" </dev/null 2>"$tmp/err" | tr -d '\r'; }

# Make the prefix first. Wine 8 lacks bcryptprimitives.dll, which the Go
# runtime inside the agent loads from the system folder while the program
# starts (on a thread of its own, so a short command may or may not get that
# far): the Windows build makes a stand-in, put into this test's own prefix
# before the agent runs at all.
timeout 120 "$loader" wineboot -i </dev/null >/dev/null 2>&1
compat=$(dirname "$exe")/wine-compat/bcryptprimitives.dll
system32=$WINEPREFIX/drive_c/windows/system32
if [[ -f $compat && -d $system32 && ! -e $system32/bcryptprimitives.dll ]]; then
  cp "$compat" "$system32/"
fi

out=$(win version)
[[ $out == "0.2.1" || $out == "dev" || $out =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "version printed [$out]"

out=$(win status)
err=$(tr -d '\r' <"$tmp/err")
[[ $err == *"Tarvenhold: the Tarvenhold service isn't running"* ]] || fail "status without a service: [$out] [$err]"

"$loader" "$exe" run </dev/null >"$tmp/run.out" 2>"$tmp/run.err" &
answer=""
for _ in $(seq 300); do
  answer=$(curl -s --max-time 2 -H "Host: 127.0.0.1:$port" "http://127.0.0.1:$port/api/status") && [[ -n $answer ]] && break
  sleep 0.1
done
[[ $answer == '{"version":"'*'","os":"Windows",'*'"memberships":[]}' ]] || fail "status from Linux: [$answer]"

out=$(win status)
[[ $out == "Tarvenhold "*" on "*$'\n'"Not part of any business yet." ]] || fail "status through the Windows client: [$out]"
grep -q "listening on http://127.0.0.1:$port" "$tmp/data/agent.log" || fail "log: $(cat "$tmp/data/agent.log" 2>&1)"
[[ -s $tmp/data/admin.token ]] || fail "no admin.token in the data directory"

if ((failures)); then
  echo "$failures failure(s); service output: $(cat "$tmp/run.err")"
  exit 1
fi
echo "all passed"
