#!/usr/bin/env bash
# The ISA audit of the ext library fails on a wrong per-path class or an unaudited function: each case
# edits a copy of the ext list and expects the audit to exit non-zero with the named problem. The
# unedited list must pass, so that the failures are the edits' doing.
# Usage: ext_audit_test.sh LIB LIST
set -euo pipefail
lib=$1 list=$2
here=$(dirname "$0")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

# name | sed script applied to the list | expected FAIL text (extended regex)
cases=(
  "avx2 path listed as baseline|s/^(local:ext::avx2::) +avx2_fma/\1 baseline_sse/|avx2::Path.* \(baseline_sse\): VEX/EVEX instruction"
  "avx512 path listed as avx2|s/^(local:ext::avx512::) +avx512_f_bw_dq/\1 avx2_fma/|avx512::Path.* \(avx2_fma\): AVX-512 instruction"
  "avx512vnni path listed as avx512|s/^(local:ext::avx512vnni::) +avx512_vnni/\1 avx512_f_bw_dq/|avx512vnni::Path.* \(avx512_f_bw_dq\): AVX-512 VNNI/VPOPCNTDQ instruction"
  "scalar path listed without SSE|s/^(local:ext::scalar::) +baseline_sse/\1 baseline/|scalar::Path.* \(baseline\): vector instruction"
  "load-time choice without a class|/choose_path/d|choose_path\(\) matches no local: line"
  "pattern matching nothing|\$a local:no_such_function baseline|local:no_such_function matches no function"
  "listed function not in the library|\$a ostrel_no_such_function baseline|ostrel_no_such_function is listed in .* but not exported"
)

bash "$here/isa_audit.sh" "$lib" "$list" >"$work/clean.out" 2>&1 || { echo "FAIL: the unedited list does not pass:"; cat "$work/clean.out"; exit 1; }
for c in "${cases[@]}"; do
  IFS='|' read -r name script expected <<<"$c"
  sed -E "$script" "$list" >"$work/list.txt"
  if out=$(bash "$here/isa_audit.sh" "$lib" "$work/list.txt" 2>&1); then
    echo "FAIL: $name: the audit passed"; status=1
  elif ! grep -Eq "FAIL.*$expected" <<<"$out"; then
    echo "FAIL: $name: no line matching '$expected' in:"; echo "$out" | head -5; status=1
  else
    echo "ok: $name"
  fi
done
exit $status
