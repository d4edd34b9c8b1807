#!/bin/bash
# The checks of systemd_boot_test.sh, run as root inside the booted container:
# the lab in the container's network namespace (only lo), then the packages'
# life on a machine where systemd runs. Prints one line per failure and ends
# with 1 when any check failed.
#
#   inside.sh LAB_PROGRAM PACKAGE_FILE...
set -u

lab_program=$1
shift
debs=("$@")
here=$(dirname "$0")
agent=/usr/lib/tarvenhold/tarvenhold-agent
unit=tarvenhold-agent.service
action=com.vemora.tarvenhold.admin
admin_password=owner-password
rdp_port=3390

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
give_up() {
  fail "$@"
  journalctl -q -u "$unit" --no-pager 2>/dev/null | tail -n 20
  exit 1
}
# until SECONDS COMMAND...: true once COMMAND succeeds within SECONDS.
until_true() {
  local limit=$(($1 * 5))
  shift
  for _ in $(seq "$limit"); do
    "$@" && return 0
    sleep 0.2
  done
  return 1
}
apt_get() { DEBIAN_FRONTEND=noninteractive apt-get -q -y "$@" >/tmp/apt.log 2>&1 || { cat /tmp/apt.log; return 1; }; }
names=()
for deb in "${debs[@]}"; do names+=("$(dpkg-deb -f "$deb" Package)"); done
version=$(dpkg-deb -f "${debs[0]}" Version)

# --- the lab, on this namespace's loopback -----------------------------------------
if tail -n +3 /proc/net/dev | grep -v '^ *lo:' | grep -q .; then
  give_up "the container has a network interface other than lo: $(cat /proc/net/dev)"
fi
mkdir -p /run/lab
systemd-run --quiet --unit=tv-lab -p StandardOutput=file:/run/lab/lab.out -p StandardError=file:/run/lab/lab.log \
  "$lab_program" -business "Boot Bakery" -info /run/lab/lab.json -env /run/lab/lab.env -dir /run/lab
until_true 30 test -f /run/lab/lab.env || give_up "the lab did not start: $(cat /run/lab/lab.log 2>&1)"
# shellcheck disable=SC1091
source /run/lab/lab.env
# The service trusts the lab's portal through the system's certificates, as it
# would trust a real portal's.
cp "$LAB_CA_FILE" /usr/local/share/ca-certificates/tarvenhold-lab.crt
update-ca-certificates >/dev/null 2>&1 || give_up "update-ca-certificates failed"
lab_state() { "$here/http_get.sh" "${LAB_ADMIN#http://}" /admin/state; }
# devices: the lab's devices of the business, one "role name" a line.
devices() {
  lab_state | tr '{' '\n' | sed -n 's/.*"Name":"\([^"]*\)","Role":"\([^"]*\)".*/\2 \1/p'
}

# With only lo, an overlay node thinks the network is down and waits; every
# test with the lab tells it otherwise (a runtime drop-in, not the package's).
mkdir -p "/run/systemd/system/$unit.d"
printf '[Service]\nEnvironment=TS_ASSUME_NETWORK_UP_FOR_TEST=1\n' >"/run/systemd/system/$unit.d/lab.conf"

# A Remote Desktop server's stand-in on the port that xrdp.ini names.
mkdir -p /etc/xrdp
printf '[Globals]\nport=%d\n' "$rdp_port" >/etc/xrdp/xrdp.ini
systemd-run --quiet --unit=tv-rdp systemd-socket-activate -l "127.0.0.1:$rdp_port" -a /bin/cat

# --- install ---------------------------------------------------------------------------
apt_get install "${debs[@]}" || give_up "installing ${debs[*]} failed"
until_true 10 systemctl is-active --quiet "$unit" || give_up "the service is not running after install"
[[ $(systemctl is-enabled "$unit") == enabled ]] || fail "the service is not enabled: $(systemctl is-enabled "$unit")"
score=$(systemd-analyze security "$unit" --no-pager 2>&1 | sed -n "s/.*Overall exposure level for $unit: \([0-9.]*\).*/\1/p")
echo "systemd-analyze security: $score"
awk -v s="$score" 'BEGIN { exit !(s != "" && s <= 2.5) }' ||
  fail "systemd-analyze security scores the service [$score], above 2.5"
answers() { "$agent" status >/tmp/status 2>&1; }
until_true 20 answers || give_up "the service does not answer: $(cat /tmp/status)"
grep -q "Not part of any business yet." /tmp/status || fail "status after install: $(cat /tmp/status)"
[[ $(stat -c '%a %U' /var/lib/tarvenhold /var/lib/tarvenhold/agent) == $'700 root\n700 root' ]] ||
  fail "the data folders are open to others: $(stat -c '%n %a %U' /var/lib/tarvenhold /var/lib/tarvenhold/agent)"

# --- restart after a crash ----------------------------------------------------------------
old=$(systemctl show -P MainPID "$unit")
kill -9 "$old"
restarted() { local now; now=$(systemctl show -P MainPID "$unit"); [[ $now != 0 && $now != "$old" ]] && answers; }
until_true 30 restarted || fail "the service did not come back after kill -9 (MainPID $(systemctl show -P MainPID "$unit"))"

