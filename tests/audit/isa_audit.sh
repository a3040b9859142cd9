#!/usr/bin/env bash
# Instruction-set audit of the compiled code: each exported function uses only the instruction sets its
# class in the symbol list allows (baseline, AVX, AVX+FMA3, AVX-512F, AVX-512F/BW/DQ, and that with VNNI
# and VPOPCNTDQ), whatever the
# compiler chose to emit; every exported symbol must have a class and every listed one must exist.
# Usage: isa_audit.sh LIB LIST [CHECK_OBJECT]
#   LIST: the library's exported-symbol list (format in its header); CHECK_OBJECT: an object file that
#   must hold no vector or floating-point instruction at all (the processor check).
set -euo pipefail
lib=$1 list=$2 check_object=${3-}
status=0
source "$(dirname "$0")/symbol_list.sh"
read_symbol_list "$list"
read_exports "$lib"
check_list_against_exports "$list" "$lib"
status=$list_status

# Prints "bytes<TAB>mnemonic operands" for each instruction of a function.
listing() {
  objdump -d --disassemble="$2" "$1" | awk -F'\t' 'NF >= 3 && $1 ~ /^ *[0-9a-f]+:$/ {gsub(/ +$/, "", $2); print $2 "\t" $3}'
}

# Flags instructions outside the class. Classes: baseline baseline_sse avx avx_fma avx2_fma avx512_f avx512_f_bw_dq
# avx512_vnni.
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
      # x86-64 baseline with its SSE and SSE2 forms: nothing VEX or EVEX, nothing from SSE3 on (nor the
      # later scalar extensions: BMI, LZCNT, POPCNT, MOVBE), no x87 or MMX.
      if (class == "baseline_sse") {
        if (m ~ /^v/ || m ~ /^k/ || ymm || zmm || kreg || evex) bad("VEX/EVEX instruction in baseline code")
        if (m ~ /^(movshdup|movsldup|movddup|haddp|hsubp|addsubp|lddqu|pshufb|palignr|phadd|phsub|pabs|psign|pmaddubsw|pmulhrsw|ptest|pblendw|pblendvb|blendp|blendvp|round[sp][sd]|dpp[sd]|insertps|extractps|pinsr[bdq]|pextr[bdq]|pmovzx|pmovsx|pmin(sb|sd|uw|ud)|pmax(sb|sd|uw|ud)|pmulld|pmuldq|pcmpeqq|pcmpgtq|packusdw|phminposuw|mpsadbw|movntdqa|crc32|popcnt|lzcnt|tzcnt|andn|bextr|blsi|blsmsk|blsr|bzhi|mulx|pdep|pext|rorx|sarx|shlx|shrx|movbe|pcmpestr[im]|pcmpistr[im])(b|w|l|q)?$/) bad("instruction beyond baseline x86-64")
        if (insn ~ /%st(\(|$|,| )/ || insn ~ /%mm[0-7]/ || m ~ /^f/) bad("x87 or MMX state in baseline code")
        next
      }
      if (class == "avx2_fma") {
        if (zmm || kreg || evex) bad("AVX-512 instruction")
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
      # AVX-512CD is never used; BW/DQ only where allowed; of the later extensions (VNNI, VPOPCNTDQ,
      # BITALG, VBMI/VBMI2, IFMA, BF16, GFNI, VAES, VPCLMULQDQ, and AVX-VNNI) only VNNI and VPOPCNTDQ, where allowed.
      if (m ~ /^(vpconflict[dq]|vplzcnt[dq]|vpbroadcastm)/) bad("AVX-512CD instruction")
      if (m ~ /^(vpdpbusds?|vpdpwssds?)$/ || m ~ /^vpopcnt[dq]$/) {
        if (class != "avx512_vnni") bad("AVX-512 VNNI/VPOPCNTDQ instruction")
      } else if (m ~ /^(vpopcnt[bw]|vpshufbitqmb|vpermb|vpermi2b|vpermt2b|vpmultishiftqb|vpcompress[bw]|vpexpand[bw]|vpsh[lr]dv?[wdq]|vpmadd52[lh]uq|vcvtne2?ps2bf16|vdpbf16ps|gf2p8[a-z0-9]+|vaes[a-z]+|vpclmulqdq)$/) {
        bad("instruction beyond AVX-512F/BW/DQ, VNNI and VPOPCNTDQ")
      }
      if (class != "avx512_f_bw_dq" && class != "avx512_vnni") {
        if (m ~ /^(vpermt2w|vpermi2w|vpermw|vpaddusw|vpaddusb|vpsubusw|vpblendm[bw]|vmovdqu(8|16)|vptestn?m[bw]|vpcmpu?[bw]|vpcmp(eq|gt)[bw]|vpmovzxbw|vpmovsxbw|vpmovw2m|vpmovm2w|kmov[dq]|kmovb|kadd[bwdq]|kshift[lr][bdq]|kand[bdq]|kor[bdq]|kxnor[bdq]|kxor[bdq]|knot[bdq]|ktest[bwdq]|kortest[bdq]|vextract[fi](32x8|64x2)|vinsert[fi](32x8|64x2)|vbroadcast[fi](32x8|64x2)|vpmullq|vcvt[t]?ps2[u]?qq|vcvt[u]?qq2ps|vfpclass|vreduce|vrange|vpmovm2[dq]|vpmov[dq]2m)$/) bad("AVX-512BW/DQ instruction")
        if (zmm && m ~ /^vp/ && m ~ /(b|w|bw|wb)$/ && m !~ /^vpmovzxbd$|^vpmovsxbd$|^vpmovdb$|^vpmovsdb$|^vpmovusdb$|^vpmovqb$|^vpmovqw$|^vpmovdw$|^vpmovsdw$|^vpmovusdw$/) bad("AVX-512BW byte/word form")
      }
    }
    END { exit found ? 1 : 0 }'
}

