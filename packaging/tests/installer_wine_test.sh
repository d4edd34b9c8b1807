#!/usr/bin/env bash
# The Windows installer under wine, in a fresh prefix inside a private network
# namespace that has only lo (CTest starts it through
# desktop/testing/in-private-net): a silent install (/S) puts both programs and the
# uninstaller into Program Files\Tarvenhold, the Start-menu shortcut and the
# "Apps & features" entry, and the agent's service answers; a second install
# over the first ends a running app in order (its quit message) and keeps
# the service's state.json and its membership; the silent uninstall, started
# as the entry's QuietUninstallString says, removes the service, its data (a
# read-only file in it too), the files, the shortcut, the entry and the
# launch-at-login value of every loaded user hive, and ends with 0; one that
# can't delete a file of the data folder ends with 3 and still removes the
# program. What wine can't show (the real service
# manager's behaviour, the elevation prompt, WebView2, the pages) is left to
# a Windows machine. Skipped (exit 77) without wine or without the installer.
#
# usage: installer_wine_test.sh <folder of the packages> <Windows build's tarvenhold-agent.exe>
set -u
setup=$(ls -t "$1"/Tarvenhold-Setup-*.exe 2>/dev/null | head -1)
setup=${setup:-$1/Tarvenhold-Setup-VERSION.exe}
agent_build=$2

# Only inside a private network namespace that has only lo.
if ip -o link show | grep -qv ': lo:'; then
  echo "FAIL: run this inside a private network namespace with only lo (desktop/testing/in-private-net)"
  exit 1
fi

source "$(dirname "$0")/../../agent/cli/wine_prefix.sh"
find_wine "$setup"
unset TARVENHOLD_DIR TARVENHOLD_API
begin_test
for tool in Xvfb xdotool chattr; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing: run scripts/setup"; exit 1; }
done
# The app's window needs a display: one of the test's own.
exec {display_fd}>"$tmp/display"
Xvfb -displayfd "$display_fd" -noreset -nolisten tcp -screen 0 1024x768x24 2>/dev/null &
xvfb=$!
# A file made immutable below must not outlive the test's folder.
trap 'chattr -R -i "$tmp" 2>/dev/null; end_test; kill "$xvfb" 2>/dev/null' EXIT
for _ in $(seq 100); do [[ -s $tmp/display ]] && break; sleep 0.05; done
export DISPLAY=:$(head -1 "$tmp/display")

