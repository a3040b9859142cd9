#!/usr/bin/env bash
# The package as a user installs it, from a copy of the sdist's files (so nothing is written into the
# checkout): build a wheel, install it into a fresh virtual environment with --system-site-packages (its
# NumPy from Debian) and into a fresh --target directory with --no-deps, then import and search from
# another directory, with no variable pointing at the libraries.
#   wheel_install.sh reuse|sdist WORK_DIR SOURCE_DIR PYTHON [BUILD_DIR]
# reuse: the wheel from the configured build tree BUILD_DIR (seconds), then the pytest suite against the
#        virtual environment's install;
# sdist: `python3 -m build --no-isolation`: an sdist, and a wheel built from it outside the checkout by a
#        fresh CMake configure and build.
set -euo pipefail
mode=$1 work=$2 source=$3 python=$4 build=${5:-}
rm -rf "$work"
mkdir -p "$work/checkout/python" "$work/checkout/docs" "$work/checkout/tests/audit" "$work/elsewhere"
for f in CMakeLists.txt VERSION pyproject.toml setup.py MANIFEST.in README.md cmake include src; do
  cp -r "$source/$f" "$work/checkout/"
done
cp "$source/docs/python.md" "$work/checkout/docs/"
cp "$source/tests/audit/ext_exported_symbols.txt" "$work/checkout/tests/audit/"
cp -r "$source/python/CMakeLists.txt" "$source/python/src" "$source/python/ostrel_simd" "$work/checkout/python/"
export PYTHONDONTWRITEBYTECODE=1 PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_CACHE_DIR=1
unset PYTHONPATH
cd "$work/checkout"
if [ "$mode" = reuse ]; then
  OSTREL_SIMD_CMAKE_BUILD_DIR=$build "$python" -m build --wheel --no-isolation --outdir "$work/dist" >"$work/build.log" 2>&1 ||
    { cat "$work/build.log"; exit 1; }
else
  OSTREL_SIMD_BUILD_JOBS=${OSTREL_SIMD_BUILD_JOBS:-4} "$python" -m build --no-isolation --outdir "$work/dist" \
    >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
  ls "$work"/dist/ostrel_simd-*.tar.gz >/dev/null
fi
wheel=$(ls "$work"/dist/ostrel_simd-*.whl)

"$python" -m venv --system-site-packages --without-pip "$work/venv"
"$work/venv/bin/python" -m pip install --quiet "$wheel"
"$python" -m pip install --quiet --no-deps --target "$work/target" "$wheel"

check='
import os, sys
import numpy as np
import ostrel_simd
where = os.path.dirname(ostrel_simd.__file__)
assert where.startswith(sys.argv[1]), (where, sys.argv[1])
paths = ostrel_simd.library_paths()
for name in ("core", "ext"):  # the copies inside the installed package
    assert os.path.dirname(paths[name]) == where, (name, paths)
x = np.random.default_rng(0).standard_normal((500, 16), dtype=np.float32)
index = ostrel_simd.FlatIndex(16, "l2")
index.add(x)
distances, ids = index.search(x[:5], 3)
assert (ids[:, 0] == np.arange(5)).all() and (distances[:, 0] == 0).all()
print("ostrel_simd", ostrel_simd.__version__, "from", where, "path", ostrel_simd.path())
'
cd "$work/elsewhere"
"$work/venv/bin/python" -c "$check" "$work/venv"
PYTHONPATH=$work/target "$python" -c "$check" "$work/target"
if [ "$mode" = reuse ]; then
  exec "$work/venv/bin/python" -m pytest -q -p no:cacheprovider "$source/python/tests"
fi
