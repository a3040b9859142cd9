#!/usr/bin/env bash
# Instruction-set audit of the compiled code: each exported function uses only the instruction sets it
# is allowed (baseline, AVX, AVX+FMA3, AVX-512F, AVX-512F/BW/DQ), whatever the compiler chose to emit.
# Usage: isa_audit.sh LIB CHECK_OBJECT
set -euo pipefail
lib=$1 check_object=$2
status=0

baseline=(check_compatibility initialize_constants dot_product_f32 euclidean_f32)
avx=(dot_product_f32_64 euclidean_f32_64
     calculate_partial_sums_dot_f32_512 calculate_partial_sums_euclidean_f32_512
     calculate_partial_sums_best_dot_f32_512 calculate_partial_sums_best_euclidean_f32_512)
avx_fma=(dot_product_f32_128 dot_product_f32_256 euclidean_f32_128 euclidean_f32_256)
avx512_f=(dot_product_f32_512 euclidean_f32_512 assemble_and_sum_f32_512 pq_decoded_cosine_similarity_f32_512)
avx512_f_bw_dq=(bulk_quantized_shuffle_cosine_f32_512 bulk_quantized_shuffle_dot_f32_512 bulk_quantized_shuffle_euclidean_f32_512)

# Prints "bytes<TAB>mnemonic operands" for each instruction of a function.
listing() {
  objdump -d --disassemble="$2" "$1" | awk -F'\t' 'NF >= 3 && $1 ~ /^ *[0-9a-f]+:$/ {gsub(/ +$/, "", $2); print $2 "\t" $3}'
}

