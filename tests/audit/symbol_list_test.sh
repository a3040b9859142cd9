#!/usr/bin/env bash
# The binary audits fail on a wrong symbol list: each case edits a copy of the list and expects both
# audits (or the ISA audit alone, for a wrong class) to exit non-zero with the named problem. The
# unedited list must pass, so that the failures are the edits' doing.
# Usage: symbol_list_test.sh LIB LIST CHECK_OBJECT SONAME
set -euo pipefail
lib=$1 list=$2 check_object=$3 soname=$4
here=$(dirname "$0")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

# name | audits that must fail | sed script applied to the list | expected FAIL text (extended regex)
cases=(
  "symbol without a class|isa abi|s/^(dot_product_f32_512) +avx512_f/\1/|dot_product_f32_512 has no instruction-set class"
  "data symbol without a class|isa abi|s/^(maskEighthBit) +data/\1/|maskEighthBit has no instruction-set class"
  "exported symbol not listed|isa abi|/^euclidean_f32_256 /d|euclidean_f32_256 is exported by .* but has no line"
  "listed symbol not exported|isa abi|\$a euclidean_f32_1024 avx512_f|euclidean_f32_1024 is listed in .* but not exported"
  "unknown class|isa abi|s/^(check_compatibility) +baseline/\1 sse2/|check_compatibility has unknown class 'sse2'"
  "symbol listed twice|isa abi|\$a dot_product_f32_64 avx|dot_product_f32_64 is listed twice"
  "object listed as code|isa abi|s/^(indexIncrement) +data/\1 baseline/|indexIncrement is an object"
  "function listed as data|isa abi|s/^(euclidean_f32_64) +avx/\1 data/|euclidean_f32_64 is code in .* but listed as data"
  "512-bit kernel listed as AVX+FMA3|isa|s/^(dot_product_f32_512) +avx512_f/\1 avx_fma/|dot_product_f32_512 \(avx_fma\): AVX-512 instruction"
  "scorer listed without BW/DQ|isa|s/^(bulk_quantized_shuffle_dot_f32_512) +avx512_f_bw_dq/\1 avx512_f/|bulk_quantized_shuffle_dot_f32_512 \(avx512_f\): AVX-512BW/DQ"
  "FMA kernel listed as AVX|isa|s/^(euclidean_f32_128) +avx_fma/\1 avx/|euclidean_f32_128 \(avx\): FMA3 instruction"
  "dispatcher missing a PLT target|abi|s/^(dot_product_f32 .*),dot_product_f32_512/\1/|dot_product_f32 reaches something other than"
  "PLT target never reached|abi|s/^(euclidean_f32_64 +avx)/\1 plt=dot_product_f32/|euclidean_f32_64 does not call dot_product_f32 through the PLT"
  "constructor gate not called|isa|s/init=check_compatibility/init=dot_product_f32/|initialize_constants does not call dot_product_f32 through the PLT"
  "constructor not listed with init|isa|s/ init=check_compatibility//|unexpected load-time function initialize_constants"
)

run_audit() {
  case $1 in
    isa) bash "$here/isa_audit.sh" "$lib" "$2" "$check_object" ;;
    abi) bash "$here/abi_check.sh" "$lib" "$2" "$soname" ;;
  esac
}

for audit in isa abi; do
  if ! out=$(run_audit "$audit" "$list" 2>&1); then
    echo "FAIL: the unedited list fails the $audit audit:"; echo "$out"; exit 1
  fi
done

for entry in "${cases[@]}"; do
  IFS='|' read -r name audits script want <<<"$entry"
  edited=$work/list.txt
  sed -E "$script" "$list" >"$edited"
  if cmp -s "$list" "$edited"; then echo "FAIL: $name: the edit changed nothing"; status=1; continue; fi
  for audit in $audits; do
    if out=$(run_audit "$audit" "$edited" 2>&1); then
      echo "FAIL: $name: the $audit audit passed"; status=1
    elif ! grep -Eq "FAIL.*$want" <<<"$out"; then
      echo "FAIL: $name: the $audit audit failed without saying /$want/:"; echo "$out" | grep FAIL | head -5; status=1
    else
      echo "ok: $name ($audit audit)"
    fi
  done
done
exit $status
