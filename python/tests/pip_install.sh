#!/usr/bin/env bash
# The package as a user installs it: the libraries installed into a fresh prefix (cmake --install), then
# `pip install ./python --no-build-isolation` (offline) from a copy of the checkout into a fresh target
# directory, with that prefix's lib dir recorded; then the pytest suite against that install.
#   pip_install.sh WORK_DIR SOURCE_DIR PYTHON BUILD_DIR
set -euo pipefail
work=$1 source=$2 python=$3 build=$4
rm -rf "$work"
mkdir -p "$work/checkout/python"
cmake --install "$build" --prefix "$work/prefix" --component runtime >/dev/null
mkdir -p "$work/checkout/src/ext" "$work/checkout/src/index" "$work/checkout/cmake"
cp -r "$source/VERSION" "$source/include" "$work/checkout/"
cp "$source/cmake/order_flags.txt" "$work/checkout/cmake/"
cp "$source/src/ext/functions.def" "$work/checkout/src/ext/"
cp "$source/src/index/metric_names.h" "$work/checkout/src/index/"
cp -r "$source/python/setup.py" "$source/python/pyproject.toml" "$source/python/src" "$source/python/ostrel_simd" \
  "$work/checkout/python/"
libdir=$(dirname "$(find "$work/prefix" -name libostrel_simd_ext.so.0 | head -n 1)")
OSTREL_SIMD_LIBRARY_DIR=$libdir "$python" -m pip install --quiet --no-build-isolation --no-deps --no-index \
  --no-cache-dir --disable-pip-version-check --target "$work/site" "$work/checkout/python"
# The recorded lib dir, not the environment, must find the libraries; and no other copy of the package
# may shadow the install (the current directory comes first on sys.path).
unset OSTREL_SIMD_LIBRARY_DIR
export PYTHONPATH=$work/site PYTHONDONTWRITEBYTECODE=1
cd "$work"
"$python" - "$libdir" <<'PY'
import os, sys
import ostrel_simd
paths = ostrel_simd.library_paths()
want = os.path.realpath(sys.argv[1])
for name in ("core", "ext"):
    assert paths[name] and os.path.realpath(os.path.dirname(paths[name])) == want, (name, paths, want)
print("installed package loads", paths["core"], "and", paths["ext"])
PY
exec "$python" -m pytest -q -p no:cacheprovider "$source/python/tests"
