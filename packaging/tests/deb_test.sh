#!/usr/bin/env bash
# The Linux packages as an administrator meets them on this machine: lintian
# finds no errors; tarvenhold-agent holds the service, its unit and polkit
# action, tarvenhold the desktop app, and each one's Depends names the package
# of every library its program loads; the programs are stripped and each
# debug package holds its program's debug information under the build id;
# installing puts everything in place and says what it did about the service;
# the agent's own install and uninstall refuse and name the package; the
# packaged agent runs; removing keeps the data folder; purging leaves every
# business (one leave per membership at the portal, a line for one whose
# portal fails) and deletes the folder; the upgrade from the single package
# "tarvenhold" of 0.2.1 (packaging/tests/old-package) keeps the memberships.
# Runs itself in a private network namespace with only lo, where the agent's
# nodes and a portal stand-in (deb_portal.py) live. Skipped (exit 77) without
# root, without the packages, or where tarvenhold is installed or has left
# data on this machine (the test would take it away).
#
# usage: deb_test.sh <folder of the packages>
set -u
here=$(cd "$(dirname "$0")" && pwd)
agent_deb=$(ls -t "$1"/tarvenhold-agent_*_amd64.deb 2>/dev/null | head -1)
version=$(basename "$agent_deb" | sed -n 's/^tarvenhold-agent_\(.*\)_amd64\.deb$/\1/p')
app_deb=$1/tarvenhold_${version}_amd64.deb
agent_dbg=$1/tarvenhold-agent-dbgsym_${version}_amd64.deb
app_dbg=$1/tarvenhold-dbgsym_${version}_amd64.deb

if [[ $(id -u) != 0 ]]; then
  echo "SKIP: installing a package needs root"
  exit 77
fi
for f in "$agent_deb" "$app_deb" "$agent_dbg" "$app_dbg"; do
  if [[ -z $version || ! -f $f ]]; then
    echo "SKIP: no tarvenhold-agent, tarvenhold and their debug packages of one version in $1 (scripts/package makes them)"
    exit 77
  fi
done
for p in tarvenhold tarvenhold-agent; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -qv 'not-installed'; then
    echo "SKIP: $p is installed on this machine; the test would remove it"
    exit 77
  fi
done
# Data of an agent installed some other way would go with the purge.
for place in /var/lib/tarvenhold /usr/local/lib/tarvenhold /etc/systemd/system/tarvenhold-agent.service; do
  if [[ -e $place ]]; then
    echo "SKIP: $place exists on this machine; the test's purge would take it away"
    exit 77
  fi
done
for tool in lintian dpkg readelf python3 openssl unshare; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/setup installs it)"; exit 1; }
done
# Into a network namespace of our own: the agent's nodes, its API and the
# portal stand-in reach only its lo.
if [[ -z ${TV_DEB_TEST_NETNS:-} ]]; then
  if ! unshare -n true 2>/dev/null; then
    echo "SKIP: no private network namespace can be made here (unshare -n), which the agent's nodes need"
    exit 77
  fi
  TV_DEB_TEST_NETNS=1 exec unshare -n -- bash "$0" "$@"
