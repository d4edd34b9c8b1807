#!/usr/bin/env bash
# The Linux packages on a booted Debian bookworm with systemd as PID 1: a
# container (systemd-nspawn) with only its loopback interface, where the lab
# stands in for the portal. Inside it (boot/inside.sh): install enables and
# starts the service, which systemd-analyze scores at most 2.5; the service
# comes back after kill -9; an ordinary user's status works and the polkit
# action asks for an administrator; a join and a leave through the desktop
# app's pkexec command line, with pkttyagent answering, reach the portal and
# the main server's setup check sees the Remote Desktop port under the
# sandbox; remove and install again keep the membership; purge deletes the
# data and leaves the business.
#
# The root file system is built once from this machine's apt sources and kept
# in $TARVENHOLD_TEST_CACHE (default ${XDG_CACHE_HOME:-/var/cache}/tarvenhold-test);
# each run boots it with a throw-away overlay, so the cache never changes.
# Skipped (exit 77) without root, the packages, the lab, systemd-nspawn or
# debootstrap, or where the container does not boot here.
#
# usage: systemd_boot_test.sh <folder of the packages> <lab program>
set -u
here=$(cd "$(dirname "$0")" && pwd)
packages=$(cd "$1" 2>/dev/null && pwd)
lab=$2

skip() {
  echo "SKIP: $*"
  exit 77
}
[[ $(id -u) == 0 ]] || skip "booting a container needs root"
# The agent's package, and the desktop app's where they are apart; else the
# one package that holds both.
agent_deb=$(ls -t "$packages"/tarvenhold-agent_*_amd64.deb 2>/dev/null | head -1)
app_deb=$(ls -t "$packages"/tarvenhold_*_amd64.deb 2>/dev/null | head -1)
debs=()
[[ -n $agent_deb ]] && debs+=("$agent_deb")
[[ -n $app_deb ]] && debs+=("$app_deb")
((${#debs[@]})) || skip "no tarvenhold package in $1 (scripts/package makes them)"
[[ -x $lab ]] || skip "no lab program at $lab (the build makes it)"
for tool in systemd-nspawn debootstrap nsenter; do
  command -v "$tool" >/dev/null || skip "$tool is missing (scripts/setup installs systemd-container and debootstrap)"
done

# The root holds the packages' dependencies, the first of each set of
# alternatives, so that they install without a network.
depends=$(for deb in "${debs[@]}"; do dpkg-deb -f "$deb" Depends; done | tr ',' '\n' |
  sed -e 's/|.*//' -e 's/(.*)//' -e 's/ //g' | grep -v -e '^$' -e '^tarvenhold' | sort -u)
cache=${TARVENHOLD_TEST_CACHE:-${XDG_CACHE_HOME:-/var/cache}/tarvenhold-test}
# shellcheck disable=SC2086
root=$("$here/boot/make_root.sh" "$cache" $depends) || { echo "FAIL: the root file system could not be built"; exit 1; }

work=$(mktemp -d)
nspawn=
finish() {
  if [[ -n $nspawn ]] && kill -0 "$nspawn" 2>/dev/null; then
    kill -TERM "$nspawn" # nspawn shuts the container down in order
    for _ in $(seq 100); do
      kill -0 "$nspawn" 2>/dev/null || break
      sleep 0.2
    done
    kill -KILL "$nspawn" 2>/dev/null
    wait "$nspawn" 2>/dev/null
  fi
  rm -rf "$work"
}
trap finish EXIT

# The packages' folder, the lab and the helpers come in read-only; what the
# system writes goes to an overlay that nspawn throws away.
binds=(--bind-ro="$packages:/run/tv/packages" --bind-ro="$(realpath "$lab"):/run/tv/lab" --bind-ro="$here/boot:/run/tv/boot")
systemd-nspawn -q -b -D "$root" --volatile=overlay --private-network --register=no --keep-unit \
  --machine="tvboot$$" "${binds[@]}" </dev/null >"$work/console" 2>&1 &
nspawn=$!
# The container's PID 1: nspawn's child in a PID namespace of its own (at
# first the child is a helper that is still in ours).
leader=
inside() { nsenter -t "$leader" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }
booted() {
  if [[ -z $leader ]]; then
    local child
    child=$(ps -o pid= --ppid "$nspawn" | head -1 | tr -d ' ')
    [[ -n $child && $(readlink "/proc/$child/ns/pid") != "$(readlink /proc/self/ns/pid)" ]] || return 1
    leader=$child
  fi
  # Booted once the system is up, or once it reached its default target with
  # a job or two still queued (a login prompt's, a clock's).
  [[ $(inside systemctl is-system-running 2>/dev/null) =~ ^(running|degraded)$ ]] ||
    inside systemctl is-active --quiet multi-user.target 2>/dev/null
}
for _ in $(seq 600); do
  booted && break
  kill -0 "$nspawn" 2>/dev/null || break
  sleep 0.2
done
if ! booted; then
  skip "the container did not boot here: $(tail -n 5 "$work/console" | tr -d '\r')"
fi
if [[ $(inside systemctl is-system-running) =~ ^(degraded|starting)$ ]]; then
  echo "note: the container's system is $(inside systemctl is-system-running): $(inside systemctl --failed --no-legend | tr -s ' ')$(inside systemctl list-jobs --no-legend | tr -s ' ')"
fi

names=()
for deb in "${debs[@]}"; do names+=("/run/tv/packages/$(basename "$deb")"); done
inside /run/tv/boot/inside.sh /run/tv/lab "${names[@]}"
rc=$?
if ((rc)); then
  echo "--- the container's console"
  tail -n 20 "$work/console" | tr -d '\r'
  exit 1
fi
echo "all passed"
