# Shared by the wine tests (sourced, not run): finds wine and makes a fresh
# prefix for the Windows build of the agent.
#
#   find_wine EXE     sets loader and wineserver, or exits 77 (skipped)
#                     without wine or without the Windows build at EXE
#   begin_test        makes the test's folder tmp, removed at exit with every
#                     process of the prefix tmp/prefix; fail MESSAGE counts
#                     one failure in failures
#   make_prefix DIR EXE
#                     makes a prefix in DIR (exported as WINEPREFIX) and puts
#                     the runtime's stand-in DLL beside the system's own
#   make_service_prefix DIR EXE
#                     the same, made ready to run services (see below); sets
#                     drive_c
#   win PROGRAM ARGS...
#                     runs a program of the prefix with a time limit
#                     (WIN_TIMEOUT, default 120 s); sets rc, out and err

find_wine() {
  loader=$(dpkg -L wine64 2>/dev/null | grep -E '/wine64$' | head -1)
  [[ -x $loader ]] || loader=$(command -v wine64 || command -v wine || true)
  if [[ -z $loader || ! -x $loader ]]; then
    echo "SKIP: wine is not installed (Debian package wine64)"
    exit 77
  fi
  if [[ ! -f $1 ]]; then
    echo "SKIP: no Windows build at $1"
    exit 77
  fi
  wineserver=$(dirname "$loader")/wineserver
  [[ -x $wineserver ]] || wineserver=$(command -v wineserver || true)
}

# Wine 8 lacks bcryptprimitives.dll, which the Go runtime inside the agent
# loads from the system folder while the program starts (on a thread of its
# own, so a short command may or may not get that far): the Windows build
# makes a stand-in, put into this prefix before the agent runs at all.
make_prefix() {
  export WINEPREFIX=$1 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  timeout 120 "$loader" wineboot -i </dev/null >/dev/null 2>&1
  local compat system32
  compat=$(dirname "$2")/wine-compat/bcryptprimitives.dll
  system32=$WINEPREFIX/drive_c/windows/system32
  if [[ -f $compat && -d $system32 && ! -e $system32/bcryptprimitives.dll ]]; then
    cp "$compat" "$system32/"
  fi
}

begin_test() {
  tmp=$(mktemp -d)
  trap end_test EXIT
  failures=0
}

end_test() {
  exec 9>&- 2>/dev/null  # the line a program that keeps the prefix up waits for
  [[ -n ${wineserver:-} ]] && WINEPREFIX=$tmp/prefix timeout 60 "$wineserver" -k 2>/dev/null
  rm -rf "$tmp"
}

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# A prefix whose services run as on Windows, as far as wine 8 goes:
make_service_prefix() {
  make_prefix "$1" "$2"
  drive_c=$WINEPREFIX/drive_c
  # A service sees ProgramData where the profile list's Public value points.
  "$loader" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\ProfileList' \
    /v Public /d 'C:\ProgramData' /f >"$tmp/reg.out" 2>&1
  # Let the prefix that made the boot end first: two service managers of one
  # prefix would each know only some of the services.
  timeout 60 "$wineserver" -w
  # Services run only while some program keeps the prefix up: this one waits
  # for a line that only the end of the test (closing fd 9) gives it.
  mkfifo "$tmp/keep"
  "$loader" cmd.exe /c "set /p x=" <"$tmp/keep" >"$tmp/keep.out" 2>&1 &
  exec 9>"$tmp/keep"
}

# Output goes to files: the prefix's background processes that a command
# starts keep the pipe it was given open.
win() {
  timeout "${WIN_TIMEOUT:-120}" "$loader" "$@" </dev/null >"$tmp/out" 2>"$tmp/err"
  rc=$?
  out=$(tr -d '\r' <"$tmp/out")
  err=$(tr -d '\r' <"$tmp/err")
}
