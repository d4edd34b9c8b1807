#!/usr/bin/env bash
# A real Remote Desktop session through the overlay network: the lab, a
# main-server agent and a branch agent joined to one business, FreeRDP's
# shadow server sharing the main server's screen (an Xvfb showing a teal and
# navy picture) on 127.0.0.1:3389 with an account, and FreeRDP's client on
# the branch's screen (a second Xvfb) connecting to the branch's Remote
# Desktop address. The handshake succeeds (the client signs in and stays),
# the session stays up, the client's window shows the server's picture; with
# the main server switched off the session ends. With --refused, once the
# branch knows that the main server is off, a new client is also refused
# promptly instead of being left waiting. Runs inside a private network
# namespace that has only lo (CTest starts it through
# desktop/testing/in-private-net).
#
# usage: rdp_test.sh <tarvenhold-agent> <lab> [--refused]
set -u
agent=$1
lab=$2
refused=0
[[ ${3:-} == --refused ]] && refused=1
here=$(cd "$(dirname "$0")" && pwd)

# Only inside a private network namespace that has only lo.
if ip -o link show | grep -qv ': lo:'; then
  echo "FAIL: run this inside a private network namespace with only lo (desktop/testing/in-private-net)"
  exit 1
fi
for tool in Xvfb xlogo xwd freerdp-shadow-cli xfreerdp winpr-hash curl; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/setup installs it)"; exit 1; }
done
export TS_ASSUME_NETWORK_UP_FOR_TEST=1

work=$(mktemp -d)
pids=()
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
finish() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null
    wait "${pids[i]}" 2>/dev/null
  done
  rm -rf "$work"
}
trap finish EXIT
logs() {
  for f in "$work"/server/data/agent.log "$work"/branch/data/agent.log "$work"/shadow.log "$work"/client*.log; do
    [[ -f $f ]] && { echo "--- $f"; tail -n 15 "$f"; }
  done
}
give_up() {
  echo "FAIL: $*"
  logs
  exit 1
}

# --- the lab and two agents ------------------------------------------------------
"$lab" -business "RDP Bakery" -info "$work/lab.json" -env "$work/lab.env" -dir "$work" 2>"$work/lab.log" &
pids+=($!)
for _ in $(seq 300); do
  [[ -f $work/lab.env ]] && break
  sleep 0.1
done
[[ -f $work/lab.env ]] || give_up "the lab did not start: $(cat "$work/lab.log")"
# shellcheck disable=SC1091
source "$work/lab.env"
export SSL_CERT_FILE=$LAB_CA_FILE

