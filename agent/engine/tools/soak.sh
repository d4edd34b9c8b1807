#!/usr/bin/env bash
# The forwards' soak: two real agents, a main server and a branch, joined to
# one business of the lab, carry 10,000 connections from the branch's Remote
# Desktop address through the branch forward, the overlay network and the
# main server's forward to a stand-in service (four ways of closing, 32 at a
# time), then 4,000 more while the service refuses them. Afterwards each
# agent's open descriptors and threads must equal those before; the resident
# memory before, at its peak and after is reported.
#
#   soak.sh AGENT LAB SOAK [CONNECTIONS [REFUSED]]
#
# AGENT is tarvenhold-agent, LAB the lab program, SOAK the soak tool
# (tools/soak.cpp). Everything runs inside a private network namespace that
# has only lo (as root a plain one, otherwise one inside a user namespace).
# Exit code 0 when every connection went as expected and nothing leaked.
set -euo pipefail

if [[ "${TARVENHOLD_SOAK_NETNS:-}" != "$$" ]]; then
  if [[ $(id -u) == 0 ]] && unshare -n true 2>/dev/null; then
    TARVENHOLD_SOAK_NETNS=$$ exec unshare -n -- "$0" "$@"
  fi
  if unshare -rn true 2>/dev/null; then
    TARVENHOLD_SOAK_NETNS=$$ exec unshare -rn -- "$0" "$@"
  fi
  echo "soak: can't make a private network namespace: run it as root, or allow user namespaces" >&2
  exit 1
fi
unset TARVENHOLD_SOAK_NETNS

