#!/usr/bin/env bash
# Configure the source tree as a machine with only a compiler, CMake and Ninja would (GoogleTest and
# Google Benchmark hidden from find_package, and pybind11, whose Python tests, a wheel build among them,
# would otherwise run from this unbuilt tree): configure succeeds with one notice line for each part it
# leaves out, and the test step fails, naming the package to install, instead of passing with nothing run.
# Usage: without_test_frameworks.sh SOURCE_DIR WORK_DIR C_COMPILER CXX_COMPILER
set -euo pipefail
source_dir=$1 work=$2 cc=$3 cxx=$4
rm -rf "$work"
status=0
fail() { echo "FAIL: $*"; status=1; }

if ! configure=$(cmake -S "$source_dir" -B "$work" -G Ninja -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
                   -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
                   -DCMAKE_DISABLE_FIND_PACKAGE_pybind11=ON 2>&1); then
  echo "$configure"; fail "configure fails without GoogleTest and Google Benchmark"; exit 1
fi
for notice in "GoogleTest not found (Debian: libgtest-dev); tests left out" \
              "Google Benchmark not found (Debian: libbenchmark-dev); benchmarks left out"; do
  [ "$(grep -cF "ostrel_simd: $notice" <<<"$configure")" -eq 1 ] || fail "configure does not say once: $notice"
done
# The main job's target is there.
grep -q '^build apps/search/ostrel-search:' "$work/build.ninja" || fail "no ostrel-search target"

if tests=$(ctest --test-dir "$work" --output-on-failure --no-tests=error 2>&1); then
  echo "$tests"; fail "the test step passes without GoogleTest"
fi
for package in libgtest-dev libbenchmark-dev; do
  grep -q "install $package (Debian) and configure again" <<<"$tests" || { echo "$tests"; fail "the failing test step does not name $package"; }
done
[ $status -eq 0 ] && echo "configure without test frameworks: notices given, test step fails naming both packages"
exit $status
