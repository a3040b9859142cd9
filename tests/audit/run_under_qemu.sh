#!/usr/bin/env bash
# Runs a test binary on an emulated CPU without AVX-512: run_under_qemu.sh CPU_MODEL BINARY [ARGS...]
# Exits 77 (reported as skipped) where qemu-x86_64 is not installed.
set -u
cpu=$1; shift
if ! command -v qemu-x86_64 >/dev/null 2>&1; then
  echo "qemu-x86_64 not found (Debian package qemu-user): skipped"
  exit 77
fi
exec qemu-x86_64 -cpu "$cpu" "$@"
