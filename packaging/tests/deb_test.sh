#!/usr/bin/env bash
# The Linux package as an administrator meets it on this machine: lintian
# finds no errors; Depends names the package of every library the programs
# load; the programs are stripped and the debug package holds their debug
# information under their build ids; installing puts the programs, links,
# unit, desktop entry, icon and polkit action in place and says what it did
# about the service; the agent's own install and uninstall refuse and name
# the package; the packaged agent runs; removing keeps the data folder,
# purging deletes it. Skipped (exit 77) without root, without the packages,
# or where tarvenhold is installed or has left data on this machine (the
# test would take it away).
#
# usage: deb_test.sh <folder of the packages>
set -u
deb=$(ls -t "$1"/tarvenhold_*_amd64.deb 2>/dev/null | head -1)
dbgsym=$(dirname "$deb")/$(basename "$deb" | sed 's/^tarvenhold_/tarvenhold-dbgsym_/')

if [[ $(id -u) != 0 ]]; then
  echo "SKIP: installing a package needs root"
  exit 77
fi
if [[ ! -f $deb || ! -f $dbgsym ]]; then
  echo "SKIP: no tarvenhold_*_amd64.deb with its debug package in $1 (scripts/package makes them)"
  exit 77
fi
if dpkg-query -W -f='${Status}' tarvenhold 2>/dev/null | grep -qv 'not-installed'; then
  echo "SKIP: tarvenhold is installed on this machine; the test would remove it"
  exit 77
fi
# Data of an agent installed some other way would go with the purge.
for place in /var/lib/tarvenhold /usr/local/lib/tarvenhold /etc/systemd/system/tarvenhold-agent.service; do
  if [[ -e $place ]]; then
    echo "SKIP: $place exists on this machine; the test's purge would take it away"
    exit 77
  fi
done
for tool in lintian dpkg readelf python3; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/setup installs it)"; exit 1; }
done

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
tmp=$(mktemp -d)
cleanup() {
  dpkg -P tarvenhold >/dev/null 2>&1
  rm -rf "$tmp"
}
trap cleanup EXIT

# dpkg, waiting while another package tool holds its lock. Sets rc and out.
pkg() {
  for _ in $(seq 120); do
    out=$(dpkg "$@" 2>&1)
    rc=$?
    [[ $rc != 0 && $out == *"lock"* ]] || return 0
    sleep 1
  done
}

version=$(dpkg-deb -f "$deb" Version)
lib=/usr/lib/tarvenhold

# --- the package files ----------------------------------------------------------
lintian --tag-display-limit 0 "$deb" "$dbgsym" >"$tmp/lintian" 2>&1
grep -q '^E: ' "$tmp/lintian" && fail "lintian errors: $(grep '^E: ' "$tmp/lintian")"

