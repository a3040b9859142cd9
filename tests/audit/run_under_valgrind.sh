#!/usr/bin/env bash
# Runs a test binary under Valgrind memcheck: any invalid read or write, use of uninitialised values or
# definite leak fails it. Valgrind's emulated CPU reports no AVX-512 (it cannot decode it), so the
# library's check answers false there and the tests' 512-bit cases skip themselves; what runs is the
# load, the constructor's early return and the 64/128/256-bit kernels.
# Usage: run_under_valgrind.sh BINARY [ARGS...]; exits 77 (reported as skipped) without valgrind.
set -u
if ! command -v valgrind >/dev/null 2>&1; then
  echo "valgrind not found (Debian package valgrind): skipped"
  exit 77
fi
exec valgrind --tool=memcheck --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite \
  --track-origins=yes --quiet "$@"
