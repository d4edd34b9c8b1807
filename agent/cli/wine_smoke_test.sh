#!/usr/bin/env bash
# The Windows build of the agent under wine: "version", "status" with no
# service running, and "run" in the console with its local API answering a
# status request sent from Linux. Skipped (exit 77) without wine or without
# the Windows build.
#
# usage: wine_smoke_test.sh <tarvenhold-agent.exe>
set -u
exe=$1

source "$(dirname "$0")/wine_prefix.sh"
find_wine "$exe"

begin_test

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
export TARVENHOLD_API=127.0.0.1:$port
# The data directory as the Windows program sees it: drive Z: is the root.
export TARVENHOLD_DIR="Z:${tmp//\//\\}\\data"

# Output goes to files: the prefix's background processes that a command
# starts keep the pipe it was given open.
win() {
  timeout 120 "$loader" "$exe" "$@" </dev/null >"$tmp/out" 2>"$tmp/err"
  tr -d '\r' <"$tmp/out"
}

make_prefix "$tmp/prefix" "$exe"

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
