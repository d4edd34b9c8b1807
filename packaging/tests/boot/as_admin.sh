#!/bin/bash
# Runs an administrator step as the desktop app does, with pkttyagent in the
# place of the desktop's authentication agent, and types the administrator's
# password when the agent asks for it. Run as the app's user.
#
#   as_admin.sh PASSWORD COMMAND [ARG...]
#
# COMMAND runs as the app runs it: a child of this process (pkexec's subject),
# in a session of its own without a controlling terminal and with no input.
# pkttyagent, registered for this process, asks on a terminal that script(1)
# makes. Prints what appeared on that terminal; ends with COMMAND's exit
# status, or 3 when no password prompt came within 30 s.
set -u

if [[ ${1-} == --in-terminal ]]; then
  # Inside the terminal: the agent first, then the step.
  shift
  ready=$(mktemp -u "$HOME/.as-admin-ready.XXXXXX")
  mkfifo -m 600 "$ready"
  pkttyagent --process $$ --notify-fd 3 3>"$ready" &
  agent=$!
  cat "$ready" >/dev/null # pkttyagent closes the descriptor once it is registered
  rm -f "$ready"
  setsid -w "$@" </dev/null
  rc=$?
  kill "$agent" 2>/dev/null
  wait "$agent" 2>/dev/null
  exit "$rc"
fi

password=$1
shift
work=$(mktemp -d "$HOME/.as-admin.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkfifo -m 600 "$work/keys"
script -qfec "$(printf '%q ' "$0" --in-terminal "$@")" /dev/null <"$work/keys" >"$work/screen" 2>&1 &
terminal=$!
exec 7>"$work/keys"
asked=0
for _ in $(seq 300); do
  if grep -q 'Password:' "$work/screen"; then
    asked=1
    break
  fi
  kill -0 "$terminal" 2>/dev/null || break
  sleep 0.1
done
if ((asked)); then
  printf '%s\n' "$password" >&7
else
  kill "$terminal" 2>/dev/null
fi
wait "$terminal"
rc=$?
exec 7>&-
tr -d '\r' <"$work/screen"
if ((!asked)); then
  echo "as_admin: no password prompt within 30 s"
  exit 3
fi
exit "$rc"
