#!/usr/bin/env bash
# Builds, once, the Debian bookworm root file system that systemd_boot_test.sh
# boots with systemd-nspawn, and prints its path. The root lives in CACHE as
# bookworm-<hash>, where the hash covers this script and the package list, so
# a changed recipe builds a new root (older ones are deleted); an unchanged
# one is reused. Packages come from the Debian mirror that this machine's own
# apt sources name.
#
#   make_root.sh CACHE [PACKAGE...]
#
# PACKAGEs are installed on top of the fixed set below (the tested packages'
# dependencies). Exits 1 with the reason on standard error.
set -euo pipefail

cache=$1
shift
# systemd as PID 1 with a system bus and logind (polkitd needs one); pkexec and
# pkttyagent for the administrator steps; certificates for trusting the lab's CA.
base=(systemd systemd-sysv dbus libpam-systemd polkitd pkexec ca-certificates)
mapfile -t extra < <(printf '%s\n' "$@" | sort -u | grep -v '^$' || true)

hash=$( (cat "$0"; printf '%s\n' "${base[@]}" "${extra[@]}") | sha256sum | cut -c1-16)
root=$cache/bookworm-$hash
if [[ -f $root/.complete ]]; then
  echo "$root"
  exit 0
fi

for tool in debootstrap flock chroot; do
  command -v "$tool" >/dev/null || { echo "make_root: $tool is missing" >&2; exit 1; }
done
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
# Another run may have built it while this one waited.
if [[ -f $root/.complete ]]; then
  echo "$root"
  exit 0
fi

# The machine's Debian mirrors for bookworm and its security updates, from
# one-line (.list) and deb822 (.sources) apt sources.
mirror_for() {
  local suite=$1
  {
    cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
      awk -v suite="$suite" '$1 == "deb" { i = 2; if ($2 ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
                                          if ($(i + 1) == suite) print $i }'
    cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
      awk -v suite="$suite" '
        function flush() { if (deb && on && (" " suites " ") ~ (" " suite " ") && uri != "") print uri
                           deb = 0; on = 1; suites = ""; uri = "" }
        BEGIN { on = 1 }
        /^[ \t]*$/ { flush(); next }
        /^[ \t]*#/ { next }
        tolower($1) == "types:" { for (i = 2; i <= NF; i++) if ($i == "deb") deb = 1 }
        tolower($1) == "enabled:" { on = (tolower($2) != "no") }
        tolower($1) == "suites:" { suites = ""; for (i = 2; i <= NF; i++) suites = suites " " $i }
        tolower($1) == "uris:" { uri = $2 }
        END { flush() }'
  } | head -1
}
mirror=$(mirror_for bookworm)
security=$(mirror_for bookworm-security)
if [[ -z $mirror ]]; then
  echo "make_root: no apt source of this machine names a mirror for bookworm" >&2
  exit 1
fi

rm -rf "$cache"/.build-*
build=$cache/.build-$hash
log=$cache/make_root.log
echo "make_root: building $root from $mirror (log: $log)" >&2
include=$(IFS=,; echo "${base[*]}")
if ! debootstrap --variant=minbase --include="$include" bookworm "$build" "$mirror" >"$log" 2>&1; then
  echo "make_root: debootstrap failed: $(tail -5 "$log")" >&2
  exit 1
fi

in_root() { chroot "$build" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive LANG=C.UTF-8 "$@"; }
if ((${#extra[@]})); then
  {
    echo "deb $mirror bookworm main"
    echo "deb $mirror bookworm-updates main"
    [[ -z $security ]] || echo "deb $security bookworm-security main"
  } >"$build/etc/apt/sources.list"
  if ! { in_root apt-get update -q && in_root apt-get install -y -q --no-install-recommends "${extra[@]}"; } >>"$log" 2>&1; then
    echo "make_root: installing ${extra[*]} failed: $(tail -5 "$log")" >&2
    exit 1
  fi
fi

# The container has no network: no mirror, no package lists, no timers that
# would fetch them.
: >"$build/etc/apt/sources.list"
in_root apt-get clean >>"$log" 2>&1
rm -rf "$build"/var/lib/apt/lists/*
for timer in apt-daily.timer apt-daily-upgrade.timer dpkg-db-backup.timer e2scrub_all.timer; do
  ln -sf /dev/null "$build/etc/systemd/system/$timer"
done
# An administrator (member of sudo, which Debian's polkit rules count as one)
# and an ordinary user; their passwords only open this throwaway container.
in_root useradd -m -s /bin/bash -G sudo owner
in_root useradd -m -s /bin/bash clerk
printf 'owner:owner-password\nclerk:clerk-password\n' | in_root chpasswd
echo tarvenhold-test >"$build/etc/hostname"

touch "$build/.complete"
# Roots of older recipes go.
for old in "$cache"/bookworm-*; do
  [[ $old == "$root" ]] || rm -rf "$old"
done
rm -rf "$root"
mv "$build" "$root"
echo "$root"
