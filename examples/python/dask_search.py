#!/usr/bin/env python3
"""Sharded exact and PQ search on a Dask `distributed` cluster with ostrel_simd.

The base set and its PQ codes are written once as .npy files; each shard is a task on a worker that
loads its slice of them (rows, global ids, code blocks) and stays in that worker's memory. For every
batch of queries, each shard is scored on the worker that holds it, exactly with l2sq_many / dot_many
and approximately with the 16-bit bulk scorer (bulk_scores) from per-query tables that the client
builds (partial_sums_table, quantize_tables); each shard returns its top k, and the client merges them.
A single-process run over the whole base, without Dask, must give the same ids and the same score
bits, since every score has the bits of one C call and ties are broken by the smaller id.

A worker lost mid-run (killed, out of memory, its machine gone) costs time, not the answer: the
scheduler loads its shards again from the files on another worker and runs its tasks again. Where a
shard cannot be rebuilt (it kept killing the workers that took it, or no worker is left) the program
names the shards and workers lost and exits with 1.

    dask_search.py                          # a LocalCluster of 2 worker processes on 127.0.0.1
    dask_search.py --scheduler tcp://HOST:8786 --data-dir /shared/dir   # a running cluster (its workers
                                            # need ostrel_simd, and --data-dir on storage they all see)

Exits with 1 if the distributed results differ from the single-process ones, if a recall is below
its floor, or if shards were lost for good.
"""

import argparse
import os
import sys
import tempfile
import time
from concurrent.futures import CancelledError

import numpy as np

import ostrel_simd


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--base", type=int, default=100_000, help="base vectors (default 100000)")
    p.add_argument("--queries", type=int, default=200, help="queries (default 200)")
    p.add_argument("--dim", type=int, default=64, help="dimension (default 64)")
    p.add_argument("--shards", type=int, default=8, help="shards of the base set (default 8)")
    p.add_argument("--batch", type=int, default=50, help="queries per batch (default 50)")
    p.add_argument("--k", type=int, default=10, help="neighbours per query (default 10)")
    p.add_argument("--subspaces", type=int, default=16, help="PQ subspaces, must divide --dim (default 16)")
    p.add_argument("--metric", choices=["l2", "dot"], default="l2")
    p.add_argument("--seed", type=int, default=42)
    p.add_argument("--scheduler", help="address of a running scheduler; default: a LocalCluster")
    p.add_argument("--workers", type=int, default=2, help="LocalCluster worker processes (default 2)")
    p.add_argument("--min-pq-recall", type=float, default=0.5, help="recall@k floor of the PQ path (default 0.5)")
    p.add_argument("--no-workers-timeout", type=float, default=60.0,
                   help="give up after this many seconds without any worker (default 60)")
    p.add_argument("--stall-timeout", type=float, default=600.0,
                   help="give up after this many seconds in which no task finished (default 600)")
    p.add_argument("--data-dir", help="where the base and codes files go, seen by every worker (default: a "
                   "temporary directory, for a LocalCluster)")
    a = p.parse_args(argv)
    if a.dim % a.subspaces or a.base < 256 or min(a.queries, a.shards, a.batch, a.k, a.workers) < 1 or a.k > a.base:
        p.error("need --subspaces dividing --dim, --base >= 256 (one codebook of 256 centroids), k <= base, "
                "and positive counts")
    return a


def generate(n, queries, dim, seed):
    """A Gaussian mixture (32 clusters) in 12 latent dimensions, mapped linearly to `dim`, plus a little
    noise; the queries are drawn from the same mixture."""
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((32, 12))
    lift = rng.standard_normal((12, dim)) / np.sqrt(12)

    def draw(count):
        latent = centres[rng.integers(0, 32, count)] + 0.5 * rng.standard_normal((count, 12))
        return (latent @ lift + 0.05 * rng.standard_normal((count, dim))).astype(np.float32)
    return draw(n), draw(queries)


