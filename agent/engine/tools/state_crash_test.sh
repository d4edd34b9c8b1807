#!/usr/bin/env bash
# Kills a process that saves the state in a loop at random moments, many
# times; every "state.json" left behind must load.
set -euo pipefail
saver=$1
rounds=${2:-200}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

for ((i = 1; i <= rounds; i++)); do
  "$saver" loop "$dir" &
  pid=$!
  # 0 to 20 ms: most kills land in the middle of a write or a rename.
  sleep "0.0$((RANDOM % 20))"
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  if ! "$saver" check "$dir"; then
    echo "round $i: state.json does not load:"
    head -c 400 "$dir/state.json" || true
    exit 1
  fi
done
echo "$rounds kills, every state.json loaded"