# --- an ordinary user ---------------------------------------------------------------------
out=$(runuser -u clerk -- "$agent" status 2>&1)
[[ $? == 0 && $out == "Tarvenhold $version on "*"Not part of any business yet."* ]] ||
  fail "an ordinary user's status: $out"
# The administrator steps ask for an administrator, never just the user.
implicit=$(pkaction --action-id "$action" --verbose 2>&1 | sed -n 's/^ *implicit \(any\|inactive\|active\): *//p' | sort -u)
[[ $implicit == auth_admin ]] || fail "the polkit action's defaults are [$implicit], not auth_admin"
out=$(runuser -u clerk -- sh -c "exec pkcheck --action-id $action --process \$\$" 2>&1)
rc=$?
[[ $rc == 2 ]] || fail "pkcheck for an ordinary user: [$rc] $out (2: authentication needed)"

# --- join and leave as the desktop app does -------------------------------------------------
# admin_step ARG...: the app's pkexec command line for "admin ARG...", run by
# the administrator "owner" with the result in the app's scratch folder; sets
# result to the result file's content.
admin_step() {
  local scratch=/home/owner/.cache/tarvenhold file screen rc
  runuser -u owner -- mkdir -p -m 700 "$scratch"
  file=$(runuser -u owner -- mktemp -u "$scratch/tarvenhold-result-XXXXXX.json")
  screen=$(runuser -u owner -- env -i HOME=/home/owner PATH=/usr/bin:/bin "$here/as_admin.sh" "$admin_password" \
    /usr/bin/pkexec "$agent" admin "$@" --result "$file" 2>&1)
  rc=$?
  result=$(cat "$file" 2>/dev/null)
  rm -f "$file"
  [[ $screen == *"Tarvenhold needs an administrator to "*"Password:"* ]] ||
    fail "admin $1: pkttyagent showed no prompt of the action: $screen"
  [[ $rc == 0 && $result == *'"ok":true'* ]] || fail "admin $1 through pkexec: [$rc] $screen $result"
}
code_file=$(runuser -u owner -- sh -c 'mkdir -p -m 700 ~/.cache/tarvenhold && umask 077 &&
  f=$(mktemp ~/.cache/tarvenhold/tarvenhold-code-XXXXXX.txt) && printf "%s\n" "$1" >"$f" && echo "$f"' - "$LAB_SERVER_CODE")
admin_step join --business "$LAB_BUSINESS" --code-file "$code_file" --name "$(hostname)" --portal "$LAB_PORTAL"
rm -f "$code_file"
online() { "$agent" status --json 2>/dev/null | grep -q '"phase":"online"'; }
until_true 60 online || fail "the main server did not come online: $("$agent" status 2>&1)"
# The setup check, run by the sandboxed service, read xrdp.ini and found the
# stand-in listening.
seen() { lab_state | grep -q "\"name\":\"Remote Desktop listening on port $rdp_port\",\"ok\":true"; }
until_true 60 seen || fail "the setup check did not see the Remote Desktop port: $(lab_state)"
id=$("$agent" status --json | grep -o '"id":"[^"]*"' | head -1 | cut -d'"' -f4)
admin_step leave --id "$id"
[[ -z $(devices) ]] || fail "the portal still lists after the leave: $(devices)"
"$agent" status 2>&1 | grep -q "Not part of any business yet." || fail "status after the leave: $("$agent" status 2>&1)"

# --- remove keeps the membership, purge leaves the business --------------------------------
printf '%s\n' "$LAB_BRANCH_CODE" |
  "$agent" admin join --business "$LAB_BUSINESS" --code-stdin --name "$(hostname)" --portal "$LAB_PORTAL" >/tmp/join 2>&1 ||
  give_up "joining as a branch: $(cat /tmp/join)"
until_true 60 online || fail "the branch did not come online: $("$agent" status 2>&1)"
apt_get remove "${names[@]}" || fail "remove failed"
systemctl is-active --quiet "$unit" && fail "the service still runs after remove"
[[ -e /usr/lib/systemd/system/$unit || -e /lib/systemd/system/$unit ]] && fail "the unit stayed after remove"
grep -q "$LAB_BUSINESS" /var/lib/tarvenhold/agent/state.json 2>/dev/null || fail "remove lost the membership"
apt_get install "${debs[@]}" || give_up "installing again failed"
until_true 20 answers || give_up "the service does not answer after installing again: $(cat /tmp/status)"
until_true 60 online || fail "the kept membership did not come online again: $("$agent" status 2>&1)"
[[ $(devices) == *" $(hostname)" ]] || fail "the portal's devices after the reinstall: [$(devices)]"

apt_get purge "${names[@]}" || fail "purge failed"
[[ ! -e /var/lib/tarvenhold ]] || fail "purge left $(find /var/lib/tarvenhold | head -5)"
[[ -z $(devices) ]] || fail "purge left the device in the business: [$(devices)]; purge said: $(tail -25 /tmp/apt.log)"

if ((failures)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "inside: all passed"