def train_pq(base, subspaces, seed, iterations=6, sample=8192):
    """k-means per subspace (256 centroids); assignment by the library's l2sq_many. -> (M, 256, s) codebooks"""
    rng = np.random.default_rng(seed)
    s = base.shape[1] // subspaces
    train = base[rng.choice(len(base), min(sample, len(base)), replace=False)]
    books = np.empty((subspaces, 256, s), dtype=np.float32)
    for m in range(subspaces):
        x = np.ascontiguousarray(train[:, m * s:(m + 1) * s])
        c = x[rng.choice(len(x), 256, replace=False)].copy()
        for _ in range(iterations):
            nearest = ostrel_simd.l2sq_many(x, c).argmin(axis=1)
            for j in np.unique(nearest):
                c[j] = x[nearest == j].mean(axis=0)
        books[m] = c
    return books


def encode(rows, books):
    s = books.shape[2]
    codes = np.empty((len(rows), len(books)), dtype=np.uint8)
    for m, book in enumerate(books):
        codes[:, m] = ostrel_simd.l2sq_many(np.ascontiguousarray(rows[:, m * s:(m + 1) * s]), book).argmin(axis=1)
    return codes


def top_k(keys, ids, k):
    """Per row, the k smallest keys, ties broken by the smaller id: a total order, so merging shards
    gives the same k as one pass over everything."""
    out_ids = np.empty((len(keys), k), dtype=np.int64)
    out_pos = np.empty((len(keys), k), dtype=np.int64)
    k = min(k, keys.shape[1])
    for r, row in enumerate(keys):
        bound = np.partition(row, k - 1)[k - 1]
        cand = np.flatnonzero(row <= bound)  # every tie of the k-th key
        order = cand[np.lexsort((ids[r, cand] if ids.ndim == 2 else ids[cand], row[cand]))][:k]
        out_pos[r, :k] = order
        out_ids[r, :k] = ids[r, order] if ids.ndim == 2 else ids[order]
    return out_ids[:, :k], out_pos[:, :k]


def exact_shard(shard, queries, metric, k):
    """Top k of one shard: (global ids, scores); l2: smallest squared distance, dot: largest product."""
    scores = (ostrel_simd.l2sq_many if metric == "l2" else ostrel_simd.dot_many)(queries, shard["rows"])
    keys = scores if metric == "l2" else -scores
    ids, pos = top_k(keys, shard["ids"], k)
    return ids, np.take_along_axis(scores, pos, axis=1)


def pq_shard(shard, tables, metric, k):
    """Top k of one shard by bulk score (larger is better for both metrics: the l2 score is a reciprocal)."""
    n = len(shard["ids"])
    scores = np.stack([ostrel_simd.bulk_scores(shard["blocks"], q, delta, base, metric)[:n]
                       for q, delta, base in tables])
    ids, pos = top_k(-scores, shard["ids"], k)
    return ids, np.take_along_axis(scores, pos, axis=1)


def merge(parts, k, larger_is_better):
    ids = np.concatenate([p[0] for p in parts], axis=1)
    scores = np.concatenate([p[1] for p in parts], axis=1)
    top_ids, pos = top_k(-scores if larger_is_better else scores, ids, k)
    return top_ids, np.take_along_axis(scores, pos, axis=1)


def query_tables(books, queries, metric):
    """Per query: 16-bit tables, delta and base for the bulk scorer, built once on the client."""
    return [ostrel_simd.quantize_tables(ostrel_simd.partial_sums_table(books, q, metric)) for q in queries]


def shard_bounds(rows, count):
    """Contiguous [a, b) row ranges, none empty: at most `rows` shards, whatever `count` asks for."""
    bounds = np.linspace(0, rows, count + 1).astype(np.int64)
    return [(int(a), int(b)) for a, b in zip(bounds[:-1], bounds[1:]) if b > a]


def shard_of(rows, codes, a, b):
    return {"rows": np.ascontiguousarray(rows[a:b]), "ids": np.arange(a, b, dtype=np.int64),
            "blocks": ostrel_simd.transpose_codes(np.ascontiguousarray(codes[a:b]))}


