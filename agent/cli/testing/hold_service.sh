# Shared by the wine tests (sourced after wine_prefix.sh, inside begin_test):
# a program of the prefix that holds the service TarvenholdAgent open, as the
# Services console or a monitoring tool does.
#
#   build_hold    builds hold_service.exe from hold_service.c with mingw into
#                 tmp; a failure counts (fail) and makes hold fail too
#   hold          starts it and waits until it has the service open
#   release       has it close the service and waits until it has ended

build_hold() {
  hold_exe=$tmp/hold_service.exe
  x86_64-w64-mingw32-gcc -municode -O1 -o "$hold_exe" "${BASH_SOURCE[0]%/*}/hold_service.c" -ladvapi32 \
    >"$tmp/hold_cc.out" 2>&1 || fail "building hold_service.exe: $(cat "$tmp/hold_cc.out")"
}

hold() {
  rm -f "$tmp/release" "$tmp/hold.out"
  "$loader" "$hold_exe" TarvenholdAgent "Z:${tmp//\//\\}\\release" </dev/null >"$tmp/hold.out" 2>&1 &
  hold_pid=$!
  for _ in $(seq 300); do
    grep -q holding "$tmp/hold.out" && return 0
    sleep 0.1
  done
  fail "hold_service.exe did not open the service: [$(cat "$tmp/hold.out")]"
  return 1
}

release() {
  touch "$tmp/release"
  timeout 30 tail --pid="$hold_pid" -f /dev/null
  grep -q released "$tmp/hold.out" || fail "hold_service.exe did not release the service: [$(cat "$tmp/hold.out")]"
}