if (($# < 3)); then
  echo "usage: soak.sh AGENT LAB SOAK [CONNECTIONS [REFUSED]]" >&2
  exit 2
fi
agent=$1 lab=$2 soak=$3 connections=${4:-10000} refused=${5:-4000}

ip link set lo up
if ip -o link show | grep -qv ': lo:'; then
  echo "soak: the namespace has an interface other than lo; stopping" >&2
  exit 1
fi
# The node library waits for a network interface other than lo unless told.
export TS_ASSUME_NETWORK_UP_FOR_TEST=1

work=$(mktemp -d "${TMPDIR:-/tmp}/tarvenhold-soak.XXXXXX")
pids=()
service_pid=
finish() {
  if [[ -n $service_pid ]]; then kill "$service_pid" 2>/dev/null || true; fi
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap finish EXIT

"$lab" -business "Soak Bakery" -info "$work/lab.json" -env "$work/lab.env" -dir "$work" 2>"$work/lab.log" &
pids+=($!)
for _ in $(seq 300); do
  [[ -f $work/lab.env ]] && break
  sleep 0.1
done
if [[ ! -f $work/lab.env ]]; then
  echo "soak: the lab did not start:" >&2
  cat "$work/lab.log" >&2
  exit 1
fi
# shellcheck disable=SC1091
source "$work/lab.env"
export SSL_CERT_FILE=$LAB_CA_FILE

start_service() {
  "$soak" serve --port 3389 >"$work/service.out" 2>&1 &
  service_pid=$!
  for _ in $(seq 100); do
    grep -q ready "$work/service.out" 2>/dev/null && return
    sleep 0.05
  done
  echo "soak: the stand-in service did not start" >&2
  exit 1
}
start_service

declare -A agent_pid
server_api=127.0.0.1:47801
branch_api=127.0.0.1:47800
run_agent() {
  local name=$1 api=$2
  mkdir -p "$work/$name/public/Desktop"
  TARVENHOLD_DIR=$work/$name/data TARVENHOLD_API=$api PUBLIC=$work/$name/public \
    "$agent" run </dev/null >"$work/$name/console.log" 2>&1 &
  pids+=($!)
  agent_pid[$name]=$!
}
as() {
  local name=$1 api=$2
  shift 2
  TARVENHOLD_DIR=$work/$name/data TARVENHOLD_API=$api PUBLIC=$work/$name/public "$agent" "$@" </dev/null
}
run_agent server "$server_api"
run_agent branch "$branch_api"
for _ in $(seq 100); do
  as server "$server_api" status --json >/dev/null 2>&1 && as branch "$branch_api" status --json >/dev/null 2>&1 && break
  sleep 0.2
done
# join NAME API CODE DEVICE: the agent joins the lab's business.
join() {
  local result
  result=$(as "$1" "$2" admin join --portal "$LAB_PORTAL" --business "$LAB_BUSINESS" --code "$3" --name "$4" 2>&1) || {
    echo "soak: joining $4 failed: $result" >&2
    exit 1
  }
}
join server "$server_api" "$LAB_SERVER_CODE" "Office PC"
join branch "$branch_api" "$LAB_BRANCH_CODE" "Shop PC"

phase() { as "$1" "$2" status --json 2>/dev/null | grep -o '"phase":"[a-z]*"' | head -n 1 | cut -d'"' -f4; }
started=$SECONDS
until [[ $(phase server "$server_api") == online && $(phase branch "$branch_api") == online ]] &&
  as branch "$branch_api" status --json 2>/dev/null | grep -q '"forwards":\[{'; do
  if ((SECONDS - started > 180)); then
    echo "soak: the agents were not online within 3 minutes; their logs:" >&2
    tail -n 20 "$work/server/data/agent.log" "$work/branch/data/agent.log" >&2
    exit 1
  fi
  sleep 0.5
done
rdp=$(as branch "$branch_api" status --json | grep -o '"rdpAddress":"[^"]*"' | cut -d'"' -f4) || true
if [[ -z $rdp ]]; then
  echo "soak: the branch shows no Remote Desktop address" >&2
  exit 1
fi

# fds PID, threads PID, kib PID FIELD: what /proc tells of a process now.
fds() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }
threads() { awk '/^Threads:/ { print $2 }' "/proc/$1/status"; }
kib() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# runtime_threads PID: how many of the process's threads wait in the overlay
# library's Go runtime. The runtime makes its system calls from the program's
# own code, ours go through the C library, so a waiting thread's instruction
# address tells which side it belongs to. The runtime keeps every thread it
# made at its busiest, idle, for the rest of the process's life: those are
# counted apart from ours.
runtime_threads() {
  local p=$1 exe n=0 t r pc range path
  local -a ranges=() call
  exe=$(readlink "/proc/$p/exe")
  while read -r range _ _ _ _ path; do
    if [[ $path == "$exe" ]]; then ranges+=("$range"); fi
  done <"/proc/$p/maps"
  for t in /proc/"$p"/task/*; do
    read -r -a call 2>/dev/null <"$t/syscall" || continue
    [[ ${call[0]} =~ ^[0-9]+$ ]] || continue # running: not waiting anywhere
    pc=$((call[-1]))
    for r in "${ranges[@]}"; do
      if ((pc >= 16#${r%-*} && pc < 16#${r#*-})); then
        n=$((n + 1))
        break
      fi
    done
  done
  echo "$n"
}
ours() { echo $(($(threads "$1") - $(runtime_threads "$1"))); }

stop_service() {
  kill "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
  service_pid=
}

# A first round of both kinds, a tenth of the size, brings the pools of both
# agents (the overlay library's threads, buffers) to their working size;
# "before" is measured after it.
"$soak" run --to "$rdp" --connections $((connections / 10)) --parallel 32 >/dev/null || true
stop_service
"$soak" run --to "$rdp" --connections $((refused / 10)) --parallel 32 --refused >/dev/null || true
start_service
sleep 3
declare -A fd0 th0 go0 rss0
for name in server branch; do
  p=${agent_pid[$name]}
  fd0[$name]=$(fds "$p")
  go0[$name]=$(runtime_threads "$p")
  th0[$name]=$(($(threads "$p") - go0[$name]))
  rss0[$name]=$(kib "$p" VmRSS)
  echo 5 >"/proc/$p/clear_refs" 2>/dev/null || true # the peak counts from here
done

status=0
echo "soak: through the branch forward ($rdp) and the main server's forward to a service on 127.0.0.1:3389"
"$soak" run --to "$rdp" --connections "$connections" --parallel 32 || status=1
stop_service
echo "soak: the service stopped: every connection must be turned away"
"$soak" run --to "$rdp" --connections "$refused" --parallel 32 --refused || status=1

# Connections end in their own time (the overlay stack's TIME-WAIT, the
# forwards' relays winding down): wait up to 30 s for the counts to return.
for _ in $(seq 60); do
  settled=1
  for name in server branch; do
    p=${agent_pid[$name]}
    if (($(fds "$p") != fd0[$name] || $(ours "$p") != th0[$name])); then settled=0; fi
  done
  ((settled)) && break
  sleep 0.5
done

printf '%-8s %12s %12s %14s %9s %16s\n' agent descriptors threads "runtime threads" "" "RSS before, peak, after"
for name in server branch; do
  p=${agent_pid[$name]}
  f1=$(fds "$p") g1=$(runtime_threads "$p")
  t1=$(($(threads "$p") - g1))
  verdict=same
  if ((f1 != fd0[$name] || t1 != th0[$name])); then
    verdict=CHANGED
    status=1
  fi
  printf '%-8s %5s → %-4s %5s → %-4s %7s → %-4s %9s %6s %6s %6s MiB\n' "$name" "${fd0[$name]}" "$f1" "${th0[$name]}" \
    "$t1" "${go0[$name]}" "$g1" "$verdict" "$(mib "${rss0[$name]}")" "$(mib "$(kib "$p" VmHWM)")" "$(mib "$(kib "$p" VmRSS)")"
done
if ((status)); then
  echo "soak: FAILED"
else
  echo "soak: no leak; every connection went as expected"
fi
exit "$status"
