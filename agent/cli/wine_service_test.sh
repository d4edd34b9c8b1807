#!/usr/bin/env bash
# The Windows build of the agent as a real service under wine, in a fresh
# prefix inside a private network namespace that has only lo: install, the
# registration (program path with " run", automatic start, the local system
# account), the local API answering from Linux, "status", stopping and
# starting through the service manager, removal (service, scheduled task,
# the backup's scripts and agent.json, the data folder; archives kept; the
# folder TARVENHOLD_DIR names left alone), and removal that fails clearly
# for a file in the data folder that nothing may delete; while a program of
# the prefix holds the service open (testing/hold_service.sh), an upgrade
# that keeps the service and its memberships and a removal that says the
# service is only marked for deletion; and the installer's folder (its "Apps
# & features" entry) as the place the service runs the agent from.
# Skipped (exit 77) without wine, without the Windows build or where no
# network namespace can be made.
#
# usage: wine_service_test.sh <tarvenhold-agent.exe>
set -u
exe=$1

if [[ ${TARVENHOLD_IN_NETNS:-} != "$$-ns" ]]; then
  if ! unshare -n true 2>/dev/null; then
    echo "SKIP: can't make a private network namespace (unshare -n needs root)"
    exit 77
  fi
  TARVENHOLD_IN_NETNS="$$-ns" exec unshare -n -- "$0" "$@"
fi
unset TARVENHOLD_IN_NETNS
ip link set lo up
if ip -o link show | grep -qv ': lo:'; then
  echo "FAIL: the namespace has an interface other than lo"
  exit 1
fi

source "$(dirname "$0")/wine_prefix.sh"
find_wine "$exe"

# The service reads no variable of this shell: it runs with the defaults.
unset TARVENHOLD_DIR TARVENHOLD_API
begin_test
# A file made immutable below must not outlive the test's folder.
trap 'chattr -R -i "$tmp" 2>/dev/null; end_test' EXIT

