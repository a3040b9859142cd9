#!/usr/bin/env python3
"""What the Python binding adds to a C call: median ns per call of ostrel_simd.dot / dot_many against
the same C calls timed in C (c_timing.c, built by CMake next to the module), in one run.

    PYTHONPATH=build/release/python /usr/bin/python3 python/bench/overhead.py [--quick]
"""

import argparse
import ctypes
import os
import statistics
import sys
import time

import numpy as np

import ostrel_simd


def median_ns(fn, calls, rounds):
    times = []
    for _ in range(rounds):
        start = time.perf_counter_ns()
        for _ in range(calls):
            fn()
        times.append((time.perf_counter_ns() - start) / calls)
    return statistics.median(times)


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--timing-library", default=os.path.join(os.path.dirname(ostrel_simd.__file__), os.pardir, "bench",
                                                            "libostrel_simd_python_c_timing.so"))
    p.add_argument("--quick", action="store_true", help="dot_many on 100 x 10,000 x 128 instead of 1,000 x 100,000")
    p.add_argument("--rounds", type=int, default=7)
    a = p.parse_args(argv)
    c = ctypes.CDLL(os.path.abspath(a.timing_library))
    f32p = ctypes.POINTER(ctypes.c_float)
    c.c_timing_dot_ns.restype = ctypes.c_double
    c.c_timing_dot_ns.argtypes = [f32p, f32p, ctypes.c_int32, ctypes.c_int64]
    c.c_timing_dot_many_ns.restype = ctypes.c_double
    c.c_timing_dot_many_ns.argtypes = [f32p, ctypes.c_int64, f32p, ctypes.c_int64, ctypes.c_int32, f32p]
    ptr = lambda x: x.ctypes.data_as(f32p)  # noqa: E731
    rng = np.random.default_rng(1)
    print(f"ext path {ostrel_simd.path()}; median of {a.rounds} interleaved rounds, ns per call")
    print(f"{'call':40s} {'C':>14s} {'Python':>14s} {'overhead':>12s} {'ratio':>7s}")

    def row(name, c_ns, py_ns):
        print(f"{name:40s} {c_ns:14.1f} {py_ns:14.1f} {py_ns - c_ns:12.1f} {py_ns / c_ns:7.3f}")

    def interleaved(c_round, *py_rounds):
        """Rounds of each measurement taken in turn, so that load on the machine hits all alike."""
        samples = [[] for _ in range(1 + len(py_rounds))]
        for _ in range(a.rounds):
            for i, fn in enumerate((c_round,) + py_rounds):
                samples[i].append(fn())
        return [statistics.median(x) for x in samples]

    for n in (128, 4096):  # 4096: long enough that the binding releases the GIL
        x, y = rng.standard_normal((2, n)).astype(np.float32)
        calls = 200_000 if n == 128 else 20_000
        c_ns, py_ns = interleaved(lambda: c.c_timing_dot_ns(ptr(x), ptr(y), n, calls),
                                  lambda: median_ns(lambda: ostrel_simd.dot(x, y), calls, 1))
        row(f"dot, length {n}", c_ns, py_ns)

    nq, nr, d = (100, 10_000, 128) if a.quick else (1_000, 100_000, 128)
    queries = rng.standard_normal((nq, d)).astype(np.float32)
    rows = rng.standard_normal((nr, d)).astype(np.float32)
    out = np.ones((nq, nr), dtype=np.float32)  # written once, so the C rounds pay no page faults
    reused = np.ones_like(out)
    got = None

    def fresh():
        nonlocal got
        got = None  # free the previous output first, as a loop that keeps one result would
        start = time.perf_counter_ns()
        got = ostrel_simd.dot_many(queries, rows)
        return time.perf_counter_ns() - start

    c_ns, py_ns, py_out_ns = interleaved(
        lambda: c.c_timing_dot_many_ns(ptr(queries), nq, ptr(rows), nr, d, ptr(out)), fresh,
        lambda: median_ns(lambda: ostrel_simd.dot_many(queries, rows, out=reused), 1, 1))
    assert np.array_equal(got.view(np.uint32), out.view(np.uint32))
    assert np.array_equal(reused.view(np.uint32), out.view(np.uint32))
    row(f"dot_many, {nq:,} x {nr:,} x {d}", c_ns, py_ns)
    row("  the same with out= (a reused output)", c_ns, py_out_ns)
    print(f"(a fresh output is {nq * nr * 4 / 2**20:.0f} MiB: its first-touch page faults are the first row's overhead)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
