#!/usr/bin/env bash
# scripts/demo the way a person runs it: in a terminal (a tmux pane, so its
# standard input is a tty), until both agents are online and the message has
# crossed; then Ctrl+C typed into that terminal must stop every process of
# the demo within a few seconds.
#
# usage: demo_terminal_test.sh <tarvenhold-agent> <lab program>
# Runs inside a private network namespace of its own (only lo), like the
# other end-to-end tests; exits 77 (skipped) where none can be made or tmux
# is missing.
set -euo pipefail

if [[ "${TARVENHOLD_IN_NETNS:-}" != "$$-demo" ]]; then
  if ! unshare -n true 2>/dev/null; then
    echo "demo_terminal_test: can't make a private network namespace (unshare -n needs root); skipped" >&2
    exit 77
  fi
  TARVENHOLD_IN_NETNS="$$-demo" exec unshare -n -- "$0" "$@"
fi
unset TARVENHOLD_IN_NETNS
ip link set lo up
if ip -o link show | grep -qv ': lo:'; then
  echo "demo_terminal_test: the namespace has an interface other than lo; refusing to go on" >&2
  exit 1
fi
if ! command -v tmux >/dev/null; then
  echo "demo_terminal_test: tmux is missing; skipped" >&2
  exit 77
fi

agent=$(realpath "$1")
lab=$(realpath "$2")
root=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
socket=tarvenhold-demo-test-$$
tm() { tmux -L "$socket" "$@"; }

session_pids() { # every process still running in the pane's session (no zombies)
  local sid=$1
  ps -e -o pid=,sid=,stat= | awk -v s="$sid" '$2 == s && $3 !~ /^Z/ { print $1 }'
}
sid=
cleanup() {
  if [[ -n $sid ]]; then
    for p in $(session_pids "$sid"); do kill -KILL "$p" 2>/dev/null || true; done
  fi
  tm kill-server 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

screen() { tm capture-pane -p -J -S -200 -t demo 2>/dev/null || true; }
# wait_for SECONDS TEXT: until the pane shows the text.
wait_for() {
  local until=$((SECONDS + $1))
  while ((SECONDS < until)); do
    if screen | grep -qF -- "$2"; then return 0; fi
    sleep 0.5
  done
  return 1
}
fail() {
  echo "FAIL: $*"
  echo "--- the terminal:"
  screen
  exit 1
}

tm -f /dev/null new-session -d -s demo -x 160 -y 50 \
  "TARVENHOLD_DEMO_AGENT='$agent' TARVENHOLD_DEMO_LAB='$lab' TMPDIR='$tmp' exec '$root/scripts/demo'"
tm set-option -t demo remain-on-exit on
pane_pid=$(tm display-message -p -t demo '#{pane_pid}')
sid=$(ps -o sid= -p "$pane_pid" | tr -d ' ')
tty=$(tm display-message -p -t demo '#{pane_tty}')
[[ -c $tty ]] || fail "the pane has no terminal"

wait_for 60 "demo: lab up" || fail "the lab did not come up"
wait_for 200 "demo: both online" || fail "the agents did not come online"
wait_for 30 "main server got: hello from the branch" || fail "the message did not cross"
wait_for 30 "Ctrl+C stops everything" || fail "the demo did not reach its running state"
sleep 1

tm send-keys -t demo C-c
stopped_by=$((SECONDS + 10))
until [[ $(tm display-message -p -t demo '#{pane_dead}') == 1 ]]; do
  ((SECONDS < stopped_by)) || fail "the demo still runs 10 s after Ctrl+C"
  sleep 0.2
done
screen | grep -qF "demo: stopped" || fail "the demo did not say it stopped"
left=$(session_pids "$sid")
[[ -z $left ]] || fail "processes left behind after Ctrl+C: $(ps -o pid=,args= -p "$(tr '\n' ',' <<<"$left" | sed 's/,$//')")"
[[ -z $(find "$tmp" -mindepth 1 -maxdepth 1 -name 'tarvenhold-demo.*') ]] || fail "the demo's work folder was left behind"
echo "all passed"