make_service_prefix "$tmp/prefix" "$exe"
agent() { win "$exe" "$@"; }
api_status() { curl -s --max-time 2 http://127.0.0.1:47800/api/status; }
answers() {
  for _ in $(seq 200); do
    api_status | grep -q '"os":"Windows"' && return 0
    sleep 0.1
  done
  return 1
}
silent() {
  for _ in $(seq 200); do
    api_status >/dev/null || return 0
    sleep 0.1
  done
  return 1
}
service_key='HKLM\System\CurrentControlSet\Services\TarvenholdAgent'
data=$drive_c/ProgramData/Tarvenhold/agent

# --- install ------------------------------------------------------------------
# Folders someone else made first, with a file in them: the service takes
# them over (wine keeps no access lists, so only that it can is seen here).
mkdir -p "$data/nodes/planted"
printf 'x' >"$drive_c/ProgramData/Tarvenhold/backup.ps1"
agent install
[[ $rc == 0 && $out == "Tarvenhold service "*" installed and running." ]] || fail "install: [$rc] [$out] [$err]"
win reg query "$service_key"
[[ $out == *'ImagePath    REG_SZ    "C:\Program Files\Tarvenhold\tarvenhold-agent.exe" run'* ]] ||
  fail "program path: [$out]"
[[ $out =~ Start\ +REG_DWORD\ +0x2 ]] || fail "automatic start: [$out]"
[[ $out =~ ObjectName\ +REG_SZ\ +LocalSystem ]] || fail "account: [$out]"
[[ -f $drive_c/Program\ Files/Tarvenhold/tarvenhold-agent.exe ]] || fail "no installed program file"

answer=$(api_status)
[[ $answer == '{"version":"'*'","os":"Windows",'*'"memberships":[]}' ]] || fail "status from Linux: [$answer]"
agent status
[[ $rc == 0 && $out == "Tarvenhold "*" on "*$'\n'"Not part of any business yet." ]] || fail "status: [$rc] [$out] [$err]"
grep -a "protecting" "$data/agent.log" && fail "the data folder could not be protected"
[[ -s $data/admin.token && -f $data/agent.log ]] || fail "the service's files are not in ProgramData: $(find "$drive_c/ProgramData" "$drive_c/users/Public" -maxdepth 3 2>&1 | head)"

# --- stop and start through the service manager -------------------------------
win sc.exe stop TarvenholdAgent
silent || fail "the API still answers after stopping"
win sc.exe query TarvenholdAgent
[[ $out =~ STATE\ +:\ +1\ +STOPPED ]] || fail "state after stopping: [$out]"
win sc.exe start TarvenholdAgent
answers || fail "the API does not answer after starting again"

# --- uninstall ----------------------------------------------------------------
# What a setup run on a main server leaves for the nightly backup, an archive
# in the backup folder it names, and a folder of the administrator's own that
# TARVENHOLD_DIR names in the console and that merely looks like a data folder.
product=$drive_c/ProgramData/Tarvenhold
printf '%s' '{"backupDir": "C:\\Backups", "agentSecret": "s"}' >"$product/agent.json"
printf 'x' >"$product/backup.ps1"
printf 'x' >"$product/Add-BranchUser.ps1"
mkdir -p "$product/tarvenhold-backup-20250131-233000-ab12/01-Data" "$drive_c/Backups"
printf 'x' >"$product/tarvenhold-backup-20250131-233000-ab12/01-Data/ledger.xlsx"
printf 'zip' >"$drive_c/Backups/front-pc-20250130-233000.zip"
# The nightly backup's task as the task scheduler keeps it (wine's schtasks
# can't make one).
tasks=$drive_c/windows/system32/tasks
mkdir -p "$tasks"
cat >"$tasks/Tarvenhold Backup" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">
  <Triggers><CalendarTrigger><StartBoundary>2025-01-01T23:30:00</StartBoundary>
    <ScheduleByDay><DaysInterval>1</DaysInterval></ScheduleByDay></CalendarTrigger></Triggers>
  <Actions><Exec><Command>powershell.exe</Command><Arguments>-File backup.ps1</Arguments></Exec></Actions>
</Task>
XML
mkdir -p "$tmp/own"
printf 'mine' >"$tmp/own/admin.token"
printf 'mine' >"$tmp/own/notes.txt"

TARVENHOLD_DIR="Z:${tmp//\//\\}\\own" agent uninstall
[[ $rc == 0 ]] || fail "uninstall: [$rc] [$out] [$err]"
[[ $out == *"The backup archives stay in C:\\Backups."* && $out == *"Tarvenhold removed." ]] ||
  fail "uninstall said: [$out]"
win reg query "$service_key"
[[ $rc != 0 ]] || fail "the service is still registered: [$out]"
silent || fail "the API still answers after removal"
[[ ! -e $data ]] || fail "the data folder is still there: $(ls -la "$data")"
[[ ! -e $product ]] || fail "the product folder is still there: $(find "$product")"
[[ -f $drive_c/Backups/front-pc-20250130-233000.zip ]] || fail "the backup archive went"
[[ ! -e "$tasks/Tarvenhold Backup" ]] || fail "the scheduled task is still there"
[[ $(cat "$tmp/own/admin.token" "$tmp/own/notes.txt" 2>&1) == "minemine" ]] || fail "the folder TARVENHOLD_DIR names was touched"

# --- uninstall that cannot delete everything ----------------------------------
agent install
[[ $rc == 0 ]] || fail "second install: [$rc] [$out] [$err]"
answers || fail "the API does not answer after the second install"
mkdir -p "$data/nodes"
printf 'x' >"$data/nodes/planted.txt"
# Immutable: nothing may delete it (a read-only file removal deletes anyway).
chattr +i "$data/nodes/planted.txt" || fail "chattr +i: can't make a file that nothing may delete"
# A stopped service is no failure to stop.
win sc.exe stop TarvenholdAgent
silent || fail "the API still answers after stopping"
agent uninstall
[[ $rc == 1 ]] || fail "uninstall with an undeletable file: exit [$rc] [$out] [$err]"
[[ $err != *"stopping the service"* ]] || fail "a stopped service counted as a failure to stop: [$err]"
[[ $err == *"Tarvenhold: Tarvenhold was not removed completely: deleting C:\\ProgramData\\Tarvenhold\\agent: "*"(left there: nodes\\planted.txt)"* ]] ||
  fail "the failure does not say what is left and where: [$err]"
[[ $out != *"Tarvenhold removed."* ]] || fail "a partial removal reported success: [$out]"
win reg query "$service_key"
[[ $rc != 0 ]] || fail "the service is still registered after the partial removal"
[[ ! -e $data/admin.token ]] || fail "admin.token stayed"

# --- upgrade while a program holds the service open ------------------------------
# The Services console or a monitoring tool holding the service open turns a
# deletion into "marked for deletion": an upgrade must change the service in
# place and keep it, with its memberships.
source "$(dirname "$0")/testing/hold_service.sh"
build_hold
# The service is gone within a few seconds (the last handle just closed).
unregistered() {
  for _ in $(seq 50); do
    win reg query "$service_key"
    [[ $rc != 0 ]] && return 0
    sleep 0.1
  done
  return 1
}
chattr -i "$data/nodes/planted.txt"
rm -rf "$data"
agent install
[[ $rc == 0 ]] || fail "install before the upgrade: [$rc] [$out] [$err]"
answers || fail "the API does not answer before the upgrade"
# A membership switched off, so that no overlay node starts.
cat >"$data/state.json" <<'JSON'
{"version":1,"memberships":[{"id":"m-planted","slot":1,"portalUrl":"https://portal.invalid","businessId":"B7","businessName":"Planted Bakery","siteId":1,"siteName":"Front","role":"branch","hostname":"front-pc","agentSecret":"secret","loginServer":"https://login.invalid","config":{},"joinedAt":"2025-01-01T00:00:00Z","paused":true}]}
JSON
cp "$data/state.json" "$tmp/planted.json"
hold
agent install
[[ $rc == 0 && $out == "Tarvenhold service "*" installed and running." ]] ||
  fail "upgrade while the service is held open: [$rc] [$out] [$err]"
answers || fail "the API does not answer after the upgrade"
api_status | grep -q '"businessName":"Planted Bakery"' ||
  fail "the upgraded service lost the membership: [$(api_status)]"
cmp -s "$data/state.json" "$tmp/planted.json" || fail "the upgrade changed state.json"
release
sleep 1
win reg query "$service_key"
[[ $rc == 0 && $out == *'ImagePath    REG_SZ    "C:\Program Files\Tarvenhold\tarvenhold-agent.exe" run'* &&
  $out =~ ObjectName\ +REG_SZ\ +LocalSystem && $out =~ Start\ +REG_DWORD\ +0x2 ]] ||
  fail "the service after the upgrade and the release: [$rc] [$out]"
win sc.exe query TarvenholdAgent
[[ $out =~ STATE\ +:\ +4\ +RUNNING ]] || fail "the service does not run after the release: [$out]"

# --- removal while a program holds the service open -------------------------------
hold
agent uninstall
marked="Tarvenhold was not removed completely: the service TarvenholdAgent is marked for deletion:"
[[ $rc == 1 && $err == *"$marked"*"Services console"* ]] ||
  fail "removal while the service is held open does not say it is only marked: [$rc] [$out] [$err]"
silent || fail "the API still answers after the removal"
[[ ! -e $data ]] || fail "the data folder stayed when the service was only marked for deletion"
# Installing before the holder lets go can't work and says why.
agent install
[[ $rc != 0 && $err == *"the service TarvenholdAgent is marked for deletion:"* ]] ||
  fail "install while the service is marked for deletion: [$rc] [$out] [$err]"
release
unregistered || fail "the service is still registered after the release: [$out]"

# --- the installer's folder ----------------------------------------------------------
# An older version ran its service from a copy under Program Files; the
# installer put the programs into C:\Apps\Tarvenhold and wrote its entry
# before it runs the agent's install: the service now runs that agent, and
# the copy under Program Files goes.
agent install
[[ $rc == 0 ]] || fail "install after the held removal: [$rc] [$out] [$err]"
[[ -f $drive_c/Program\ Files/Tarvenhold/tarvenhold-agent.exe ]] || fail "no earlier copy under Program Files"
entry='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tarvenhold'
apps=$drive_c/Apps/Tarvenhold
mkdir -p "$apps"
cp "$exe" "$apps/tarvenhold-agent.exe"
win reg add "$entry" /v InstallLocation /d 'C:\Apps\Tarvenhold' /f
win 'C:\Apps\Tarvenhold\tarvenhold-agent.exe' install
[[ $rc == 0 ]] || fail "install from the installer's folder: [$rc] [$out] [$err]"
answers || fail "the API does not answer after the install from the installer's folder"
win reg query "$service_key"
[[ $out == *'ImagePath    REG_SZ    "C:\Apps\Tarvenhold\tarvenhold-agent.exe" run'* ]] ||
  fail "the service does not run the installer's agent: [$out]"
[[ ! -e $drive_c/Program\ Files/Tarvenhold ]] ||
  fail "a copy stayed under Program Files: $(find "$drive_c/Program Files/Tarvenhold")"
# A double-clicked agent from elsewhere updates the installer's copy.
agent install
[[ $rc == 0 ]] || fail "install from elsewhere beside the installer's folder: [$rc] [$out] [$err]"
win reg query "$service_key"
[[ $out == *'ImagePath    REG_SZ    "C:\Apps\Tarvenhold\tarvenhold-agent.exe" run'* ]] ||
  fail "install from elsewhere changed the service's program: [$out]"
[[ ! -e $drive_c/Program\ Files/Tarvenhold ]] || fail "install from elsewhere copied under Program Files"
answers || fail "the API does not answer after the install from elsewhere"
win 'C:\Apps\Tarvenhold\tarvenhold-agent.exe' uninstall
[[ $rc == 0 ]] || fail "uninstall from the installer's folder: [$rc] [$out] [$err]"
unregistered || fail "the service is still registered after the uninstall from the installer's folder"
win reg delete "$entry" /f

if ((failures)); then
  echo "$failures failure(s); agent.log: $(tr -d '\r' <"$data/agent.log" 2>/dev/null | tail -20)"
  exit 1
fi
echo "all passed"
