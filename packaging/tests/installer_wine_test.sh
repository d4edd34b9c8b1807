#!/usr/bin/env bash
# The Windows installer under wine, in a fresh prefix inside a private network
# namespace that has only lo (CTest starts it through
# desktop/testing/in-private-net): a silent install (/S) puts both programs and the
# uninstaller into Program Files\Tarvenhold, the Start-menu shortcut and the
# "Apps & features" entry, and the agent's service answers; a second install
# over the first keeps the service's state.json and its membership; the
# silent uninstall removes the service, its data, the files, the shortcut,
# the entry and the user's launch-at-login value. What wine can't show (the
# real service manager's behaviour, the elevation prompt, WebView2) is left
# to a Windows machine. Skipped (exit 77) without wine or without the installer.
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
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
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
  'UninstallString    REG_SZ    "C:\Program Files\Tarvenhold\uninstall.exe"' \
  'QuietUninstallString    REG_SZ    "C:\Program Files\Tarvenhold\uninstall.exe" /S'; do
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
win "$setup" /S
[[ $rc == 0 ]] || fail "second silent install: exit [$rc] [$out] [$err]"
cmp -s "$data/state.json" "$tmp/planted.json" || fail "the second install changed state.json: $(ls "$data"; tr -d '\r' <"$data/agent.log" | grep -i state)"
answers '"businessName":"Planted Bakery"' ||
  fail "the service after the second install does not have the planted membership: [$(api_status)]"
[[ ! -e $product/tarvenhold-agent.exe.old ]] || fail "the replaced agent stayed as .old"

# --- silent uninstall -----------------------------------------------------------------
# The app's launch-at-login value, as the app writes it for the user.
win reg add "$run_key" /v tarvenhold /d '"C:\Program Files\Tarvenhold\Tarvenhold.exe" --background' /f
win "$product/uninstall.exe" /S
[[ $rc == 0 ]] || fail "silent uninstall: exit [$rc] [$out] [$err]"
gone "$product" || fail "Program Files\\Tarvenhold stayed: $(ls -la "$product" 2>&1)"
[[ ! -e $shortcut ]] || fail "the Start-menu shortcut stayed"
win reg query "$entry"
[[ $rc != 0 ]] || fail "the uninstall entry stayed: [$out]"
win reg query "$run_key" /v tarvenhold
[[ $rc != 0 ]] || fail "the launch-at-login value stayed: [$out]"
win reg query 'HKLM\System\CurrentControlSet\Services\TarvenholdAgent'
[[ $rc != 0 ]] || fail "the service is still registered"
api_status >/dev/null && fail "the service still answers after the uninstall"
[[ ! -e $data ]] || fail "the service's data folder stayed: $(ls -la "$data" 2>&1)"

if ((failures)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "all passed"
