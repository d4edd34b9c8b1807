#!/usr/bin/env bash
# The release programs carry their hardening and C++ debug information:
#
#   hardening_test.sh LINUX_RELEASE_BUILD WINDOWS_BUILD
#
# Linux (ELF): position-independent, full RELRO (GNU_RELRO and BIND_NOW), a
# stack that can't be executed, stack canaries (__stack_chk_fail) and
# fortified libc calls (a __*_chk function). Windows (PE): DYNAMIC_BASE with a
# relocation table, NX_COMPAT and HIGH_ENTROPY_VA. Both: a C++ unit in the
# debug information, which scripts/package moves into the debug packages.
# Each program missing is named; with none built it skips (77).
set -uo pipefail
linux=$1 windows=$2
elfs=("$linux/agent/tarvenhold-agent" "$linux/desktop/Tarvenhold")
pes=("$windows/agent/tarvenhold-agent.exe" "$windows/desktop/Tarvenhold.exe")

failed=0
checked=0
missing=()
fail() {
  echo "FAIL $1: $2"
  failed=1
}

# has_cxx_debug_info DUMP...: the dump (readelf or objdump of the debug
# information) names a C++ compile unit. grep stops at the first one, which
# ends the dump early: only grep's status counts.
has_cxx_debug_info() {
  "$@" 2>/dev/null | grep -Eq -m1 'DW_AT_language +: [0-9]+[[:space:]]+\(C\+\+'
  ((PIPESTATUS[1] == 0))
}

for f in "${elfs[@]}"; do
  [[ -f $f ]] || { missing+=("$f"); continue; }
  checked=$((checked + 1))
  header=$(readelf -hW "$f")
  segments=$(readelf -lW "$f")
  dynamic=$(readelf -dW "$f")
  symbols=$(readelf --dyn-syms -W "$f")
  grep -q 'Type: *DYN' <<<"$header" || fail "$f" "not position-independent (ELF type is not DYN)"
  grep -q 'GNU_RELRO' <<<"$segments" || fail "$f" "no GNU_RELRO segment (link with -z relro)"
  grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic" || fail "$f" "no BIND_NOW (link with -z now)"
  if grep -E 'GNU_STACK' <<<"$segments" | grep -q 'RWE'; then
    fail "$f" "an executable stack (an object without .note.GNU-stack)"
  fi
  grep -q '__stack_chk_fail' <<<"$symbols" || fail "$f" "no stack protector (__stack_chk_fail)"
  grep -Eq ' __[a-z0-9_]+_chk(@|$)' <<<"$symbols" ||
    fail "$f" "no fortified libc function (__*_chk): built without -D_FORTIFY_SOURCE or without optimisation"
  has_cxx_debug_info readelf --debug-dump=info "$f" || fail "$f" "no C++ debug information"
done

for f in "${pes[@]}"; do
  [[ -f $f ]] || { missing+=("$f"); continue; }
  checked=$((checked + 1))
  headers=$(x86_64-w64-mingw32-objdump -p "$f")
  for flag in DYNAMIC_BASE NX_COMPAT HIGH_ENTROPY_VA; do
    grep -Eq "^[[:space:]]+$flag\$" <<<"$headers" || fail "$f" "DllCharacteristics lacks $flag"
  done
  # Entry 5 of the data directory: the base relocations that ASLR moves the image with.
  grep -Eq '^Entry 5 [0-9a-f]+ 0*[1-9a-f][0-9a-f]* Base Relocation Directory' <<<"$headers" ||
    fail "$f" "no base relocation table (DYNAMIC_BASE without it can't move the image)"
  has_cxx_debug_info x86_64-w64-mingw32-objdump --dwarf=info "$f" || fail "$f" "no C++ debug information"
done

if ((failed)); then
  exit 1
fi
if ((${#missing[@]})); then
  printf 'not built (scripts/build): %s\n' "${missing[@]}"
  if ((!checked)); then
    exit 77
  fi
fi
echo "hardening: $checked programs checked"
