#!/usr/bin/env bash
# Installs the built library into a fresh prefix, then builds and runs the hosts against that prefix
# only: the C++ example and a C ext host through find_package(ostrel_simd CONFIG), the C examples and
# the C ext host through pkg-config.
#   run_consumers.sh BUILD_DIR SOURCE_DIR WORK_DIR C_COMPILER CXX_COMPILER
set -euo pipefail
build=$1 source=$2 work=$3 cc=$4 cxx=$5
rm -rf "$work"
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libostrel_simd.so' | head -n 1)")
for link in libostrel_simd.so libostrel_simd.so.0; do
  [ -L "$libdir/$link" ] || { echo "missing symbolic link $libdir/$link"; exit 1; }
done
for link in libostrel_simd_ext.so libostrel_simd_ext.so.0; do
  [ -L "$libdir/$link" ] || { echo "missing symbolic link $libdir/$link"; exit 1; }
done
for header in ostrel_simd.h ostrel_simd_ext.h; do
  [ -f "$prefix/include/$header" ] || { echo "missing installed header $header"; exit 1; }
done
# Each imported target (the core and the ext library) lists its include directory exactly once.
includes=$(sed -n 's/^ *INTERFACE_INCLUDE_DIRECTORIES "\(.*\)"$/\1/p' "$(find "$prefix" -name 'ostrel_simdTargets.cmake')")
[ "$(printf '%s\n' "$includes" | grep -cxF '${_IMPORT_PREFIX}/include')" = 2 ] &&
  [ "$(printf '%s\n' "$includes" | grep -c .)" = 2 ] || { echo "imported include directories: '$includes'"; exit 1; }

echo "== find_package consumer (C++)"
cmake -S "$source/tests/consumer" -B "$work/cmake-consumer" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" \
      -DCMAKE_PREFIX_PATH="$prefix" -DOSTREL_SIMD_EXAMPLES_DIR="$source/examples" >/dev/null
cmake --build "$work/cmake-consumer" >/dev/null
# The install tree carries no RPATH: point the loader at it, as a host would with its own prefix.
LD_LIBRARY_PATH=$libdir "$work/cmake-consumer/minimal_host_cpp"
LD_LIBRARY_PATH=$libdir "$work/cmake-consumer/ext_host_c"

echo "== pkg-config consumer (C)"
export PKG_CONFIG_PATH=$libdir/pkgconfig
[ "$(pkg-config --modversion ostrel_simd)" = "$(sed -n 's/^Version: //p' "$libdir/pkgconfig/ostrel_simd.pc")" ]
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Wextra -Werror -pedantic $(pkg-config --cflags ostrel_simd) \
      "$source/examples/minimal_host.c" -o "$work/minimal_host_c" $(pkg-config --libs ostrel_simd)
LD_LIBRARY_PATH=$libdir "$work/minimal_host_c"

echo "== pkg-config consumer of the ext library (C)"
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Wextra -Werror -pedantic $(pkg-config --cflags ostrel_simd_ext) \
      "$source/tests/consumer/ext_host.c" -o "$work/ext_host_c" $(pkg-config --libs ostrel_simd_ext)
LD_LIBRARY_PATH=$libdir "$work/ext_host_c"
# The ext-library example as its header comment builds it.
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Wextra -Werror -pedantic $(pkg-config --cflags ostrel_simd_ext) \
      "$source/examples/ext_host.c" -o "$work/ext_example" $(pkg-config --libs ostrel_simd_ext)
LD_LIBRARY_PATH=$libdir "$work/ext_example"