fi
ip link set lo up

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
tmp=$(mktemp -d)
agent_pid=
portal_pid=
cleanup() {
  [[ -n $agent_pid ]] && kill "$agent_pid" 2>/dev/null
  [[ -n $portal_pid ]] && kill "$portal_pid" 2>/dev/null
  wait 2>/dev/null
  dpkg -P tarvenhold tarvenhold-dbgsym tarvenhold-agent-dbgsym tarvenhold-agent >/dev/null 2>&1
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

lib=/usr/lib/tarvenhold
unit=/lib/systemd/system/tarvenhold-agent.service
data=/var/lib/tarvenhold

# --- the package files ----------------------------------------------------------
lintian -I --tag-display-limit 0 "$agent_deb" "$app_deb" "$agent_dbg" "$app_dbg" >"$tmp/lintian" 2>&1
grep -q '^E: ' "$tmp/lintian" && fail "lintian errors: $(grep '^E: ' "$tmp/lintian")"
# What the packages can mend themselves (the word comes from outside code: overridden).
for tag in systemd-service-file-missing-documentation-key spelling-error-in-binary binary-has-unneeded-section \
  copyright-without-copyright-notice; do
  grep -q " $tag" "$tmp/lintian" && fail "lintian: $(grep " $tag" "$tmp/lintian")"
done

# Each package's programs, and what else only it holds.
declare -A program=([agent]=tarvenhold-agent [app]=Tarvenhold)
declare -A holds=(
  [agent]="$lib/tarvenhold-agent /usr/bin/tarvenhold-agent $unit
           /usr/share/polkit-1/actions/com.vemora.tarvenhold.policy /usr/share/man/man1/tarvenhold-agent.1.gz"
  [app]="$lib/Tarvenhold /usr/bin/Tarvenhold /usr/share/applications/com.vemora.tarvenhold.desktop
         /usr/share/icons/hicolor/32x32/apps/tarvenhold.png /usr/share/man/man1/Tarvenhold.1.gz"
)
declare -A debs=([agent]=$agent_deb [app]=$app_deb) dbgs=([agent]=$agent_dbg [app]=$app_dbg)
for part in agent app; do
  root=$tmp/$part dbg=$tmp/$part-dbg
  dpkg-deb -x "${debs[$part]}" "$root"
  dpkg-deb -x "${dbgs[$part]}" "$dbg"
  files=$(dpkg-deb -c "${debs[$part]}" | awk '{print substr($6, 2)}')
  for f in ${holds[$part]}; do
    grep -qx "$f" <<<"$files" || fail "$(basename "${debs[$part]}") lacks $f"
  done
  other=$([[ $part == agent ]] && echo app || echo agent)
  for f in ${holds[$other]}; do
    grep -qx "$f" <<<"$files" && fail "$(basename "${debs[$part]}") holds $f, which is the other package's"
  done
  depends=$(dpkg-deb -f "${debs[$part]}" Depends)
  file=$root$lib/${program[$part]}
  # Every library the program loads comes from a package that Depends names.
  for needed in $(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    owner=$(dpkg -S "*/$needed" 2>/dev/null | grep -v -- '-dev' | head -1 | cut -d: -f1)
    [[ -n $owner ]] || { fail "no package on this machine holds $needed, which ${program[$part]} loads"; continue; }
    [[ ", $depends," == *", $owner "* || ", $depends," == *", $owner,"* ]] ||
      fail "${program[$part]} loads $needed from $owner, which Depends leaves out: $depends"
  done
  sections=$(readelf -S -W "$file")
  [[ $sections != *".symtab"* && $sections != *".debug_info"* ]] || fail "${program[$part]} is not stripped"
  [[ $sections == *".gnu_debuglink"* ]] || fail "${program[$part]} names no debug file"
  id=$(readelf -n "$file" | sed -n 's/^ *Build ID: *//p')
  debug=$dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
  if [[ -z $id || ! -s $debug ]]; then
    fail "$(basename "${dbgs[$part]}") has nothing for ${program[$part]} (build id [$id])"
  elif [[ $(readelf -n "$debug" 2>/dev/null | sed -n 's/^ *Build ID: *//p') != "$id" ]]; then
    fail "the debug file of ${program[$part]} has another build id"
  fi
done
# The agent's debug file keeps the symbols that stripping took away.
agent_id=$(readelf -n "$tmp/agent$lib/tarvenhold-agent" | sed -n 's/^ *Build ID: *//p')
readelf -S -W "$tmp/agent-dbg/usr/lib/debug/.build-id/${agent_id:0:2}/${agent_id:2}.debug" 2>/dev/null | grep -q '\.symtab' ||
  fail "the agent's debug file has no symbol table"

# The relations: the app needs the agent of its version and, for its
# administrator steps (join, leave, repair), pkexec, which bookworm ships on
# its own and older releases inside policykit-1; the agent takes over its
# files from the single package of earlier versions.
app_depends=$(dpkg-deb -f "$app_deb" Depends) agent_depends=$(dpkg-deb -f "$agent_deb" Depends)
for want in "tarvenhold-agent (= $version)" "pkexec | policykit-1"; do
  [[ ", $app_depends," == *", $want,"* ]] || fail "tarvenhold's Depends leaves out $want: $app_depends"
done
[[ $agent_depends != *pkexec* && $agent_depends != *policykit* ]] || fail "the agent depends on the desktop's prompt: $agent_depends"
[[ $(dpkg-deb -f "$app_deb" Recommends) == *remmina* ]] || fail "tarvenhold recommends no Remote Desktop client"
for field in Breaks Replaces; do
  [[ $(dpkg-deb -f "$agent_deb" "$field") == "tarvenhold (<< $version)" ]] ||
    fail "tarvenhold-agent's $field: [$(dpkg-deb -f "$agent_deb" "$field")]"
done

# --- install --------------------------------------------------------------------
pkg -i "$agent_deb" "$app_deb"
[[ $rc == 0 ]] || fail "install: [$rc] $out"
if [[ -d /run/systemd/system ]]; then
  systemctl is-active --quiet tarvenhold-agent.service || fail "the service is not running after install"
else
  [[ $out == *"tarvenhold-agent: systemd is not running on this machine, so the background service was not started; run \"tarvenhold-agent run\" from the service manager in use"* ]] ||
    fail "install says nothing clear about the service without systemd: $out"
fi
[[ -L /etc/systemd/system/multi-user.target.wants/tarvenhold-agent.service ]] || fail "the service is not enabled"
[[ $(tarvenhold-agent version 2>&1) == "$version" ]] || fail "tarvenhold-agent on the search path: [$(tarvenhold-agent version 2>&1)]"
[[ $(readlink -f /usr/bin/Tarvenhold) == "$lib/Tarvenhold" ]] || fail "/usr/bin/Tarvenhold leads to [$(readlink -f /usr/bin/Tarvenhold)]"
grep -qx "ExecStart=$lib/tarvenhold-agent run" $unit || fail "the unit runs something else"
grep -qx "Documentation=man:tarvenhold-agent(1)" $unit || fail "the unit names no manual page"
grep -qx "Exec=Tarvenhold" /usr/share/applications/com.vemora.tarvenhold.desktop || fail "the desktop entry starts something else"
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
for step in install:reinstall uninstall:remove; do
  command=${step%%:*} advice=${step#*:}
  tarvenhold-agent "$command" </dev/null >"$tmp/out" 2>"$tmp/err"
  got=$?
  [[ $got == 1 && $(cat "$tmp/err") == *"this system's tarvenhold-agent package installed Tarvenhold and runs its service; $advice the package instead (sudo apt "* ]] ||
    fail "tarvenhold-agent $command on the packaged system: [$got] [$(cat "$tmp/out" "$tmp/err")]"
done
[[ ! -e /usr/local/lib/tarvenhold && ! -e /etc/systemd/system/tarvenhold-agent.service ]] ||
  fail "the agent's own install put files beside the package's"

# --- the packaged agent with memberships at the portal stand-in --------------------
mkdir -p "$tmp/portal"
python3 "$here/deb_portal.py" "$tmp/portal" 2>"$tmp/portal.err" &
portal_pid=$!
for _ in $(seq 100); do
  [[ -f $tmp/portal/url ]] && break
  sleep 0.1
done
portal=$(cat "$tmp/portal/url" 2>/dev/null)
[[ -n $portal ]] || fail "the portal stand-in did not start: $(cat "$tmp/portal.err")"
export SSL_CERT_FILE=$tmp/portal/ca.pem

# start_agent: the packaged agent with its default data folder, as the
# service, in this namespace (the service systemd runs would share the folder).
start_agent() {
  if [[ -d /run/systemd/system ]]; then systemctl stop tarvenhold-agent.service; fi
  tarvenhold-agent run </dev/null >>"$tmp/agent.log" 2>&1 &
  agent_pid=$!
  for _ in $(seq 100); do
    tarvenhold-agent status >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  fail "the packaged agent did not answer: $(tail -5 "$tmp/agent.log")"
}
stop_agent() {
  kill -TERM "$agent_pid" 2>/dev/null
  wait "$agent_pid" 2>/dev/null
  agent_pid=
}
# join BUSINESS...: joins the running agent to each business at the stand-in.
join() {
  for business in "$@"; do
    tarvenhold-agent admin join --portal "$portal" --business "$business" --name "Till 1" --code-stdin \
      <<<"HT58-VKQC" >"$tmp/join" 2>&1 || fail "joining $business: $(cat "$tmp/join")"
  done
}
# leaves: the leaves the portal was told of, as "siteId secret" lines.
leaves() {
  python3 -c '
import json, sys
for line in open(sys.argv[1]):
    j = json.loads(line)
    print(j["siteId"], j["secret"])' "$tmp/portal/leaves" 2>/dev/null | sort
}

start_agent
[[ $(tarvenhold-agent status) == "Tarvenhold $version on "*"Not part of any business yet."* ]] ||
  fail "the packaged agent's status: $(tarvenhold-agent status 2>&1)"
[[ -s $data/agent/admin.token ]] || fail "the agent made no data folder"
join CORNER1 BAKERY2
stop_agent
state=$(cat $data/agent/state.json 2>/dev/null)
[[ $state == *'"Corner Shop"'* && $state == *'"Hill Bakery"'* ]] || fail "the joins are not in the agent's state: $state"

# --- remove keeps the data, purge leaves every business and deletes it ----------------
pkg -r tarvenhold tarvenhold-agent
[[ $rc == 0 ]] || fail "remove: [$rc] $out"
[[ ! -e $lib && ! -e /usr/bin/tarvenhold-agent && ! -e $unit ]] ||
  fail "files stayed after remove: $(ls -d $lib /usr/bin/tarvenhold-agent $unit 2>/dev/null)"
[[ $(cat $data/agent/state.json 2>&1) == "$state" ]] || fail "remove changed the data folder"
[[ ! -e $tmp/portal/leaves ]] || fail "remove left a business: $(leaves)"
# What the purge will run: root's alone.
[[ $(stat -c '%U %a' $data/purge $data/purge/tarvenhold-agent 2>&1) == $'root 700\nroot 700' ]] ||
  fail "the agent kept for the purge: $(stat -c '%n %U %a' $data/purge $data/purge/tarvenhold-agent 2>&1)"

# Installing again keeps the memberships and drops the kept copy.
pkg -i "$agent_deb" "$app_deb"
[[ $rc == 0 ]] || fail "install after remove: [$rc] $out"
[[ $(cat $data/agent/state.json 2>&1) == "$state" ]] || fail "installing again changed the memberships"
[[ ! -e $data/purge ]] || fail "installing again left the kept agent in $data/purge"
pkg -r tarvenhold tarvenhold-agent

# A purge: one leave per membership, with that membership's secret.
pkg -P tarvenhold tarvenhold-agent
[[ $rc == 0 ]] || fail "purge: [$rc] $out"
[[ $(leaves) == $'7 secret-7\n9 secret-9' ]] || fail "the portal was told of these leaves: [$(leaves)]; purge said: $out"
[[ $out == *'tarvenhold-agent: left "Corner Shop"'* && $out == *'tarvenhold-agent: left "Hill Bakery"'* ]] ||
  fail "purge does not say what it left: $out"
[[ ! -e $data ]] || fail "purge left $(find $data | head -5)"
[[ ! -e /etc/systemd/system/multi-user.target.wants/tarvenhold-agent.service ]] || fail "purge left the service enabled"
for p in tarvenhold tarvenhold-agent; do
  [[ $(dpkg-query -W -f='${Status}' $p 2>/dev/null) == *" installed" ]] && fail "dpkg still has $p after purge"
done

# A portal that fails the leave: the purge says so, names the business and
# still deletes the data.
rm -f "$tmp/portal/leaves"
pkg -i "$agent_deb" "$app_deb"
start_agent
join CORNER1
stop_agent
touch "$tmp/portal/refuse-leaves"
pkg -r tarvenhold tarvenhold-agent
pkg -P tarvenhold tarvenhold-agent
[[ $rc == 0 ]] || fail "purge with a failing portal: [$rc] $out"
[[ $out == *'tarvenhold-agent: left "Corner Shop", but its portal was not told ('*"); remove this device in the business's portal"* ]] ||
  fail "purge with a failing portal says: $out"
[[ ! -e $data ]] || fail "purge with a failing portal left $(find $data | head -5)"
rm -f "$tmp/portal/refuse-leaves"

# --- the upgrade from the single package of 0.2.1 ----------------------------------
# Built from that package's maintainer scripts and control file, with today's
# files of both packages, as an earlier version.
old=$tmp/old
mkdir -p "$old/DEBIAN"
dpkg-deb -x "$agent_deb" "$old"
dpkg-deb -x "$app_deb" "$old"
rm -rf "$old/usr/share/lintian" "$old/usr/share/doc/tarvenhold-agent"
install -m 0755 "$here/old-package/postinst" "$here/old-package/prerm" "$here/old-package/postrm" "$old/DEBIAN/"
old_depends=$(sed -e 's/, *tarvenhold-agent ([^)]*)//' -e 's/, pkexec | policykit-1//' <<<"$app_depends")
sed -e "s/@VERSION@/$version~old/" -e "s/@INSTALLED_SIZE@/1/" -e "s/@DEPENDS@/$old_depends/" \
  "$here/old-package/control.in" >"$old/DEBIAN/control"
dpkg-deb --root-owner-group -Zgzip -z1 --build "$old" "$tmp/tarvenhold_old.deb" >/dev/null ||
  fail "the old package could not be built"
# Both orders: apt unpacks the app first (which meets the agent's Breaks), or
# the agent first, deconfiguring the old package.
for order in "$app_deb $agent_deb" "--auto-deconfigure $agent_deb $app_deb"; do
  rm -f "$tmp/portal/leaves"
  pkg -i "$tmp/tarvenhold_old.deb"
  [[ $rc == 0 ]] || fail "installing the old package: [$rc] $out"
  start_agent
  join CORNER1
  stop_agent
  state=$(cat $data/agent/state.json 2>/dev/null)
  if [[ -d /run/systemd/system ]]; then systemctl start tarvenhold-agent.service; fi
  pkg -i $order
  [[ $rc == 0 ]] || fail "upgrading from the single package (dpkg -i $order): [$rc] $out"
  for p in tarvenhold tarvenhold-agent; do
    [[ $(dpkg-query -W -f='${Status} ${Version}' $p 2>/dev/null) == "install ok installed $version" ]] ||
      fail "$p after the upgrade (dpkg -i $order): $(dpkg-query -W -f='${Status} ${Version}' $p 2>&1)"
  done
  for f in ${holds[agent]}; do
    [[ -e $f && $(dpkg -S "$f" 2>/dev/null) == "tarvenhold-agent: $f" ]] ||
      fail "after the upgrade (dpkg -i $order) $f is [$(dpkg -S "$f" 2>&1)]"
  done
  [[ $(cat $data/agent/state.json 2>&1) == "$state" ]] || fail "the upgrade (dpkg -i $order) changed the memberships"
  [[ ! -e $data/purge ]] || fail "the upgrade (dpkg -i $order) kept an agent for a purge"
  [[ -L /etc/systemd/system/multi-user.target.wants/tarvenhold-agent.service ]] ||
    fail "the service is not enabled after the upgrade (dpkg -i $order)"
  if [[ -d /run/systemd/system ]]; then
    systemctl is-active --quiet tarvenhold-agent.service || fail "the service is not running after the upgrade (dpkg -i $order)"
    systemctl stop tarvenhold-agent.service
  fi
  [[ ! -e $tmp/portal/leaves ]] || fail "the upgrade (dpkg -i $order) left a business: $(leaves)"
  pkg -r tarvenhold tarvenhold-agent
  pkg -P tarvenhold tarvenhold-agent
  [[ $(leaves) == "7 secret-7" ]] || fail "purging after the upgrade (dpkg -i $order) told the portal of: [$(leaves)]"
done

if ((failures)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "all passed"
