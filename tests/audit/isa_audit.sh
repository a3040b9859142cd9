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

[ $status -eq 0 ] && echo "ISA audit passed"
exit $status
