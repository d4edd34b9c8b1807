#!/usr/bin/env bash
# scripts/demo as a person runs it without a display: in a terminal (a tmux
# pane, a tty on standard input) with the desktop app, until it is running;
# the screenshots it names exist and show the branch's window and the
# remote desktop as the client shows it; Ctrl+C typed into the terminal ends
# the demo and every process it started.
#
# usage: demo_screens_test.sh <tarvenhold-agent> <lab> <Tarvenhold>
# Runs inside a private network namespace that has only lo (CTest starts it
# through desktop/testing/in-private-net).
set -u

# Only inside a private network namespace that has only lo.
if ip -o link show | grep -qv ': lo:'; then
  echo "FAIL: run this inside a private network namespace with only lo (desktop/testing/in-private-net)"
  exit 1
fi
command -v tmux >/dev/null || { echo "FAIL: tmux is missing"; exit 1; }

agent=$(realpath "$1")
lab=$(realpath "$2")
app=$(realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
tmp=$(mktemp -d)
shots=$tmp/shots
socket=tarvenhold-demo-screens-$$
tm() { tmux -L "$socket" "$@"; }
# Every process still running in the pane's session.
session_pids() { ps -e -o pid=,sid=,stat= | awk -v s="$1" '$2 == s && $3 !~ /^Z/ { print $1 }'; }
sid=
cleanup() {
  if [[ -n $sid ]]; then
    for p in $(session_pids "$sid"); do kill -KILL "$p" 2>/dev/null; done
  fi
  tm kill-server 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
pane() { tm capture-pane -p -J -S -300 -t demo 2>/dev/null; }
wait_for() {
  local until=$((SECONDS + $1))
  while ((SECONDS < until)); do
    pane | grep -qF -- "$2" && return 0
    sleep 0.5
  done
  return 1
}
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
give_up() {
  echo "FAIL: $*"
  echo "--- the terminal:"
  pane
  exit 1
}

tm -f /dev/null new-session -d -s demo -x 200 -y 50 \
  "unset DISPLAY; TARVENHOLD_DEMO_AGENT='$agent' TARVENHOLD_DEMO_LAB='$lab' TARVENHOLD_DEMO_APP='$app' TARVENHOLD_DEMO_SHOTS='$shots' TMPDIR='$tmp' exec '$root/scripts/demo'"
tm set-option -t demo remain-on-exit on
sid=$(ps -o sid= -p "$(tm display-message -p -t demo '#{pane_pid}')" | tr -d ' ')

wait_for 240 "Ctrl+C stops everything" || give_up "the demo did not reach its running state"
for shot in branch-window remote-desktop; do
  pane | grep -qF "$shots/$shot.png" || fail "the demo did not print the path of $shot.png"
  [[ -s $shots/$shot.png ]] || fail "no $shot.png"
done
share() { "$here/screen.py" share "$shots/$1.png" "$2"; }
# The page's light background fills the window; the server's teal and navy
# picture fills the client's.
awk -v w="$(share branch-window f4f6f9)" 'BEGIN { exit !(w > 0.15) }' ||
  fail "branch-window.png does not show the window (page background $(share branch-window f4f6f9))"
awk -v t="$(share remote-desktop 3cc0a4)" -v n="$(share remote-desktop 172033)" 'BEGIN { exit !(t > 0.3 && n > 0.05) }' ||
  fail "remote-desktop.png does not show the main server's screen (teal $(share remote-desktop 3cc0a4))"

tm send-keys -t demo C-c
stopped_by=$((SECONDS + 10))
until [[ $(tm display-message -p -t demo '#{pane_dead}') == 1 ]]; do
  ((SECONDS < stopped_by)) || give_up "the demo still runs 10 s after Ctrl+C"
  sleep 0.2
done
pane | grep -qF "demo: stopped" || fail "the demo did not say it stopped"
left=$(session_pids "$sid")
[[ -z $left ]] || fail "processes left after Ctrl+C: $(ps -o pid=,args= -p "$(paste -sd, <<<"$left")")"
[[ -s $shots/remote-desktop.png ]] || fail "the screenshots went with the demo"

if ((failures)); then
  echo "--- the terminal:"
  pane
  exit 1
fi
echo "all passed"
