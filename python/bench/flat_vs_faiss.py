#!/usr/bin/env python3
"""FlatIndex.search beside faiss.IndexFlatL2.search (Debian python3-faiss) on the same data, in one
run: median queries/s of each at each thread count, their ratio, and whether the two agree on the ids.
Each thread count runs in a fresh process with OMP_WAIT_POLICY=PASSIVE and FAISS's OpenMP and BLAS
threads equal to ours (OpenBLAS reads its thread count at load). Default data: Fashion-MNIST as
bench/data/fashion_mnist writes it (60,000 x 784 base, 2,000 queries).

    /usr/bin/python3 python/bench/flat_vs_faiss.py [--base B.fvecs --query Q.fvecs] [--threads 1 4]
(with PYTHONPATH=build/release/python; unset OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE to let OpenBLAS
pick its kernel for this CPU; the kernel in use is printed)
"""

import argparse
import os
import statistics
import subprocess
import sys
import time


def read_fvecs(path, np):
    raw = np.fromfile(path, dtype="<i4")
    dim = int(raw[0])
    return raw.reshape(-1, dim + 1)[:, 1:].view("<f4").copy()


def openblas_core():
    """The OpenBLAS kernel the process loaded (FAISS's BLAS), or why it is unknown."""
    import ctypes
    with open("/proc/self/maps") as f:
        libs = sorted({line.split()[-1] for line in f if "openblas" in line.lower() and ".so" in line})
    for lib in libs:
        try:
            fn = ctypes.CDLL(lib).openblas_get_corename
            fn.restype = ctypes.c_char_p
            return f"{fn().decode()} ({lib})"
        except (OSError, AttributeError):
            continue
    return "no OpenBLAS loaded"


def one(a):
    import numpy as np
    import faiss
    import ostrel_simd
    base, queries = read_fvecs(a.base, np), read_fvecs(a.query, np)
    faiss.omp_set_num_threads(a.one)
    ours = ostrel_simd.FlatIndex(base.shape[1], "l2", threads=a.one)
    ours.add(base)
    peer = faiss.IndexFlatL2(base.shape[1])
    peer.add(base)

    def median_qps(search):
        times = []
        for _ in range(a.rounds):
            start = time.perf_counter()
            result = search()
            times.append(time.perf_counter() - start)
        return len(queries) / statistics.median(times), result

    ours_qps, (_, ids) = median_qps(lambda: ours.search(queries, a.k))
    faiss_qps, (_, faiss_ids) = median_qps(lambda: peer.search(queries, a.k))
    same = float((ids == faiss_ids).mean())
    print(f"{a.one:>7}  {ours_qps:>14.0f}  {faiss_qps:>14.0f}  {ours_qps / faiss_qps:>6.2f}  {same:>9.4f}  "
          f"{ostrel_simd.path()}, BLAS {openblas_core()}", flush=True)


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--base", default="/tmp/fm/fashion_base.fvecs")
    p.add_argument("--query", default="/tmp/fm/fashion_query.fvecs")
    p.add_argument("--threads", type=int, nargs="+", default=[1, 4])
    p.add_argument("--k", type=int, default=10)
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--one", type=int, help=argparse.SUPPRESS)  # one thread count, in this process
    a = p.parse_args(argv)
    if a.one:
        return one(a)
    print(f"{a.base} with {a.query}, k = {a.k}, median of {a.rounds} rounds")
    print("threads  FlatIndex q/s  IndexFlatL2 q/s   ratio  same ids   kernels")
    for t in a.threads:
        env = dict(os.environ, OMP_WAIT_POLICY="PASSIVE", OMP_NUM_THREADS=str(t), OPENBLAS_NUM_THREADS=str(t))
        subprocess.run([sys.executable, os.path.join(here, "flat_vs_faiss.py"), "--base", a.base, "--query", a.query,
                        "--k", str(a.k), "--rounds", str(a.rounds), "--one", str(t)], env=env, check=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
