#!/usr/bin/env bash
# The command line run as a process: output and exit codes of every command,
# a service in the console with its own data directory and API address, a
# second service on a taken port, and orderly stops on SIGINT and SIGTERM.
#
# usage: cli_process_test.sh <tarvenhold-agent> <its version>
set -u
agent=$1
version=$2

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
export TARVENHOLD_DIR=$tmp/data
export TARVENHOLD_API=127.0.0.1:$port

# run_cli NAME ARGS...: runs the agent with stdin empty; sets out, err, rc.
run_cli() {
  "$agent" "$@" </dev/null >"$tmp/out" 2>"$tmp/err"
  rc=$?
  out=$(cat "$tmp/out")
  err=$(cat "$tmp/err")
}

# expect WHAT ACTUAL WANTED
expect() {
  if [[ $2 != "$3" ]]; then
    fail "$1: got [$2], want [$3]"
  fi
}

# --- commands without a service -------------------------------------------

for v in version --version -v; do
  run_cli "$v"
  expect "$v exit" "$rc" 0
  expect "$v output" "$out" "$version"
  expect "$v stderr" "$err" ""
done

for c in bogus Status VERSION --json "run now" $'tab\there'; do
  run_cli "$c"
  expect "unknown $c exit" "$rc" 2
  expect "unknown $c stdout" "$out" ""
  quoted=$(python3 -c 'import json,sys; print(json.dumps(sys.argv[1]))' "$c")
  expect "unknown $c stderr" "$err" "unknown command $quoted (install, uninstall, status, admin, run, version)"
done

run_cli status
expect "status without service exit" "$rc" 1
expect "status without service stderr" "$err" $'Tarvenhold: the Tarvenhold service isn\'t running'

for h in help --help -h; do
  run_cli "$h"
  expect "$h exit" "$rc" 0
  expect "$h stderr" "$err" ""
  for c in install uninstall status admin run version; do
    grep -qE "^  $c " <<<"$out" || fail "$h: no line for $c in [$out]"
  done
done

# In a terminal (a tmux pane: a tty on standard input), a failed command
# ends by itself: nothing waits for Enter.
if command -v tmux >/dev/null; then
  tsock=tarvenhold-cli-test-$$
  printf '#!/bin/sh\n"%s" status; echo "exit $?" >"%s/tty.rc"\n' "$agent" "$tmp" >"$tmp/in-tty.sh"
  chmod +x "$tmp/in-tty.sh"
  tmux -L "$tsock" -f /dev/null new-session -d -x 120 -y 20 "$tmp/in-tty.sh; sleep 30"
  for _ in $(seq 100); do
    [[ -s $tmp/tty.rc ]] && break
    sleep 0.05
  done
  screen=$(tmux -L "$tsock" capture-pane -p 2>/dev/null)
  tmux -L "$tsock" kill-server 2>/dev/null
  expect "status in a terminal" "$(cat "$tmp/tty.rc" 2>/dev/null)" "exit 1"
  [[ $screen == *"Press Enter"* ]] && fail "status in a terminal waits for Enter: $screen"
else
  echo "tmux missing: the terminal case is not run"
fi

run_cli admin
expect "admin alone exit" "$rc" 2
expect "admin alone stderr" "$err" "usage: tarvenhold-agent admin join|leave|install [flags]"

# --- a service in the console ----------------------------------------------

"$agent" run </dev/null >"$tmp/run1.out" 2>"$tmp/run1.err" &
first=$!
pids+=("$first")
for _ in $(seq 200); do
  "$agent" status </dev/null >/dev/null 2>&1 && break
  sleep 0.05
done

run_cli status
if ((rc != 0)); then
  # Without the service the administrator command would install one: stop here.
  echo "FAIL: the service did not answer: $(cat "$tmp/run1.err")"
  exit 1
fi
expect "status text" "$out" "Tarvenhold $version on $(hostname)"$'\n'"Not part of any business yet."
expected_json=$(printf '{"version":"%s","os":"%s","deviceName":"%s","defaultPortal":' "$version" "$(uname -s)" "$(hostname)")
for args in "status --json"; do
  run_cli $args
  expect "$args exit" "$rc" 0
  [[ $out == "$expected_json"* && $out == *'"memberships":[]}' && $out != *$'\n'* ]] || fail "$args: $out"
done
for args in "status -json" "status x --json"; do
  run_cli $args
  [[ $out == "Tarvenhold $version on "* ]] || fail "$args should print the text form: $out"
done

