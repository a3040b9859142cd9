#!/usr/bin/env bash
# ABI of the shared object: its exported dynamic symbols equal the checked-in list, it has its SONAME,
# it was not linked -Bsymbolic (exported-to-exported references must stay interposable), the dispatchers
# reach the kernels and the partial-sum builders the dispatchers through the PLT, and it imports nothing
# beyond libc and libm.
set -euo pipefail
lib=$1 list=$2 soname=$3
status=0
fail() { echo "FAIL: $*"; status=1; }

if ! diff -u <(sort "$list") <(nm -D --defined-only "$lib" | awk '{print $3}' | sort); then
  fail "exported symbols differ from $list (- expected, + found)"
fi
readelf -d "$lib" | grep -q "Library soname: \[$soname\]" || fail "SONAME is not $soname"
if readelf -d "$lib" | grep -Eq '\(SYMBOLIC\)|FLAGS.*SYMBOLIC'; then fail "linked with -Bsymbolic"; fi

for dispatcher in dot_product_f32 euclidean_f32; do
  calls=$(objdump -d --no-show-raw-insn --disassemble="$dispatcher" "$lib" | grep -E '\s(jmp|call)\s' | grep -v "<$dispatcher+" || true)
  if [ -z "$calls" ] || echo "$calls" | grep -vq '@plt>'; then
    fail "$dispatcher does not reach every kernel through the PLT:"; echo "$calls"
  fi
done

# The partial-sum builders call their family's dispatcher, and only it, through the PLT.
for builder in dot:calculate_partial_sums_dot_f32_512 dot:calculate_partial_sums_best_dot_f32_512 \
               euclidean:calculate_partial_sums_euclidean_f32_512 euclidean:calculate_partial_sums_best_euclidean_f32_512; do
  family=${builder%%:*} fn=${builder#*:}
  want=$([ "$family" = dot ] && echo dot_product_f32 || echo euclidean_f32)
  calls=$(objdump -d --no-show-raw-insn --disassemble="$fn" "$lib" | grep -E '\s(jmp|call)\s' | grep -v "<$fn+" || true)
  if [ -z "$calls" ] || echo "$calls" | grep -vq "<$want@plt>"; then
    fail "$fn does not call $want (only) through the PLT:"; echo "$calls"
  fi
done

undefined=$(nm -D --undefined-only "$lib" | awk '$1 == "U" {print $2}' | sed 's/@.*//' | sort -u)
for sym in $undefined; do
  case "$sym" in sqrtf|__cxa_finalize|__stack_chk_fail) ;;
    __asan_*|__ubsan_*|__sanitizer_*|__lsan_*|_Unwind_*|__gxx_personality_v0|__tls_get_addr|memcpy|memset|strlen) ;;
    *) fail "unexpected import: $sym" ;;
  esac
done
[ $status -eq 0 ] && echo "ABI check passed: $(wc -l < "$list") exported symbols, SONAME $soname"
exit $status