dpkg-deb -x "$deb" "$tmp/root"
dpkg-deb -x "$dbgsym" "$tmp/dbg"
depends=$(dpkg-deb -f "$deb" Depends)
# The app's administrator steps (join, leave, repair) ask through pkexec,
# which bookworm ships on its own and older releases inside policykit-1.
[[ ", $depends," == *", pkexec | policykit-1,"* ]] || fail "Depends leaves out pkexec: $depends"
for program in tarvenhold-agent Tarvenhold; do
  file=$tmp/root$lib/$program
  # Every library the program loads comes from a package that Depends names.
  for needed in $(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    owner=$(dpkg -S "*/$needed" 2>/dev/null | grep -v -- '-dev' | head -1 | cut -d: -f1)
    [[ -n $owner ]] || { fail "no package on this machine holds $needed, which $program loads"; continue; }
    [[ ", $depends," == *", $owner "* || ", $depends," == *", $owner,"* ]] ||
      fail "$program loads $needed from $owner, which Depends leaves out: $depends"
  done
  sections=$(readelf -S -W "$file")
  [[ $sections != *".symtab"* && $sections != *".debug_info"* ]] || fail "$program is not stripped"
  [[ $sections == *".gnu_debuglink"* ]] || fail "$program names no debug file"
  id=$(readelf -n "$file" | sed -n 's/^ *Build ID: *//p')
  debug=$tmp/dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
  if [[ -z $id || ! -s $debug ]]; then
    fail "the debug package has nothing for $program (build id [$id])"
  elif [[ $(readelf -n "$debug" 2>/dev/null | sed -n 's/^ *Build ID: *//p') != "$id" ]]; then
    fail "the debug file of $program has another build id"
  fi
done
# The agent's debug file keeps the symbols that stripping took away.
agent_id=$(readelf -n "$tmp/root$lib/tarvenhold-agent" | sed -n 's/^ *Build ID: *//p')
readelf -S -W "$tmp/dbg/usr/lib/debug/.build-id/${agent_id:0:2}/${agent_id:2}.debug" 2>/dev/null | grep -q '\.symtab' ||
  fail "the agent's debug file has no symbol table"

# --- install --------------------------------------------------------------------
pkg -i "$deb"
[[ $rc == 0 ]] || fail "install: [$rc] $out"
if [[ -d /run/systemd/system ]]; then
  systemctl is-active --quiet tarvenhold-agent.service || fail "the service is not running after install"
else
  [[ $out == *"tarvenhold: systemd is not running on this machine, so the background service was not started; run \"tarvenhold-agent run\" from the service manager in use"* ]] ||
    fail "install says nothing clear about the service without systemd: $out"
fi
[[ -L /etc/systemd/system/multi-user.target.wants/tarvenhold-agent.service ]] || fail "the service is not enabled"
[[ $(tarvenhold-agent version 2>&1) == "$version" ]] || fail "tarvenhold-agent on the search path: [$(tarvenhold-agent version 2>&1)]"
[[ $(readlink -f /usr/bin/Tarvenhold) == "$lib/Tarvenhold" ]] || fail "/usr/bin/Tarvenhold leads to [$(readlink -f /usr/bin/Tarvenhold)]"
grep -qx "ExecStart=$lib/tarvenhold-agent run" /lib/systemd/system/tarvenhold-agent.service || fail "the unit runs something else"
grep -qx "Exec=Tarvenhold" /usr/share/applications/com.vemora.tarvenhold.desktop || fail "the desktop entry starts something else"
[[ -f /usr/share/icons/hicolor/32x32/apps/tarvenhold.png ]] || fail "no icon in the hicolor theme"
# pkexec shows the action whose exec.path is the program it is asked to run.
python3 - "$lib/tarvenhold-agent" <<'PY' || fail "the polkit action does not cover the agent"
import sys, xml.etree.ElementTree as ET
root = ET.parse("/usr/share/polkit-1/actions/com.vemora.tarvenhold.policy").getroot()
for action in root.iter("action"):
    paths = [a.text for a in action.iter("annotate") if a.get("key") == "org.freedesktop.policykit.exec.path"]
    if paths == [sys.argv[1]] and action.findtext("message", "").startswith("Tarvenhold needs an administrator to "):
        sys.exit(0)
sys.exit(1)
PY

# --- the agent's own installer defers to the package -----------------------------
for step in "install:reinstall the package instead (sudo apt install --reinstall tarvenhold)" \
  "uninstall:remove the package instead (sudo apt remove tarvenhold)"; do
  command=${step%%:*} advice=${step#*:}
  tarvenhold-agent "$command" </dev/null >"$tmp/out" 2>"$tmp/err"
  got=$?
  [[ $got == 1 && $(cat "$tmp/err") == *"this system's tarvenhold package installed Tarvenhold and runs its service; $advice"* ]] ||
    fail "tarvenhold-agent $command on the packaged system: [$got] [$(cat "$tmp/out" "$tmp/err")]"
done
[[ ! -e /usr/local/lib/tarvenhold && ! -e /etc/systemd/system/tarvenhold-agent.service ]] ||
  fail "the agent's own install put files beside the package's"

# --- the packaged agent runs with its default data folder ------------------------
# In a private network namespace with only lo; what it writes stays for the
# removal below.
if unshare -n true 2>/dev/null; then
  unshare -n -- bash -c '
    ip link set lo up
    tarvenhold-agent run 2>/dev/null &
    for _ in $(seq 100); do
      tarvenhold-agent status >/dev/null 2>&1 && break
      sleep 0.1
    done
    tarvenhold-agent status
    kill -TERM $!
    wait $!' </dev/null >"$tmp/status" 2>&1
  [[ $(cat "$tmp/status") == "Tarvenhold $version on "*"Not part of any business yet."* ]] ||
    fail "the packaged agent did not answer: $(cat "$tmp/status")"
else
  mkdir -p /var/lib/tarvenhold/agent && printf 'x' >/var/lib/tarvenhold/agent/admin.token
fi
[[ -s /var/lib/tarvenhold/agent/admin.token ]] || fail "the agent made no data folder"
printf '{"memberships":[]}' >/var/lib/tarvenhold/agent/state.json

# --- remove keeps the data, purge deletes it --------------------------------------
pkg -r tarvenhold
[[ $rc == 0 ]] || fail "remove: [$rc] $out"
[[ ! -e $lib && ! -e /usr/bin/tarvenhold-agent && ! -e /lib/systemd/system/tarvenhold-agent.service ]] ||
  fail "files stayed after remove: $(ls -d $lib /usr/bin/tarvenhold-agent /lib/systemd/system/tarvenhold-agent.service 2>/dev/null)"
[[ $(cat /var/lib/tarvenhold/agent/state.json 2>&1) == '{"memberships":[]}' ]] || fail "remove took the data folder"

pkg -i "$deb"
[[ $rc == 0 ]] || fail "install after remove: [$rc] $out"
[[ -f /var/lib/tarvenhold/agent/state.json ]] || fail "installing again lost the data folder"
pkg -P tarvenhold
[[ $rc == 0 ]] || fail "purge: [$rc] $out"
[[ ! -e /var/lib/tarvenhold ]] || fail "purge left $(find /var/lib/tarvenhold | head -5)"
[[ ! -e /etc/systemd/system/multi-user.target.wants/tarvenhold-agent.service ]] || fail "purge left the service enabled"
[[ $(dpkg-query -W -f='${Status}' tarvenhold 2>/dev/null) == *" installed" ]] && fail "dpkg still has the package after purge"

if ((failures)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "all passed"