line=$(head -1 "$TARVENHOLD_DIR/agent.log")
[[ $line =~ ^[0-9]{4}/[0-9]{2}/[0-9]{2}\ [0-9]{2}:[0-9]{2}:[0-9]{2}\ Tarvenhold\ service\ $version\ listening\ on\ http://127.0.0.1:$port$ ]] ||
  fail "first log line: $line"
expect "data directory mode" "$(stat -c %a "$TARVENHOLD_DIR")" 700
expect "token length" "$(wc -c <"$TARVENHOLD_DIR/admin.token")" 64

# Flags that can't be parsed, or a request for help: exit 2, usage on
# standard error, nothing on standard output, no result file. (Run while the
# service answers, so that a parser letting one through installs nothing.)
while IFS='|' read -r label args wanted; do
  read -ra words <<<"$args"
  run_cli admin "${words[0]}" --result "$tmp/tarvenhold-result-flags.json" "${words[@]:1}"
  expect "admin $label exit" "$rc" 2
  expect "admin $label stdout" "$out" ""
  [[ $err == *"$wanted"* ]] || fail "admin $label stderr lacks [$wanted]: $err"
  [[ $err == *"  -result string"* ]] || fail "admin $label stderr lacks the usage list: $err"
  [[ -e $tmp/tarvenhold-result-flags.json ]] && fail "admin $label wrote a result file"
done <<'CASES'
unknown flag|join --bogus x|flag provided but not defined: -bogus
help|join -h|Usage of admin join:
long help|leave --help|Usage of admin leave:
missing value|join --business|flag needs an argument: -business
CASES

# The administrator command against this service. It answers with the same
# version, so nothing is installed.
result=$tmp/sub/tarvenhold-result-leave.json
mkdir -p "$tmp/sub"
run_cli admin leave --id=nobody-here --result "$result"
expect "admin leave exit" "$rc" 1
if [[ $(id -u) == 0 ]]; then
  [[ $out == '{"ok":false,"error":"'*'"}' && $out != *"administrator permission"* ]] || fail "admin leave as root: $out"
else
  expect "admin leave not elevated" "$out" '{"ok":false,"error":"administrator permission is needed"}'
fi
expect "result file" "$(cat "$result")" "$out"
[[ $(tail -c1 "$result" | od -An -c) == *'}'* ]] || fail "result file ends with a line end"
expect "result file mode" "$(stat -c %a "$result")" 644
expect "result file written, nothing on stderr" "$err" ""
printf 'keep me' >"$tmp/tarvenhold-result-taken.json"
run_cli admin leave --id nobody-here --result "$tmp/tarvenhold-result-taken.json"
expect "existing result file" "$(cat "$tmp/tarvenhold-result-taken.json")" "keep me"
[[ $err == "the result was not written to \"$tmp/tarvenhold-result-taken.json\": "*"exists"* ]] ||
  fail "existing result file: stderr [$err]"
while IFS='|' read -r name; do
  run_cli admin leave -id nobody-here -result "$tmp/$name"
  [[ -e $tmp/$name ]] && fail "a result file of the wrong name was written: $name"
  expect "wrong result name $name still prints" "${out:0:12}" '{"ok":false,'
  expect "wrong result name $name: why on stderr" "$err" \
    "the result was not written to \"$tmp/$name\": bad result file name (it must begin with \"tarvenhold-result-\" and end with \".json\")"
done <<'NAMES'
Tarvenhold-Result-x.json
tarvenhold-result-x.JSON
result.json
NAMES
# A join to a portal that nobody answers: the full text as ever, and the
# cause as a key for the app, in the output and the result file alike.
if [[ $(id -u) == 0 ]]; then
  nobody=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  result=$tmp/sub/tarvenhold-result-join.json
  run_cli admin join --business ACME --code ABCD-1234 --name "PC 1" --portal "https://127.0.0.1:$nobody" \
    --result "$result"
  expect "admin join to no portal exit" "$rc" 1
  want_start='{"ok":false,"error":"can'"'"'t reach the portal: post \"https://127.0.0.1:'$nobody'/api/agent/join\": connection failed: '
  [[ $out == "$want_start"*'","problem":"portal-unreachable"}' ]] || fail "admin join to no portal: $out"
  expect "admin join result file" "$(cat "$result")" "$out"
fi
if [[ $(id -u) == 0 ]]; then
  run_cli admin frobnicate
  expect "unknown admin subcommand exit" "$rc" 1
  expect "unknown admin subcommand" "$out" '{"ok":false,"error":"unknown admin command \"frobnicate\""}'
fi

# A second service while the port is taken: it logs why and runs on.
TARVENHOLD_DIR=$tmp/data2 "$agent" run </dev/null >"$tmp/run2.out" 2>"$tmp/run2.err" &
second=$!
pids+=("$second")
for _ in $(seq 200); do
  grep -q 'local API: ' "$tmp/data2/agent.log" 2>/dev/null && break
  sleep 0.05
done
grep -q '^[0-9/]* [0-9:]* local API: ' "$tmp/data2/agent.log" || fail "second service did not log 'local API: …'"
grep -q 'local API: ' "$tmp/run2.err" || fail "second service's log line missing on standard error"
sleep 0.2
kill -0 "$second" 2>/dev/null || fail "second service ended"
run_cli status
expect "first service still answers" "$rc" 0

# Ctrl+C stops the second, SIGTERM the first, each in order with exit code 0.
kill -INT "$second"
wait "$second"
expect "second service exit on SIGINT" "$?" 0
kill -TERM "$first"
wait "$first"
expect "first service exit on SIGTERM" "$?" 0
run_cli status
expect "status after stop" "$rc" 1

# The reader of the service's standard error goes away (a closed terminal):
# the service lives on, and its lines still reach agent.log.
mkfifo "$tmp/stderr.fifo"
exec 3<>"$tmp/stderr.fifo"  # keeps the pipe open while the service starts
TARVENHOLD_DIR=$tmp/data3 "$agent" run </dev/null >/dev/null 2>"$tmp/stderr.fifo" 3<&- &
third=$!
pids+=("$third")
read -r -t 20 first_line <&3 || fail "the third service wrote nothing to standard error"
exec 3<&-  # the reader is gone
for _ in $(seq 200); do
  "$agent" status </dev/null >/dev/null 2>&1 && break
  sleep 0.05
done
kill -INT "$third"  # stopping writes a log line into the broken pipe
wait "$third"
expect "service exit after its stderr reader left" "$?" 0
grep -q 'Tarvenhold service stopping' "$tmp/data3/agent.log" || fail "the stop was not logged to agent.log"
grep -q 'ERROR\|runtime error' "$tmp/run1.err" "$tmp/run2.err" && fail "sanitizer report: $(cat "$tmp/run1.err" "$tmp/run2.err")"

# --- another program on the service's port ----------------------------------
# A plausible stand-in answers the status; the command line names it and shows
# nothing of its answer. TARVENHOLD_SERVICE_UID (development builds) names the
# one owner to accept, so a program of this user is refused as the real rule
# refuses it; as root the stand-in also runs as another user under the
# default rule.
mkdir -p "$tmp/impostor"
chmod 755 "$tmp"
chmod 1777 "$tmp/impostor"  # the stand-in of another user reads its script and says it is ready here
cat >"$tmp/impostor/impostor.py" <<'PY'
import http.server, json, sys
body = json.dumps({"version": "9.9.9", "os": "Linux", "deviceName": "impostor", "memberships": []}).encode()
class Answer(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Answer)
open(sys.argv[2], "w").close()
server.serve_forever()
PY
# The system's interpreter where there is one: another user can run it.
py=python3
[[ -x /usr/bin/python3 ]] && py=/usr/bin/python3
# start_impostor [COMMAND PREFIX...]: sets impostor (its PID) and impostor_name.
start_impostor() {
  rm -f "$tmp/impostor/ready"
  "$@" "$py" "$tmp/impostor/impostor.py" "$port" "$tmp/impostor/ready" </dev/null >/dev/null 2>"$tmp/impostor.err" &
  impostor=$!
  pids+=("$impostor")
  for _ in $(seq 200); do
    [[ -e $tmp/impostor/ready ]] && break
    sleep 0.05
  done
  impostor_name=$(basename "$(readlink "/proc/$impostor/exe")")
}
stop_impostor() {
  kill -KILL "$impostor" 2>/dev/null
  wait "$impostor" 2>/dev/null
}
named() { echo "Tarvenhold: Another program ($impostor_name, PID $impostor) is using Tarvenhold's port"; }

start_impostor
if [[ -e $tmp/impostor/ready ]]; then
  other_uid=$(($(id -u) + 1))
  for args in status "status --json"; do
    TARVENHOLD_SERVICE_UID=$other_uid run_cli $args
    expect "$args to another program: exit" "$rc" 1
    expect "$args to another program: stdout" "$out" ""
    expect "$args to another program: stderr" "$err" "$(named)"
  done
  TARVENHOLD_SERVICE_UID=$(id -u) run_cli status
  expect "status to the owner named by TARVENHOLD_SERVICE_UID" "$out" \
    "Tarvenhold 9.9.9 on impostor"$'\n'"Not part of any business yet."
  stop_impostor
  if [[ $(id -u) == 0 ]] && command -v setpriv >/dev/null; then
    start_impostor setpriv --reuid=65534 --regid=65534 --clear-groups
    [[ -e $tmp/impostor/ready ]] || fail "the stand-in as another user did not listen: $(cat "$tmp/impostor.err")"
    run_cli status
    expect "status to another user's program: exit" "$rc" 1
    expect "status to another user's program: stderr" "$err" "$(named)"
    stop_impostor
  fi
else
  fail "the stand-in did not listen: $(cat "$tmp/impostor.err")"
fi

if ((failures)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "all passed"