# The prefix gets the Windows build's stand-in for what wine 8 lacks.
make_service_prefix "$tmp/prefix" "$agent_build"
WIN_TIMEOUT=300
api_status() { curl -s --max-time 2 http://127.0.0.1:47800/api/status; }
answers() {
  for _ in $(seq 300); do
    api_status | grep -q "$1" && return 0
    sleep 0.1
  done
  return 1
}
# Waits until PATH is gone (the uninstaller finishes in a copy of itself).
gone() {
  for _ in $(seq 600); do
    [[ ! -e $1 ]] && return 0
    sleep 0.1
  done
  return 1
}

product=$drive_c/Program\ Files/Tarvenhold
shortcut=$drive_c/ProgramData/Microsoft/Windows/Start\ Menu/Programs/Tarvenhold.lnk
data=$drive_c/ProgramData/Tarvenhold/agent
entry='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tarvenhold'
version=$(basename "$setup" .exe)
version=${version#Tarvenhold-Setup-}

# --- first install -----------------------------------------------------------------
win "$setup" /S
[[ $rc == 0 ]] || fail "silent install: exit [$rc] [$out] [$err]"
for f in Tarvenhold.exe tarvenhold-agent.exe uninstall.exe; do
  [[ -f $product/$f ]] || fail "no $f in Program Files\\Tarvenhold: $(ls "$product" 2>&1)"
done
cmp -s "$product/tarvenhold-agent.exe" "$agent_build" && fail "the installed agent is not the stripped one"
[[ -f $shortcut ]] || fail "no Start-menu shortcut: $(find "$drive_c/ProgramData/Microsoft" -name '*.lnk' 2>&1 | head)"
win reg query "$entry"
for line in "DisplayName    REG_SZ    Tarvenhold" "DisplayVersion    REG_SZ    $version" \
  'UninstallString    REG_SZ    "C:\Program Files\Tarvenhold\uninstall.exe" _?=C:\Program Files\Tarvenhold' \
  'QuietUninstallString    REG_SZ    "C:\Program Files\Tarvenhold\uninstall.exe" /S _?=C:\Program Files\Tarvenhold'; do
  [[ $out == *"$line"* ]] || fail "the uninstall entry lacks [$line]: [$out]"
done
answers '"os":"Windows"' || fail "the service does not answer after the install: $(tr -d '\r' <"$data/agent.log" 2>&1 | tail -5)"

# --- a second install over the first keeps the memberships ------------------------------
# A membership switched off, so that no overlay node starts.
mkdir -p "$data"
cat >"$data/state.json" <<'JSON'
{"version":1,"memberships":[{"id":"m-planted","slot":1,"portalUrl":"https://portal.invalid","businessId":"B7","businessName":"Planted Bakery","siteId":1,"siteName":"Front","role":"branch","hostname":"front-pc","agentSecret":"secret","loginServer":"https://login.invalid","config":{},"joinedAt":"2025-01-01T00:00:00Z","paused":true}]}
JSON
cp "$data/state.json" "$tmp/planted.json"
# The app runs (without the WebView2 runtime it waits in its message box):
# asked to quit, it ends in order and says why it stopped; a forced end would
# cut it off silently.
"$loader" 'C:\Program Files\Tarvenhold\Tarvenhold.exe' </dev/null >"$tmp/app.out" 2>&1 &
app=$!
for _ in $(seq 300); do
  xdotool search --onlyvisible --name '^Tarvenhold$' >/dev/null 2>&1 && break
  kill -0 "$app" 2>/dev/null || break
  sleep 0.1
done
xdotool search --onlyvisible --name '^Tarvenhold$' >/dev/null 2>&1 || fail "the app's message box did not appear: [$(cat "$tmp/app.out")]"
win "$setup" /S
[[ $rc == 0 ]] || fail "second silent install: exit [$rc] [$out] [$err]"
for _ in $(seq 50); do
  kill -0 "$app" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$app" 2>/dev/null; then
  fail "the app still runs after the install"
  kill "$app"
fi
wait "$app"
app_rc=$?
[[ $app_rc == 1 && $(tr -d '\r' <"$tmp/app.out") == *"Tarvenhold: the Microsoft Edge WebView2 Runtime is missing"* ]] ||
  fail "the install did not end the running app in order: exit [$app_rc] [$(cat "$tmp/app.out")]"
cmp -s "$data/state.json" "$tmp/planted.json" || fail "the second install changed state.json: $(ls "$data"; tr -d '\r' <"$data/agent.log" | grep -i state)"
answers '"businessName":"Planted Bakery"' ||
  fail "the service after the second install does not have the planted membership: [$(api_status)]"
[[ ! -e $product/tarvenhold-agent.exe.old ]] || fail "the replaced agent stayed as .old"

# --- silent uninstall -----------------------------------------------------------------
# The uninstaller as the entry starts it, through a batch file: cmd runs its
# line as written, and the batch's exit code is the uninstaller's.
win reg query "$entry" /v QuietUninstallString
quiet=$(sed -n 's/^ *QuietUninstallString *REG_SZ *//p' <<<"$out")
printf '@%s\r\n@exit /b %%ERRORLEVEL%%\r\n' "$quiet" >"$drive_c/uninstall-quietly.bat"
uninstall_quietly() { win cmd.exe /c 'C:\uninstall-quietly.bat'; }

# The app's launch-at-login value and its Startup switch, as the app and Task
# Manager write them, for this user and for another signed-in user (another
# key under HKEY_USERS stands for that user's loaded hive); a value of
# another program stays.
other_user='HKU\S-1-5-21-1111111111-2222222222-3333333333-1001'
approved='Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run'
for hive in HKCU "$other_user"; do
  win reg add "$hive\Software\Microsoft\Windows\CurrentVersion\Run" /v tarvenhold \
    /d '"C:\Program Files\Tarvenhold\Tarvenhold.exe" --background' /f
  [[ $rc == 0 ]] || fail "planting the Run value under $hive: [$out] [$err]"
  win reg add "$hive\\$approved" /v tarvenhold /t REG_BINARY /d 030000000000000000000000 /f
  [[ $rc == 0 ]] || fail "planting the Startup switch under $hive: [$out] [$err]"
done
win reg add "$other_user\Software\Microsoft\Windows\CurrentVersion\Run" /v other-program /d 'C:\other.exe' /f
# A read-only file, as an interrupted backup's robocopy leaves them; wine
# keeps the attribute as the file's mode, so it is set once the service runs.
mkdir -p "$data/nodes"
printf 'copy' >"$data/nodes/ledger.xlsx"
chmod a-w "$data/nodes/ledger.xlsx"

uninstall_quietly
[[ $rc == 0 ]] || fail "silent uninstall: exit [$rc] [$out] [$err]"
gone "$product" || fail "Program Files\\Tarvenhold stayed: $(ls -la "$product" 2>&1)"
[[ ! -e $shortcut ]] || fail "the Start-menu shortcut stayed"
win reg query "$entry"
[[ $rc != 0 ]] || fail "the uninstall entry stayed: [$out]"
for hive in HKCU "$other_user"; do
  win reg query "$hive\Software\Microsoft\Windows\CurrentVersion\Run" /v tarvenhold
  [[ $rc != 0 ]] || fail "the launch-at-login value under $hive stayed: [$out]"
  win reg query "$hive\\$approved" /v tarvenhold
  [[ $rc != 0 ]] || fail "the Startup switch under $hive stayed: [$out]"
done
win reg query "$other_user\Software\Microsoft\Windows\CurrentVersion\Run" /v other-program
[[ $rc == 0 ]] || fail "another program's launch-at-login value went too"
win reg query 'HKLM\System\CurrentControlSet\Services\TarvenholdAgent'
[[ $rc != 0 ]] || fail "the service is still registered"
api_status >/dev/null && fail "the service still answers after the uninstall"
[[ ! -e $data ]] || fail "the service's data folder stayed: $(ls -la "$data" "$data/nodes" 2>&1)"

# --- an uninstall that leaves a file says so in its exit code ---------------------------
win "$setup" /S
[[ $rc == 0 ]] || fail "install after the uninstall: exit [$rc]; agent.log: $(tr -d '\r' <"$data/agent.log" 2>&1 | tail -5)"
answers '"os":"Windows"' || fail "the service does not answer after installing again"
mkdir -p "$data/nodes"
printf 'held' >"$data/nodes/held.txt"
chattr +i "$data/nodes/held.txt" || fail "chattr +i: can't make a file that nothing may delete"
uninstall_quietly
[[ $rc == 3 ]] || fail "uninstall that left a file: exit [$rc], not 3 [$out] [$err]"
[[ -e $data/nodes/held.txt ]] || fail "the undeletable file went"
[[ ! -e $data/admin.token ]] || fail "the rest of the data folder stayed: $(ls "$data")"
gone "$product" || fail "Program Files\\Tarvenhold stayed after the partial removal: $(ls -la "$product" 2>&1)"
win reg query "$entry"
[[ $rc != 0 ]] || fail "the uninstall entry stayed after the partial removal"
chattr -i "$data/nodes/held.txt"

# ==== service upgrade held open, and a folder of the administrator's choice ====
# (a block of its own: the cases above are the installer's; these are the
# agent's service). A folder outside Program Files, where every user may
# write, is refused (exit 2, nothing installed). Installed with /D= into
# C:\Program Files\Acme\Tarvenhold, the service runs the agent there and
# nothing is copied to C:\Program Files\Tarvenhold; a second
# silent install while a program of the prefix holds the service open (as the
# Services console does) keeps the service, running, with its membership; the
# silent uninstall removes the folder and the service.
source "$(dirname "$0")/../../agent/cli/testing/hold_service.sh"
build_hold
service_key='HKLM\System\CurrentControlSet\Services\TarvenholdAgent'
# install_to FOLDER: a silent install with /D= as a person types it, spaces
# and all (NSIS takes it unquoted, the last on the command line, which a
# program's arguments passed through wine would quote).
cp "$setup" "$drive_c/tv-setup.exe"
install_to() {
  printf '@C:\\tv-setup.exe /S /D=%s\r\n@exit /b %%ERRORLEVEL%%\r\n' "$1" >"$drive_c/install-to.bat"
  win cmd.exe /c 'C:\install-to.bat'
}
for refused in 'C:\Apps\Tarvenhold' 'C:\Program Files\..\Apps\Tarvenhold' 'C:\Program Files'; do
  install_to "$refused"
  [[ $rc == 2 ]] || fail "silent install into $refused: exit [$rc], want 2"
done
[[ ! -e $drive_c/Apps ]] || fail "a refused install left files: $(find "$drive_c/Apps" | head)"
apps="$drive_c/Program Files/Acme/Tarvenhold"
install_to 'C:\Program Files\Acme\Tarvenhold'
[[ $rc == 0 ]] || fail "silent install into C:\\Program Files\\Acme\\Tarvenhold: exit [$rc] [$out] [$err]"
[[ -f $apps/tarvenhold-agent.exe && -f $apps/uninstall.exe ]] ||
  fail "the chosen folder lacks the programs: $(ls "$apps" 2>&1)"
win reg query "$service_key"
[[ $out == *'ImagePath    REG_SZ    "C:\Program Files\Acme\Tarvenhold\tarvenhold-agent.exe" run'* ]] ||
  fail "the service does not run the agent in the chosen folder: [$out]"
[[ ! -e $product/tarvenhold-agent.exe ]] || fail "a second agent was copied under Program Files"
answers '"os":"Windows"' || fail "the service does not answer after the install into the chosen folder"
cp "$tmp/planted.json" "$data/state.json"
hold
install_to 'C:\Program Files\Acme\Tarvenhold'
[[ $rc == 0 ]] || fail "silent upgrade while the service is held open: exit [$rc] [$out] [$err]"
answers '"businessName":"Planted Bakery"' ||
  fail "the service after the held upgrade does not have the planted membership: [$(api_status)]"
cmp -s "$data/state.json" "$tmp/planted.json" || fail "the held upgrade changed state.json"
release
sleep 1
win reg query "$service_key"
[[ $rc == 0 && $out == *'ImagePath    REG_SZ    "C:\Program Files\Acme\Tarvenhold\tarvenhold-agent.exe" run'* ]] ||
  fail "the service after the held upgrade and the release: [$rc] [$out]"
win sc.exe query TarvenholdAgent
[[ $out =~ STATE\ +:\ +4\ +RUNNING ]] || fail "the service does not run after the release: [$out]"
win reg query "$entry" /v QuietUninstallString
quiet=$(sed -n 's/^ *QuietUninstallString *REG_SZ *//p' <<<"$out")
printf '@%s\r\n@exit /b %%ERRORLEVEL%%\r\n' "$quiet" >"$drive_c/uninstall-apps.bat"
win cmd.exe /c 'C:\uninstall-apps.bat'
[[ $rc == 0 ]] || fail "silent uninstall from the chosen folder: exit [$rc] [$out] [$err]"
gone "$apps" || fail "the chosen folder stayed: $(ls -la "$apps" 2>&1)"
win reg query "$service_key"
[[ $rc != 0 ]] || fail "the service is still registered after the uninstall from the chosen folder"
[[ ! -e $product ]] || fail "something is left under Program Files: $(find "$product")"

if ((failures)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "all passed"