def load_shard(base_path, codes_path, a, b):
    """A shard task: rows a..b-1 and their codes, read from the files (memory-mapped, so only the slice
    is read). The scheduler runs it again on another worker when the worker holding its result is lost."""
    return shard_of(np.load(base_path, mmap_mode="r"), np.load(codes_path, mmap_mode="r"), a, b)


def make_shards(base, codes, count):
    return [shard_of(base, codes, a, b) for a, b in shard_bounds(len(base), count)]


def search(shards, books, queries, a, submit, gather):
    """Every batch against every shard; submit/gather run the shard tasks (on a cluster or in-process)."""
    exact, pq = [], []
    for start in range(0, len(queries), a.batch):
        batch = queries[start:start + a.batch]
        tables = query_tables(books, batch, a.metric)
        exact.append(([submit(exact_shard, s, batch, a.metric, a.k) for s in shards]))
        pq.append(([submit(pq_shard, s, tables, a.metric, a.k) for s in shards]))
    exact = [merge(gather(parts), a.k, a.metric == "dot") for parts in exact]
    pq = [merge(gather(parts), a.k, True) for parts in pq]
    return tuple(np.concatenate([r[i] for r in exact]) for i in (0, 1)), \
        tuple(np.concatenate([r[i] for r in pq]) for i in (0, 1))


def recall(found, truth):
    return np.mean([len(set(f) & set(t)) / len(t) for f, t in zip(found, truth)])


def same(x, y):
    return x[0].shape == y[0].shape and np.array_equal(x[0], y[0]) and \
        np.array_equal(x[1].view(np.uint32), y[1].view(np.uint32))


def distributed_search(a, books, queries, base_path, codes_path, Client, LocalCluster, after_first_batch=None):
    """The search on the cluster: (exact, pq, seconds, workers, shards, lost workers), or None after
    naming the shards that could not be rebuilt and the workers lost. after_first_batch(client, shards)
    runs once the first batch's tasks are submitted (the tests kill a worker there)."""
    import dask
    from distributed import KilledWorker

    if a.scheduler:
        cluster, client = None, Client(a.scheduler)
    else:
        # No scheduler-side queuing of root tasks: with it (distributed 2022.12), a shard lost with its
        # worker can stay queued behind the tasks that wait for it, and the run stalls.
        with dask.config.set({"distributed.scheduler.worker-saturation": float("inf")}):
            cluster = LocalCluster(n_workers=a.workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                                   dashboard_address=None)
        client = Client(cluster)
    bounds = shard_bounds(a.base, a.shards)
    started = set(client.scheduler_info()["workers"])
    try:
        t0 = time.perf_counter()
        shards = [client.submit(load_shard, base_path, codes_path, lo, hi, key=f"shard-{i}-{lo}-{hi}")
                  for i, (lo, hi) in enumerate(bounds)]

        def gather(parts):
            nonlocal after_first_batch
            if after_first_batch is not None:
                after_first_batch(client, shards)
                after_first_batch = None
            wait_with_workers(client, parts, a)
            return client.gather(parts)

        try:
            dist_exact, dist_pq = search(shards, books, queries, a, client.submit, gather)
        except (KilledWorker, CancelledError, Stalled) as e:
            report_lost(client, shards, bounds, started, e)
            return None
        except OSError as e:  # a shard task could not read the files
            print(f"error: a shard task failed on a worker: {type(e).__name__}: {e}"
                  + ("; --data-dir must be on storage every worker reads" if a.scheduler else ""), file=sys.stderr)
            return None
        seconds = time.perf_counter() - t0
        now = set(client.scheduler_info()["workers"])
        return dist_exact, dist_pq, seconds, len(now), len(bounds), sorted(started - now)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()


class Stalled(Exception):
    pass


