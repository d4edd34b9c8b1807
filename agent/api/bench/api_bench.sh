#!/usr/bin/env bash
# "GET /api/status" of the local API with 20 memberships, switched off (the
# engine at rest) and online (heartbeats changing the status every second),
# each beside two baselines serving the same bytes: a bare one-thread Beast
# server and nginx with one worker. Every server is a process of its own on
# one core of its own; wrk drives them from two other cores. After a warm-up
# of each, ROUNDS rounds (at least 3) run every server once, the three of a
# state one after the other, in an order that rotates from round to round; each round's figures are ratios against the
# baselines of that round, and the report gives their median and range.
# Beside the rate it gives the CPU time each server spent per request (all
# its threads, from /proc), which other load on the machine moves far less.
#
#   api_bench.sh PATH-TO-api_bench
#
# BENCH_SECONDS (5) per run, BENCH_ROUNDS (5), BENCH_SERVER_CPU (2) and
# BENCH_CLIENT_CPUS (4,5) tune it. Loopback only.
set -euo pipefail

bench=$1
seconds=${BENCH_SECONDS:-5}
rounds=${BENCH_ROUNDS:-5}
server_cpu=${BENCH_SERVER_CPU:-2}
client_cpus=${BENCH_CLIENT_CPUS:-4,5}
((rounds >= 3)) || { echo "bench: at least 3 rounds" >&2; exit 2; }
command -v wrk >/dev/null || { echo "bench: wrk is missing: run scripts/setup" >&2; exit 1; }
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[[ -x $nginx ]] || { echo "bench: nginx is missing: run scripts/setup" >&2; exit 1; }

