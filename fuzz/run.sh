#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time each and prints its execution count; the
# ext library's targets (ext_*) run once per forced path (OSTREL_SIMD_EXT_PATH), each path of the fuzz
# build's list (<build>/ext_paths.txt, written from cmake/ext_paths.cmake).
#   fuzz/run.sh [SECONDS_PER_TARGET] [TARGET...]      (default 30 seconds, all targets)
# The committed seed corpus (fuzz/corpus/<target>/) is only read; new inputs go to a working corpus
# under the build tree, so a longer run continues where the last one stopped. A finding is written to
# build/fuzz/artifacts/ and fails the script; replay it with: build/fuzz/fuzz/<target> <file>.
# A run that fuzzed nothing is reported as "skipped: <reason>", not "ok": a target whose functions
# all need AVX-512 on a CPU without it (the target says so), or an ext path this CPU cannot run (the
# library says so and runs its best path, which another run already covers).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${OSTREL_SIMD_FUZZ_BUILD:-$root/build/fuzz}
seconds=${1:-30}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in "$root"/fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

mkdir -p "$build/artifacts"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
summary=()
for t in "${targets[@]}"; do
  exe=$build/fuzz/$t
  [ -x "$exe" ] || { echo "missing $exe (cmake --preset fuzz && cmake --build build/fuzz)"; exit 1; }
  paths=(default)
  if [[ $t == ext_* ]]; then
    [ -r "$build/ext_paths.txt" ] || { echo "missing $build/ext_paths.txt (cmake --preset fuzz)"; exit 1; }
    mapfile -t paths <"$build/ext_paths.txt"
  fi
  for path in "${paths[@]}"; do
    name=$t
    [ "$path" = default ] || name=$t.$path
    work=$build/corpus/$t
    mkdir -p "$work"
    log=$build/$name.log
    echo "== $name: ${seconds}s"
    forced=()
    [ "$path" = default ] || forced=("OSTREL_SIMD_EXT_PATH=$path")
    if env "${forced[@]}" "$exe" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
         -artifact_prefix="$build/artifacts/$name-" "$work" "$root/fuzz/corpus/$t" >"$log" 2>&1; then
      result=ok
      reason=$(sed -n 's/^skipped: //p; s/^ostrel_simd_ext: \(OSTREL_SIMD_EXT_PATH=.*\)$/\1/p' "$log" | head -n 1)
      [ -z "$reason" ] || result="skipped: $reason"
    else
      result=FAILED; status=1
      tail -n 40 "$log"
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
    grep -h '^Done [0-9]* runs' "$log" || true
    if [[ $result == skipped:* ]]; then
      summary+=("$(printf '%-22s %s' "$name" "$result")")
    else
      summary+=("$(printf '%-22s %-6s %12s runs %9s/s  corpus %s' "$name" "$result" "${runs:-?}" "${rate:-?}" "$(ls "$work" | wc -l)")")
    fi
  done
done
echo "== fuzz summary (${seconds}s per target)"
printf '%s\n' "${summary[@]}"
exit $status