def wait_with_workers(client, futures, a):
    """Waits for the futures; raises Stalled once the cluster has had no worker for
    --no-workers-timeout seconds, or no task of theirs has finished for --stall-timeout seconds (the
    scheduler itself would wait for ever)."""
    from distributed import wait

    idle = stalled = 0.0
    done = 0
    while True:
        try:
            wait(futures, timeout=2.0)
            return
        except TimeoutError:
            now_done = sum(f.done() for f in futures)
            stalled = 0.0 if now_done > done else stalled + 2.0
            done = max(done, now_done)
            idle = 0.0 if client.scheduler_info()["workers"] else idle + 2.0
            if idle >= a.no_workers_timeout:
                raise Stalled(f"no worker for {a.no_workers_timeout:g} s") from None
            if stalled >= a.stall_timeout:
                raise Stalled(f"no task finished for {a.stall_timeout:g} s") from None


def report_lost(client, shards, bounds, started, error):
    """Names, on stderr, the task lost for good, the shards no worker holds any more and the workers
    that left."""
    try:
        now = set(client.scheduler_info()["workers"])
        held = client.who_has(shards)
    except Exception:  # the scheduler itself may be gone
        now, held = set(), {}
    names = {f.key: f"shard {i} (rows {lo}..{hi - 1})" for i, ((lo, hi), f) in enumerate(zip(bounds, shards))}
    task = getattr(error, "task", None)
    gone = [names[f.key] for f in shards if not held.get(f.key)]
    last = getattr(getattr(error, "last_worker", None), "address", None)
    lost = sorted((started - now) | ({last} if last else set()))
    what = names.get(task, f"task {task}" if task else "the running tasks")
    print(f"error: {what} lost for good: {type(error).__name__}: {error}", file=sys.stderr)
    print(f"error: shards held by no worker: {', '.join(gone) or 'none'}; workers lost: "
          f"{', '.join(lost) or 'none seen'}; {len(now)} left", file=sys.stderr)


def main(argv, after_first_batch=None):
    a = parse_args(argv)
    from dask.distributed import Client, LocalCluster

    t0 = time.perf_counter()
    base, queries = generate(a.base, a.queries, a.dim, a.seed)
    books = train_pq(base, a.subspaces, a.seed)
    codes = encode(base, books)
    print(f"{a.base} x {a.dim} base, {a.queries} queries, {a.metric}, PQ {a.subspaces} x 256; "
          f"ext path {ostrel_simd.path()}; data and PQ training {time.perf_counter() - t0:.1f} s")

    # The single-process reference: the whole base as one shard, no Dask.
    t0 = time.perf_counter()
    one = make_shards(base, codes, 1)
    local_exact, local_pq = search(one, books, queries, a, lambda f, *args: f(*args), lambda parts: parts)
    local_seconds = time.perf_counter() - t0

    with tempfile.TemporaryDirectory(dir=a.data_dir, prefix="dask_search_") as data:
        base_path, codes_path = os.path.join(data, "base.npy"), os.path.join(data, "codes.npy")
        np.save(base_path, base)
        np.save(codes_path, codes)
        run = distributed_search(a, books, queries, base_path, codes_path, Client, LocalCluster, after_first_batch)
    if run is None:
        return 1
    dist_exact, dist_pq, dist_seconds, workers, shard_count, lost = run

    ok = True
    for name, dist, local in [("exact", dist_exact, local_exact), ("pq bulk", dist_pq, local_pq)]:
        equal = same(dist, local)
        ok &= equal
        print(f"{name:8s} recall@{a.k} {recall(dist[0], local_exact[0]):.4f}   "
              f"{shard_count} shards on {workers} workers vs one process: ids and score bits "
              f"{'identical' if equal else 'DIFFER'}")
    pq_recall = recall(dist_pq[0], local_exact[0])
    if pq_recall < a.min_pq_recall:
        print(f"error: PQ recall {pq_recall:.4f} is below its floor {a.min_pq_recall}", file=sys.stderr)
        ok = False
    if lost:
        print(f"workers lost during the run: {', '.join(lost)}; their shards were loaded again elsewhere")
    print(f"single process {local_seconds:.2f} s, distributed (shard loading included) {dist_seconds:.2f} s")
    if not ok:
        print("error: the distributed search does not match the single-process run", file=sys.stderr)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
