# Reader of an exported-symbol list (format in tests/audit/exported_symbols.txt; the build writes the lists), sourced
# by the binary audits. read_symbol_list LIST fills, for every listed symbol:
#   symbol_class[NAME]   its class;  symbol_attrs[NAME]   its attributes, space-separated
#   symbol_order         the names in list order
# and, from the two extra kinds of line,
#   local:REGEX CLASS    local_patterns / local_class[REGEX]: every local (hidden) function whose demangled
#                        name matches REGEX has CLASS (the first matching line wins)
#   import:NAME          extra_imports: a library function the shared object may import
# and the exported dynamic symbols of a library: read_exports LIB fills export_type[NAME] (the nm type
# letter). Each problem prints one FAIL line and sets list_status=1.
declare -A symbol_class=() symbol_attrs=() export_type=() local_class=()
symbol_order=() local_patterns=() extra_imports=()
list_status=0
symbol_classes="baseline baseline_sse avx avx_fma avx2_fma avx512_f avx512_f_bw_dq avx512_vnni data"

read_symbol_list() {
  local list=$1 line_no=0 line name class attr attrs_rest
  [ -r "$list" ] || { echo "FAIL: cannot read symbol list $list"; list_status=1; return; }
  while IFS= read -r line || [ -n "$line" ]; do
    line_no=$((line_no + 1))
    line=${line%%#*}
    read -r name class attrs_rest <<<"$line" || true
    [ -n "$name" ] || continue
    case "$name" in
      import:?*) extra_imports+=("${name#import:}"); continue ;;
      local:?*)
        if [[ " $symbol_classes " != *" $class "* || $class == data ]]; then
          echo "FAIL: $list:$line_no: $name has no code class (one of: ${symbol_classes% data})"; list_status=1; continue
        fi
        local_patterns+=("${name#local:}"); local_class[${name#local:}]=$class; continue ;;
    esac
    if [ -n "${symbol_class[$name]+set}" ]; then
      echo "FAIL: $list:$line_no: $name is listed twice"; list_status=1; continue
    fi
    if [ -z "$class" ]; then
      echo "FAIL: $list:$line_no: $name has no instruction-set class (one of: $symbol_classes)"; list_status=1
      class=none
    elif [[ " $symbol_classes " != *" $class "* ]]; then
      echo "FAIL: $list:$line_no: $name has unknown class '$class' (one of: $symbol_classes)"; list_status=1
      class=none
    fi
    for attr in $attrs_rest; do
      case "$attr" in
        plt=?*|init=?*) ;;
        *) echo "FAIL: $list:$line_no: $name has unknown attribute '$attr' (plt=F,G or init=F)"; list_status=1 ;;
      esac
    done
    symbol_class[$name]=$class
    symbol_attrs[$name]=$attrs_rest
    symbol_order+=("$name")
  done <"$list"
  [ ${#symbol_order[@]} -gt 0 ] || { echo "FAIL: $list lists no symbol"; list_status=1; }
}

# The value of attribute KEY of NAME (empty when absent).
symbol_attr() {
  local attr
  for attr in ${symbol_attrs[$1]-}; do
    [ "${attr%%=*}" = "$2" ] && { echo "${attr#*=}"; return; }
  done
  return 0
}

read_exports() {
  local address type name
  while read -r address type name; do
    export_type[$name]=$type
  done < <(nm -D --defined-only "$1")
}

# Every exported symbol is listed with a class that matches its kind (code or data), and every listed
# symbol is exported.
check_list_against_exports() {
  local list=$1 lib=$2 name type class
  for name in $(printf '%s\n' "${!export_type[@]}" | sort); do
    type=${export_type[$name]}
    class=${symbol_class[$name]-}
    if [ -z "$class" ]; then echo "FAIL: $name is exported by $lib but has no line (and so no class) in $list"; list_status=1; continue; fi
    [ "$class" = none ] && continue
    case "$type" in
      [TtWi]) [ "$class" != data ] || { echo "FAIL: $name is code in $lib but listed as data"; list_status=1; } ;;
      *) [ "$class" = data ] || { echo "FAIL: $name is an object (nm type $type) in $lib but listed as $class code"; list_status=1; } ;;
    esac
  done
  for name in "${symbol_order[@]}"; do
    [ -n "${export_type[$name]+set}" ] || { echo "FAIL: $name is listed in $list but not exported by $lib"; list_status=1; }
  done
}
