#!/usr/bin/env bash
# Kills a process that saves the state in a loop, many times, each time at a
# random moment 0 to 20 ms after its first save; every "state.json" left
# behind must load. A kill between writing the temporary file and renaming it
# leaves "state.json.tmp" behind: some kills must land there, or the test
# missed the moments it is about.
#
#   state_crash_test.sh SAVER [ROUNDS [count]]
#
# With "count" a file that does not load is counted and the rounds go on; the
# last line reports corrupt/total (exit 1 when any was corrupt).
set -euo pipefail
saver=$1
rounds=${2:-200}
counting=0
if [[ ${3:-} == count ]]; then counting=1; fi
corrupt=0
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

midway=0
for ((i = 1; i <= rounds; i++)); do
  rm -f "$dir/state.json.tmp" "$dir/saving"
  "$saver" loop "$dir" &
  pid=$!
  # Starting the program can take longer than the whole window: the window
  # opens once it has saved for the first time.
  until [[ -e "$dir/saving" ]]; do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "round $i: the saver ended before saving"
      exit 1
    fi
    sleep 0.001
  done
  sleep "$(printf '0.%03d' $((RANDOM % 21)))"
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  if [[ -e "$dir/state.json.tmp" ]]; then midway=$((midway + 1)); fi
  if ((counting)) && ! "$saver" check "$dir" 2>/dev/null; then
    corrupt=$((corrupt + 1))
    rm -f "$dir"/state.json.broken-*
  elif ((!counting)) && ! "$saver" check "$dir"; then
    echo "round $i: state.json does not load (the check moved it aside):"
    head -c 400 "$dir"/state.json.broken-* || true
    exit 1
  fi
done
if ((midway == 0)); then
  echo "none of $rounds kills landed in the middle of a save"
  exit 1
fi
if ((counting)); then
  echo "$rounds kills, $midway in the middle of a save: $corrupt/$rounds state.json corrupt"
  exit $((corrupt > 0))
fi
echo "$rounds kills, $midway in the middle of a save; every state.json loaded"