server_api=127.0.0.1:47801
branch_api=127.0.0.1:47800
as() {
  local name=$1 api=$2
  shift 2
  TARVENHOLD_DIR=$work/$name/data TARVENHOLD_API=$api PUBLIC=$work/$name/public "$agent" "$@" </dev/null
}
for side in server:$server_api branch:$branch_api; do
  name=${side%%:*} api=${side#*:}
  mkdir -p "$work/$name/public/Desktop"
  TARVENHOLD_DIR=$work/$name/data TARVENHOLD_API=$api PUBLIC=$work/$name/public \
    "$agent" run </dev/null >"$work/$name.console" 2>&1 &
  pids+=($!)
done
for _ in $(seq 100); do
  as server "$server_api" status >/dev/null 2>&1 && as branch "$branch_api" status >/dev/null 2>&1 && break
  sleep 0.2
done
as server "$server_api" admin join --portal "$LAB_PORTAL" --business "$LAB_BUSINESS" --code "$LAB_SERVER_CODE" \
  --name "Office PC" >"$work/join-server" 2>&1 || give_up "the main server's join: $(cat "$work/join-server")"
as branch "$branch_api" admin join --portal "$LAB_PORTAL" --business "$LAB_BUSINESS" --code "$LAB_BRANCH_CODE" \
  --name "Shop PC" >"$work/join-branch" 2>&1 || give_up "the branch's join: $(cat "$work/join-branch")"
online() { as "$1" "$2" status --json 2>/dev/null | grep -q '"phase":"online"'; }
for _ in $(seq 180); do
  online server "$server_api" && online branch "$branch_api" &&
    as branch "$branch_api" status --json 2>/dev/null | grep -q '"forwards":\[{' && break
  sleep 1
done
rdp=$(as branch "$branch_api" status --json | grep -o '"rdpAddress":"[^"]*"' | cut -d'"' -f4)
[[ -n $rdp ]] || give_up "the branch has no Remote Desktop address: $(as branch "$branch_api" status --json)"

# --- the main server's screen and its Remote Desktop server ------------------------------
# screen NAME: an Xvfb of its own; sets REPLY to its display.
screen() {
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/$1.display" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    [[ -s $work/$1.display ]] && break
    sleep 0.1
  done
  [[ -s $work/$1.display ]] || give_up "Xvfb did not start"
  REPLY=:$(cat "$work/$1.display")
}
screen server
server_screen=$REPLY
screen branch
branch_screen=$REPLY
teal=3cc0a4 navy=172033
DISPLAY=$server_screen xlogo -bg "#$teal" -fg "#$navy" -geometry 1024x768+0+0 >/dev/null 2>&1 &
pids+=($!)
user=shopstaff password='Bakery-Counter-7'
printf '%s:::%s:::\n' "$user" "$(winpr-hash -u "$user" -p "$password")" >"$work/sam"
# The shadow server keeps its certificate under HOME.
HOME=$work DISPLAY=$server_screen freerdp-shadow-cli /bind-address:127.0.0.1 /port:3389 +auth /sec:nla \
  "/sam-file:$work/sam" >"$work/shadow.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  (exec 3<>/dev/tcp/127.0.0.1/3389) 2>/dev/null && break
  sleep 0.1
done

# client N: FreeRDP's client on the branch's screen, to the branch's address.
client() {
  HOME=$work DISPLAY=$branch_screen xfreerdp "/v:$rdp" "/u:$user" "/p:$password" /cert:ignore \
    /size:1024x768 -grab-keyboard >"$work/client$1.log" 2>&1 &
  client_pid=$!
  pids+=("$client_pid")
}
shot() { DISPLAY=$branch_screen timeout -k 2 10 xwd -root -silent >"$work/$1.xwd"; }
share() { "$here/screen.py" share "$work/$1.xwd" "$2"; }
# shows SHOT: the server's picture fills most of the branch's screen.
shows() { awk -v t="$(share "$1" "$teal")" -v n="$(share "$1" "$navy")" 'BEGIN { exit !(t > 0.5 && n > 0.1) }'; }

# --- handshake, session, picture -------------------------------------------------
shot before
shows before && fail "the branch's screen shows the server's picture before any client ran"
client 1
first=$client_pid
for _ in $(seq 100); do
  shot during
  shows during && break
  kill -0 "$first" 2>/dev/null || break
  sleep 0.2
done
shows during || fail "the client's window never showed the server's screen (teal $(share during "$teal"), navy $(share during "$navy"))"
grep -q "AcceptSecurityContext status SEC_I_COMPLETE_NEEDED" "$work/shadow.log" ||
  fail "the server saw no completed sign-in"
# The session stays up and keeps showing the server's screen.
sleep 5
kill -0 "$first" 2>/dev/null || fail "the session ended by itself: $(tail -n 5 "$work/client1.log")"
shot later
shows later || fail "the session no longer shows the server's screen"

# --- the main server switched off --------------------------------------------------
id=$(as server "$server_api" status --json | grep -o '"id":"[^"]*"' | head -1 | cut -d'"' -f4)
curl -s --max-time 30 -H "X-Tarvenhold: 1" -X POST -d "{\"id\":\"$id\",\"paused\":true}" "http://$server_api/api/pause" >"$work/pause" ||
  fail "switching the main server off: $(cat "$work/pause")"
ended=0
for _ in $(seq 300); do
  kill -0 "$first" 2>/dev/null || { ended=1; break; }
  sleep 0.1
done
((ended)) || fail "the session went on for 30 s after the main server was switched off (pause: $(cat "$work/pause"); main server: $(as server "$server_api" status --json); branch: $(as branch "$branch_api" status --json))"
if ((refused)); then
  # The branch learns it from the portal at its next heartbeat.
  for _ in $(seq 90); do
    as branch "$branch_api" status --json 2>/dev/null | grep -q '"serverOnline":false' && break
    sleep 1
  done
  as branch "$branch_api" status --json | grep -q '"serverOnline":false' ||
    fail "the branch was not told that the main server is off"
  # What the forward does with a client's connection, timed on its own: it
  # sends what an RDP client sends first (an X.224 connection request) and
  # must see the connection end, with no answer, within 10 s.
  outcome=$(timeout 60 python3 - "$rdp" <<'PY'
import socket, sys, time
host, port = sys.argv[1].rsplit(":", 1)
started = time.monotonic()
try:
    s = socket.create_connection((host, int(port)), timeout=60)
except ConnectionRefusedError:
    print("ended", 0)
    sys.exit(0)
s.sendall(bytes.fromhex("0300002a25e00000000000436f6f6b69653a206d737473686173683d746573740d0a0100080003000000"))
try:
    got = s.recv(4096)
except ConnectionResetError:
    got = b""
print("answered" if got else "ended", round(time.monotonic() - started))
PY
  ) || outcome="hung 60"
  read -r what took <<<"$outcome"
  echo "a client's connection with the main server off: $what after ${took}s"
  [[ $what == ended && $took -le 10 ]] ||
    fail "a client's connection was not turned away promptly with the main server off: $what after ${took}s"
  # And the real client fails to connect (how long it takes to give up is its own).
  HOME=$work DISPLAY=$branch_screen timeout -k 5 30 xfreerdp "/v:$rdp" "/u:$user" "/p:$password" /cert:ignore \
    >"$work/client-off.log" 2>&1
  [[ $? != 0 ]] || fail "a client connected with the main server switched off"
fi
shot off
shows off && fail "the branch's screen still shows the server's picture with the main server off"

if ((failures)); then
  echo "$failures failure(s)"
  logs
  exit 1
fi
echo "all passed"