functions_checked=0
for fn in "${symbol_order[@]}"; do
  class=${symbol_class[$fn]}
  case "$class" in data|none) continue ;; esac
  [ -n "${export_type[$fn]+set}" ] || continue  # reported above
  code=$(listing "$lib" "$fn")
  if [ -z "$code" ]; then echo "FAIL: $fn not found in $lib"; status=1; continue; fi
  printf '%s\n' "$code" | audit "$class" "$fn" || status=1
  functions_checked=$((functions_checked + 1))
done
echo "$functions_checked function(s) audited against their class in $(basename "$list")"

# Local (hidden) functions, when the list has local:REGEX lines: each one's class is that of the first
# pattern its demangled name matches; every pattern matches some function, and every local function but
# the C runtime's own has a class.
declare -A local_function_class=()
if [ ${#local_patterns[@]} -gt 0 ]; then
  declare -A pattern_hits=()
  while read -r mangled; do
    demangled=$(printf '%s\n' "$mangled" | c++filt)
    cls=""
    for pattern in "${local_patterns[@]}"; do
      if [[ $demangled =~ $pattern ]]; then cls=${local_class[$pattern]}; pattern_hits[$pattern]=1; break; fi
    done
    if [ -z "$cls" ]; then
      case "$mangled" in deregister_tm_clones|register_tm_clones|__do_global_dtors_aux|frame_dummy|_init|_fini) continue ;; esac
      echo "FAIL: local function $demangled matches no local: line in $(basename "$list")"; status=1; continue
    fi
    local_function_class[$mangled]=$cls
    listing "$lib" "$mangled" | audit "$cls" "$demangled" || status=1
  done < <(nm "$lib" | awk '$2 == "t" {print $3}' | sort -u)
  for pattern in "${local_patterns[@]}"; do
    [ -n "${pattern_hits[$pattern]-}" ] || { echo "FAIL: local:$pattern matches no function in $lib"; status=1; }
  done
  echo "${#local_function_class[@]} local function(s) audited against the local: lines"
fi

# The processor-check object, when given: no vector or floating-point register at all.
if [ -n "$check_object" ]; then
  objdump -d "$check_object" | awk -F'\t' 'NF >= 3 && $1 ~ /^ *[0-9a-f]+:$/ {gsub(/ +$/, "", $2); print $2 "\t" $3}' \
    | audit baseline "check object $(basename "$check_object")" || status=1
fi

# Load-time code. A constructor listed with init=F runs on every CPU up to and including its call of F
# (through the PLT, so an interposed F is the one asked): no vector instruction there, and no other
# call or jump out of the function before it.
constructors=()
for fn in "${symbol_order[@]}"; do
  gate=$(symbol_attr "$fn" init)
  [ -n "$gate" ] || continue
  constructors+=("$fn")
  ctor=$(listing "$lib" "$fn")
  prefix=$(printf '%s\n' "$ctor" | awk -F'\t' -v gate="$gate" '{print} $2 ~ ("^(call|jmp) .*<" gate "@plt>") {found = 1; exit} END {exit found ? 0 : 1}') \
    || { echo "FAIL: $fn does not call $gate through the PLT"; status=1; }
  printf '%s\n' "$prefix" | audit baseline "$fn up to its call of $gate" || status=1
  echo "$fn: $(printf '%s\n' "$prefix" | grep -c .) instruction(s) up to its call of $gate"
  early=$(printf '%s\n' "$prefix" | awk -F'\t' -v gate="$gate" -v fn="$fn" \
    '$2 ~ /^(call|jmp|j[a-z]+) / && index($2, "<" gate "@plt>") == 0 && index($2, "<" fn "+") == 0')
  [ -z "$early" ] || { echo "FAIL: $fn leaves before asking $gate:"; echo "$early"; status=1; }
done

# The load-time entries: .init_array holds each listed constructor exactly once and, besides them, only
# the C runtime's entries, all baseline code, as is _init; there is no .preinit_array and no .ctors.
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
  declare -A registered=()
  while read -r kind what; do
    [ -n "$kind" ] || continue
    if [ "$kind" = sym ]; then name=$what
    else name=$(nm "$lib" | awk -v a="$what" '!done && ($2 == "t" || $2 == "T") && $1 ~ ("^0*" a "$") {print $3; done = 1}'); fi
    [ -n "$name" ] || { echo "FAIL: .init_array entry $kind $what names no function"; status=1; continue; }
    registered[$name]=$(( ${registered[$name]-0} + 1 ))
    [ -n "$(symbol_attr "$name" init)" ] && continue
    case "$name" in
      frame_dummy) ;;
      *) [ "${local_function_class[$name]-}" = baseline ] ||
           { echo "FAIL: unexpected load-time function $name (not listed with init=, nor a baseline local function)"; status=1; } ;;
    esac
    listing "$lib" "$name" | audit baseline "load-time $name" || status=1
  done <<<"$entries"
  echo "load-time entries in .init_array: $(printf '%s\n' "$entries" | grep -c .)"
  for fn in "${constructors[@]}"; do
    [ "${registered[$fn]-0}" -eq 1 ] || { echo "FAIL: $fn is registered ${registered[$fn]-0} time(s) in .init_array"; status=1; }
  done
fi
listing "$lib" _init | audit baseline "_init" || status=1

[ $status -eq 0 ] && echo "ISA audit passed"
exit $status
