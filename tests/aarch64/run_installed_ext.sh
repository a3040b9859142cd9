#!/usr/bin/env bash
# Installs the aarch64 build into a fresh prefix, checks the installed files, then builds the C host
# against that prefix only, through find_package (the same toolchain file; ostrel_simd_DIR names the
# package, since the toolchain confines searches to the target sysroot) and through pkg-config,
# and runs both under the emulator.
#   run_installed_ext.sh BUILD_DIR SOURCE_DIR WORK_DIR TOOLCHAIN_FILE C_COMPILER EMULATOR...
set -euo pipefail
build=$1 source=$2 work=$3 toolchain=$4 cc=$5
shift 5
emulator=("$@")
rm -rf "$work"
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
lib=$(find "$prefix" -name 'libostrel_simd_ext.so' | head -n 1)
[ -n "$lib" ] || { echo "no libostrel_simd_ext.so installed"; exit 1; }
libdir=$(dirname "$lib")
for link in libostrel_simd_ext.so libostrel_simd_ext.so.0; do
  [ -L "$libdir/$link" ] || { echo "missing symbolic link $libdir/$link"; exit 1; }
done
for file in "$prefix/include/ostrel_simd_ext.h" "$libdir/pkgconfig/ostrel_simd_ext.pc" \
            "$libdir/cmake/ostrel_simd/ostrel_simdConfig.cmake" "$libdir/cmake/ostrel_simd/ostrel_simdConfigVersion.cmake" \
            "$libdir/cmake/ostrel_simd/ostrel_simdTargets.cmake"; do
  [ -f "$file" ] || { echo "missing $file"; exit 1; }
done
# The core library and its files are x86-64 only.
for file in "$prefix/include/ostrel_simd.h" "$libdir/pkgconfig/ostrel_simd.pc" "$libdir/libostrel_simd.so"; do
  [ ! -e "$file" ] || { echo "unexpected $file in an aarch64 install"; exit 1; }
done
readelf -h "$(readlink -f "$lib")" | grep -q 'Machine:.*AArch64' || { echo "$lib is not an AArch64 object"; exit 1; }
readelf -d "$lib" | grep -q 'SONAME.*libostrel_simd_ext.so.0' || { echo "$lib: SONAME is not libostrel_simd_ext.so.0"; exit 1; }

echo "== find_package consumer (C, cross-built)"
cmake -S "$source/tests/aarch64/consumer" -B "$work/cmake-consumer" -G Ninja --toolchain "$toolchain" \
      -Dostrel_simd_DIR="$libdir/cmake/ostrel_simd" >/dev/null
cmake --build "$work/cmake-consumer" >/dev/null
"${emulator[@]}" -E "LD_LIBRARY_PATH=$libdir" "$work/cmake-consumer/ext_host"

echo "== pkg-config consumer (C99)"
export PKG_CONFIG_PATH=$libdir/pkgconfig PKG_CONFIG_LIBDIR=$libdir/pkgconfig
[ "$(pkg-config --modversion ostrel_simd_ext)" = "$(sed -n 's/^Version: //p' "$libdir/pkgconfig/ostrel_simd_ext.pc")" ]
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Wextra -Werror -pedantic $(pkg-config --cflags ostrel_simd_ext) \
      "$source/tests/aarch64/consumer/ext_host.c" -o "$work/ext_host_c" $(pkg-config --libs ostrel_simd_ext)
"${emulator[@]}" -E "LD_LIBRARY_PATH=$libdir" "$work/ext_host_c"
