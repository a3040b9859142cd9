"""The libraries the module opened and the path the ext library chose."""

import multiprocessing
import os
import pickle
import subprocess
import sys

import numpy as np

import ostrel_simd


def cpu_flags():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("flags"):
                return set(line.split(":", 1)[1].split())
    return set()


def test_libraries_and_path():
    paths = ostrel_simd.library_paths()
    assert os.path.exists(paths["core"]) and os.path.exists(paths["ext"]) and paths["ext_error"] is None
    assert isinstance(ostrel_simd.avx512(), bool)
    flags = cpu_flags()
    runnable = ["scalar"] + (["avx2"] if {"avx2", "fma"} <= flags else []) + (["avx512"] if ostrel_simd.avx512() else [])
    if ostrel_simd.avx512() and {"avx512_vnni", "avx512_vpopcntdq"} <= flags:
        runnable.append("avx512vnni")
    asked = os.environ.get("OSTREL_SIMD_EXT_PATH")
    # The best path the CPU runs, lowered by OSTREL_SIMD_EXT_PATH when the CPU runs the one asked for.
    assert ostrel_simd.path() == (asked if asked in runnable else runnable[-1])


def test_functions_pickle_by_reference():
    """Every module function pickles as its name, so process pools and task queues can send it."""
    for name in ostrel_simd.__all__:
        f = getattr(ostrel_simd, name)
        assert pickle.loads(pickle.dumps(f)) is f, name
    rows = np.random.default_rng(3).standard_normal((5, 40)).astype(np.float32)
    pairs = [(rows[i], rows[i + 1]) for i in range(4)]
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        got = pool.starmap(ostrel_simd.dot, pairs)
    assert got == [ostrel_simd.dot(a, b) for a, b in pairs]


def test_unused_path_request_is_said_once():
    """A value of OSTREL_SIMD_EXT_PATH the library does not use is named on stderr, once per process."""
    env = dict(os.environ, OSTREL_SIMD_EXT_PATH="AVX2")
    run = subprocess.run([sys.executable, "-c", "import ostrel_simd; print(ostrel_simd.path())"], env=env,
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    note = "ostrel_simd_ext: OSTREL_SIMD_EXT_PATH='AVX2' is not one of scalar, avx2, avx512, avx512vnni; using "
    assert run.stderr.count(note) == 1, run.stderr
    assert run.stderr.strip().endswith(run.stdout.strip())  # the path named is the one in use