# Flags instructions outside the class. Classes: baseline avx avx_fma avx512_f avx512_f_bw_dq.
audit() {
  local class=$1 where=$2
  awk -F'\t' -v class="$class" -v where="$where" '
    function bad(why) { printf "FAIL %s (%s): %s: %s\n", where, class, why, $2; found = 1 }
    {
      insn = $2; split(insn, parts, " "); m = parts[1]
      evex = ($1 ~ /^(6[67] )*62 /)
      zmm = (insn ~ /%zmm/); ymm = (insn ~ /%ymm/); xmm = (insn ~ /%xmm/); kreg = (insn ~ /%k[0-7]/)
      if (class == "baseline") {
        if (m ~ /^v/ || m ~ /^k/ || xmm || ymm || zmm || kreg) bad("vector instruction in baseline code")
        # x87, MMX and the SSE control/state instructions use floating-point or vector state without naming an xmm register.
        if (insn ~ /%st(\(|$|,| )/ || insn ~ /%mm[0-7]/ || m ~ /^f/ || m ~ /^(ldmxcsr|stmxcsr|emms|femms|xsave|xsaveopt|xsavec|xrstor)/) bad("floating-point or vector state in baseline code")
        next
      }
      if (class == "avx" || class == "avx_fma") {
        if (zmm || kreg || evex) bad("AVX-512 instruction")
        if (class == "avx" && m ~ /^vf(n)?m(add|sub)/) bad("FMA3 instruction")
      }
      # AVX2: VEX integer forms on ymm, cross-lane permutes, broadcasts from registers, gathers without zmm.
      if (!evex && ymm && m ~ /^vp/ && m !~ /^(vptest|vpermilp[sd]|vperm2f128)$/) bad("AVX2 integer ymm form")
      if (!evex && m ~ /^(vperm[dq]|vpermp[sd]|vpbroadcast[bwdq]|vinserti128|vextracti128|vperm2i128|vpblendd|vpmaskmov[dq]|vps[lr]lv[dq]|vpsravd|vgather[dq]p[sd]|vpgather[dq][dq])$/) bad("AVX2 instruction")
      if (!evex && m ~ /^vbroadcasts[sd]$/ && insn ~ /^[^ ]+ +%xmm/) bad("AVX2 register broadcast")
      # AVX-512VL: EVEX packed operations on xmm/ymm only.
      if (evex && !zmm && (ymm || (xmm && m !~ /(ss|sd|ss2sd|sd2ss|si2ss|si2sd|usi2ss|usi2sd)$/ && m !~ /^vmov[dq]$/ && m !~ /^v(u)?comis[sd]$/ && m !~ /^vcvt/ && m !~ /^vrcp14ss|^vrsqrt14ss/))) bad("AVX-512VL form")
      # AVX-512CD is never used; BW/DQ only where allowed.
      if (m ~ /^(vpconflict[dq]|vplzcnt[dq]|vpbroadcastm)/) bad("AVX-512CD instruction")
      if (class != "avx512_f_bw_dq") {
        if (m ~ /^(vpermt2w|vpermi2w|vpermw|vpaddusw|vpaddusb|vpsubusw|vpblendm[bw]|vmovdqu(8|16)|vptestn?m[bw]|vpcmpu?[bw]|vpcmp(eq|gt)[bw]|vpmovzxbw|vpmovsxbw|vpmovw2m|vpmovm2w|kmov[dq]|kmovb|kadd[bwdq]|kshift[lr][bdq]|kand[bdq]|kor[bdq]|kxnor[bdq]|kxor[bdq]|knot[bdq]|ktest[bwdq]|kortest[bdq]|vextract[fi](32x8|64x2)|vinsert[fi](32x8|64x2)|vbroadcast[fi](32x8|64x2)|vpmullq|vcvt[t]?ps2[u]?qq|vcvt[u]?qq2ps|vfpclass|vreduce|vrange|vpmovm2[dq]|vpmov[dq]2m)$/) bad("AVX-512BW/DQ instruction")
        if (zmm && m ~ /^vp/ && m ~ /(b|w|bw|wb)$/ && m !~ /^vpmovzxbd$|^vpmovsxbd$|^vpmovdb$|^vpmovsdb$|^vpmovusdb$|^vpmovqb$|^vpmovqw$|^vpmovdw$|^vpmovsdw$|^vpmovusdw$/) bad("AVX-512BW byte/word form")
      }
    }
    END { exit found ? 1 : 0 }'
}

check_group() {
  local class=$1; shift
  local fn
  for fn in "$@"; do
    local code
    code=$(listing "$lib" "$fn")
    if [ -z "$code" ]; then echo "FAIL: $fn not found in $lib"; status=1; continue; fi
    printf '%s\n' "$code" | audit "$class" "$fn" || status=1
  done
}

check_group baseline "${baseline[@]}"
check_group avx "${avx[@]}"
check_group avx_fma "${avx_fma[@]}"
check_group avx512_f "${avx512_f[@]}"
[ ${#avx512_f_bw_dq[@]} -eq 0 ] || check_group avx512_f_bw_dq "${avx512_f_bw_dq[@]}"

# The whole processor-check object: no vector or floating-point register at all.
objdump -d "$check_object" | awk -F'\t' 'NF >= 3 && $1 ~ /^ *[0-9a-f]+:$/ {gsub(/ +$/, "", $2); print $2 "\t" $3}' \
  | audit baseline "check object $(basename "$check_object")" || status=1

# Load-time code. The constructor's instructions up to and including its call of check_compatibility
# (through the PLT, so an interposed check is the one asked) run on every CPU: no vector instruction,
# and no other call or jump out of the function before it.
ctor=$(listing "$lib" initialize_constants)
prefix=$(printf '%s\n' "$ctor" | awk -F'\t' '{print} $2 ~ /^(call|jmp) .*<check_compatibility@plt>/ {found = 1; exit} END {exit found ? 0 : 1}') \
  || { echo "FAIL: initialize_constants does not call check_compatibility through the PLT"; status=1; }
printf '%s\n' "$prefix" | audit baseline "initialize_constants up to its call of check_compatibility" || status=1
echo "initialize_constants: $(printf '%s\n' "$prefix" | grep -c .) instruction(s) up to its call of check_compatibility"
early=$(printf '%s\n' "$prefix" | awk -F'\t' '$2 ~ /^(call|jmp|j[a-z]+) / && $2 !~ /<check_compatibility@plt>/ && $2 !~ /<initialize_constants\+/' )
[ -z "$early" ] || { echo "FAIL: initialize_constants leaves before asking the check:"; echo "$early"; status=1; }

# The load-time entries: .init_array holds initialize_constants and, besides it, only the C runtime's
# entries, all baseline code, as is _init; there is no .preinit_array and no .ctors.
init_array=$(readelf -W -S "$lib" | awk '$2 == ".init_array" {print $4, $6}')
[ -n "$init_array" ] || { echo "FAIL: no .init_array"; status=1; }
if readelf -W -S "$lib" | grep -Eq ' \.(preinit_array|ctors) '; then echo "FAIL: .preinit_array or .ctors present"; status=1; fi
if [ -n "$init_array" ]; then
  read -r start size <<<"$init_array"
  entries=$(readelf -W -r "$lib" | while read -r off _ type value name _; do
    [[ $off =~ ^[0-9a-f]+$ ]] || continue
    (( 16#$off >= 16#$start && 16#$off < 16#$start + 16#$size )) || continue
    if [ "$type" = R_X86_64_RELATIVE ]; then echo "addr $value"; else echo "sym $name"; fi
  done)
  ctor_entries=0
  while read -r kind what; do
    if [ "$kind" = sym ]; then name=$what
    else name=$(nm "$lib" | awk -v a="$what" '($2 == "t" || $2 == "T") && $1 ~ ("^0*" a "$") {print $3; exit}'); fi
    [ -n "$name" ] || { echo "FAIL: .init_array entry $kind $what names no function"; status=1; continue; }
    if [ "$name" = initialize_constants ]; then ctor_entries=$((ctor_entries + 1)); continue; fi
    case "$name" in frame_dummy) ;; *) echo "FAIL: unexpected load-time function $name"; status=1 ;; esac
    listing "$lib" "$name" | audit baseline "load-time $name" || status=1
  done <<<"$entries"
  echo "load-time entries in .init_array: $(printf '%s\n' "$entries" | wc -l), initialize_constants $ctor_entries time(s)"
  [ "$ctor_entries" -eq 1 ] || { echo "FAIL: initialize_constants is registered $ctor_entries times in .init_array"; status=1; }
fi
listing "$lib" _init | audit baseline "_init" || status=1

[ $status -eq 0 ] && echo "ISA audit passed"
exit $status
