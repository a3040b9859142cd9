#!/usr/bin/env bash
# ABI of the shared object: its exported dynamic symbols equal the symbol list (each with a class), it has
# its SONAME, it was not linked -Bsymbolic (exported-to-exported references must stay interposable), each
# function listed with plt=F,G,... reaches exactly those exported functions and only through the PLT,
# and it imports nothing beyond libc and libm.
# Usage: abi_check.sh LIB LIST SONAME
set -euo pipefail
lib=$1 list=$2 soname=$3
source "$(dirname "$0")/symbol_list.sh"
read_symbol_list "$list"
read_exports "$lib"
check_list_against_exports "$list" "$lib"
status=$list_status
fail() { echo "FAIL: $*"; status=1; }

readelf -d "$lib" | grep -q "Library soname: \[$soname\]" || fail "SONAME is not $soname"
if readelf -d "$lib" | grep -Eq '\(SYMBOLIC\)|FLAGS.*SYMBOLIC'; then fail "linked with -Bsymbolic"; fi

for fn in "${symbol_order[@]}"; do
  targets=$(symbol_attr "$fn" plt)
  [ -n "$targets" ] || continue
  [ -n "${export_type[$fn]+set}" ] || continue  # reported above
  calls=$(objdump -d --no-show-raw-insn --disassemble="$fn" "$lib" | grep -E '\s(jmp|call)\s' | grep -v "<$fn+" || true)
  stray=$(printf '%s\n' "$calls" | grep . | grep -Ev "<($(echo "$targets" | tr , '|'))@plt>" || true)
  [ -z "$stray" ] || { fail "$fn reaches something other than ${targets//,/, } through the PLT:"; echo "$stray"; }
  for target in ${targets//,/ }; do
    printf '%s\n' "$calls" | grep -q "<$target@plt>" || fail "$fn does not call $target through the PLT"
  done
done

undefined=$(nm -D --undefined-only "$lib" | awk '$1 == "U" {print $2}' | sed 's/@.*//' | sort -u)
for sym in $undefined; do
  [[ " ${extra_imports[*]} " == *" $sym "* ]] && continue
  case "$sym" in sqrtf|__cxa_finalize|__stack_chk_fail) ;;
    __asan_*|__ubsan_*|__sanitizer_*|__lsan_*|_Unwind_*|__gxx_personality_v0|__tls_get_addr|memcpy|memset|strlen) ;;
    *) fail "unexpected import: $sym" ;;
  esac
done
[ $status -eq 0 ] && echo "ABI check passed: ${#symbol_order[@]} exported symbols, SONAME $soname"
exit $status
