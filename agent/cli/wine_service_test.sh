#!/usr/bin/env bash
# The Windows build of the agent as a real service under wine, in a fresh
# prefix inside a private network namespace that has only lo: install, the
# registration (program path with " run", automatic start, the local system
# account), the local API answering from Linux, "status", stopping and
# starting through the service manager, removal (service, scheduled task,
# the backup's scripts and agent.json, the data folder; archives kept; the
# folder TARVENHOLD_DIR names left alone), and removal that fails clearly
# for a read-only file in the data folder. Skipped (exit 77) without wine,
# without the Windows build or where no network namespace can be made.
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
chmod a-w "$data/nodes/planted.txt"  # read-only, as Windows sees it
# A stopped service is no failure to stop.
win sc.exe stop TarvenholdAgent
silent || fail "the API still answers after stopping"
agent uninstall
[[ $rc == 1 ]] || fail "uninstall with a read-only file: exit [$rc] [$out] [$err]"
[[ $err != *"stopping the service"* ]] || fail "a stopped service counted as a failure to stop: [$err]"
[[ $err == *"Tarvenhold: Tarvenhold was not removed completely: deleting C:\\ProgramData\\Tarvenhold\\agent: "*"(left there: nodes\\planted.txt)"* ]] ||
  fail "the failure does not say what is left and where: [$err]"
[[ $out != *"Tarvenhold removed."* ]] || fail "a partial removal reported success: [$out]"
win reg query "$service_key"
[[ $rc != 0 ]] || fail "the service is still registered after the partial removal"
[[ ! -e $data/admin.token ]] || fail "admin.token stayed"

if ((failures)); then
  echo "$failures failure(s); agent.log: $(tr -d '\r' <"$data/agent.log" 2>/dev/null | tail -20)"
  exit 1
fi
echo "all passed"
