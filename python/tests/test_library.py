"""The libraries the module opened and the path the ext library chose."""

import os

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
    asked = os.environ.get("OSTREL_SIMD_EXT_PATH")
    # The best path the CPU runs, lowered by OSTREL_SIMD_EXT_PATH when the CPU runs the one asked for.
    assert ostrel_simd.path() == (asked if asked in runnable else runnable[-1])