tmp=$(mktemp -d)
pids=() nginx_pids=()
cleanup() {
  exec {ctl}>&- 2>/dev/null || true  # the api_bench servers end with their input
  for p in "${nginx_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
# Every api_bench process reads this pipe; closing the one writer ends them all.
mkfifo "$tmp/ctl"
exec {ctl}<>"$tmp/ctl"

# Starts api_bench with the arguments, pinned; waits for its port.
start_bench() {
  local name=$1
  shift
  # Without the writer's descriptor, so that closing it ends the input.
  taskset -c "$server_cpu" "$bench" "$@" <"$tmp/ctl" >"$tmp/$name.out" {ctl}>&- &
  pids+=($!)
  procs[$name]=$!
  for _ in $(seq 1 600); do
    if grep -q '^port ' "$tmp/$name.out" 2>/dev/null; then
      port[$name]=$(awk '/^port / { print $2 }' "$tmp/$name.out")
      return
    fi
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.05
  done
  echo "bench: $name did not start" >&2
  exit 1
}

# nginx serving the body file as a user would set it up for a fixed answer:
# one worker, sendfile, no delay, no access log, the file's handle kept open.
start_nginx() {
  local name=$1 body=$2 p
  p=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  mkdir -p "$tmp/$name/www/api"
  cp "$body" "$tmp/$name/www/api/status"
  cat >"$tmp/$name/nginx.conf" <<EOF
worker_processes 1;
pid $tmp/$name/nginx.pid;
error_log $tmp/$name/error.log;
$([[ $(id -u) == 0 ]] && echo "user root;")
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 100000000;
  keepalive_timeout 75s;
  open_file_cache max=16 inactive=600s;
  open_file_cache_valid 600s;
  server_tokens off;
  client_body_temp_path $tmp/$name/body;
  proxy_temp_path $tmp/$name/proxy;
  fastcgi_temp_path $tmp/$name/fastcgi;
  uwsgi_temp_path $tmp/$name/uwsgi;
  scgi_temp_path $tmp/$name/scgi;
  server {
    listen 127.0.0.1:$p;
    root $tmp/$name/www;
    location = /api/status {
      default_type application/json;
      add_header Cache-Control no-store;
      etag off;
    }
  }
}
EOF
  taskset -c "$server_cpu" "$nginx" -e "$tmp/$name/error.log" -p "$tmp/$name" -c "$tmp/$name/nginx.conf" \
    -g 'daemon off;' {ctl}>&- &
  nginx_pids+=($!)
  procs[$name]=$!
  for _ in $(seq 1 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      port[$name]=$p
      return
    fi
    sleep 0.05
  done
  echo "bench: nginx did not start: $(cat "$tmp/$name/error.log" 2>/dev/null)" >&2
  exit 1
}

declare -A port procs
start_bench agent-off agent --body-out "$tmp/off.json"
start_bench agent-live agent --live --body-out "$tmp/live.json"
start_bench bare-off bare --body "$tmp/off.json"
start_bench bare-live bare --body "$tmp/live.json"
start_nginx nginx-off "$tmp/off.json"
start_nginx nginx-live "$tmp/live.json"
servers=(bare-off nginx-off agent-off bare-live nginx-live agent-live)

# CPU time (clock ticks) of a server's processes: nginx's master and workers.
cpu_ticks() {
  local total=0 p
  for p in ${procs[$1]} $(pgrep -P "${procs[$1]}" || true); do
    total=$((total + $(awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$p/stat")))
  done
  echo "$total"
}
ticks=$(getconf CLK_TCK)

# One wrk run: requests per second, p50 latency in microseconds and the
# server's CPU microseconds per request.
measure() {
  local before after
  before=$(cpu_ticks "$1")
  taskset -c "$client_cpus" wrk -t2 -c32 -d"$2" --latency "http://127.0.0.1:${port[$1]}/api/status" >"$tmp/wrk.out"
  after=$(cpu_ticks "$1")
  awk -v cpu=$((after - before)) -v hz="$ticks" '
    function us(v) {
      if (v ~ /us$/) return v + 0
      if (v ~ /ms$/) return v * 1000
      if (v ~ /s$/) return v * 1000000
      return v
    }
    /^ +50%/ { p50 = us($2) }
    / requests in / { n = $1 }
    /^Requests\/sec:/ { rps = $2 }
    END { printf "%.0f %.1f %.2f\n", rps, p50, n ? cpu * 1000000 / hz / n : 0 }' "$tmp/wrk.out"
}

for s in "${servers[@]}"; do measure "$s" 2s >/dev/null; done  # warm-up

# A round measures the three servers of one state one after the other, so
# that a figure and its baselines are taken close together in time.
declare -A rps p50 cpu
for ((r = 0; r < rounds; r++)); do
  for state in off live; do
    trio=(bare-$state nginx-$state agent-$state)
    for ((k = 0; k < 3; k++)); do
      s=${trio[$(((k + r) % 3))]}
      read -r rps[$s.$r] p50[$s.$r] cpu[$s.$r] < <(measure "$s" "${seconds}s")
    done
  done
done

echo "GET /api/status, 20 memberships; bodies: switched off $(stat -c %s "$tmp/off.json") bytes," \
  "online $(stat -c %s "$tmp/live.json") bytes"
echo "wrk 2 threads, 32 connections, ${seconds} s per run, $rounds rounds in rotating order after a warm-up;"
echo "each server one process on core $server_cpu, wrk on cores $client_cpus"
echo "per round:"
for s in "${servers[@]}"; do
  r_all="" p_all="" c_all=""
  for ((r = 0; r < rounds; r++)); do
    r_all+="${rps[$s.$r]} " p_all+="${p50[$s.$r]} " c_all+="${cpu[$s.$r]} "
  done
  printf '  %-11s requests/s %s\n  %-11s p50 (us)   %s\n  %-11s CPU (us/request) %s\n' "$s" "$r_all" "" "$p_all" "" "$c_all"
done

# Median and range of a list of numbers.
summary() {
  tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.2f (%.2f-%.2f)", m, v[1], v[NR] }'
}
ratio() {  # ratio OURS BASE FIELD: the per-round quotients
  local out="" r a b
  for ((r = 0; r < rounds; r++)); do
    case $3 in
      rps) a=${rps[$1.$r]} b=${rps[$2.$r]} ;;
      p50) a=${p50[$1.$r]} b=${p50[$2.$r]} ;;
      cpu) a=${cpu[$2.$r]} b=${cpu[$1.$r]} ;;  # the baseline's CPU over ours: higher is better
    esac
    out+="$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.4f", a / b }') "
  done
  echo "$out"
}
verdict() {  # verdict MEDIAN GOAL: the bare server's goal is reached at it, nginx's only above it
  awk -v m="$1" -v g="$2" 'BEGIN { print ((g < 1 ? m >= g : m > g) ? "met" : "NOT MET") }'
}

echo
echo "ratios against the baseline of the same round, median (range):"
echo "rate = ours/baseline and requests per CPU second = baseline's CPU per request/ours (higher is"
echo "better); p50 = ours/baseline (lower is better). Goal: at least 0.9 of the bare server, above nginx"
for state in off live; do
  label=$([[ $state == off ]] && echo "switched off" || echo "online")
  for base in bare nginx; do
    rr=$(ratio "agent-$state" "$base-$state" rps | summary)
    cr=$(ratio "agent-$state" "$base-$state" cpu | summary)
    pr=$(ratio "agent-$state" "$base-$state" p50 | summary)
    goal=$([[ $base == bare ]] && echo 0.9 || echo 1.0)
    printf '%-12s vs %-5s rate %-17s %-7s per CPU second %-17s %-7s p50 %s\n' "$label" "$base" \
      "$rr" "$(verdict "${rr%% *}" "$goal")" "$cr" "$(verdict "${cr%% *}" "$goal")" "$pr"
  done
done
