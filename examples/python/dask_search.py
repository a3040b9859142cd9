#!/usr/bin/env python3
"""Sharded exact and PQ search on a Dask `distributed` cluster with ostrel_simd.

The base set is split into shards that are scattered once to the workers and stay there. For every
batch of queries, each shard is scored on the worker that holds it, exactly with l2sq_many / dot_many
and approximately with the 16-bit bulk scorer (bulk_scores) from per-query tables that the client
builds (partial_sums_table, quantize_tables); each shard returns its top k, and the client merges them.
A single-process run over the whole base, without Dask, must give the same ids and the same score
bits, since every score has the bits of one C call and ties are broken by the smaller id.

    dask_search.py                          # a LocalCluster of 2 worker processes on 127.0.0.1
    dask_search.py --scheduler tcp://HOST:8786   # a running cluster (its workers need ostrel_simd)

Exits with 1 if the distributed results differ from the single-process ones, or if a recall is below
its floor.
"""

import argparse
import sys
import time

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


def make_shards(base, codes, count):
    bounds = np.linspace(0, len(base), count + 1).astype(np.int64)
    return [{"rows": base[a:b], "ids": np.arange(a, b, dtype=np.int64), "blocks": ostrel_simd.transpose_codes(codes[a:b])}
            for a, b in zip(bounds[:-1], bounds[1:]) if b > a]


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


def main(argv):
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

    if a.scheduler:
        cluster, client = None, Client(a.scheduler)
    else:
        cluster = LocalCluster(n_workers=a.workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                               dashboard_address=None)
        client = Client(cluster)
    try:
        t0 = time.perf_counter()
        shards = client.scatter(make_shards(base, codes, a.shards), broadcast=False)
        dist_exact, dist_pq = search(shards, books, queries, a, client.submit, client.gather)
        dist_seconds = time.perf_counter() - t0
        workers = len(client.scheduler_info()["workers"])
    finally:
        client.close()
        if cluster is not None:
            cluster.close()

    ok = True
    for name, dist, local in [("exact", dist_exact, local_exact), ("pq bulk", dist_pq, local_pq)]:
        equal = same(dist, local)
        ok &= equal
        print(f"{name:8s} recall@{a.k} {recall(dist[0], local_exact[0]):.4f}   "
              f"{a.shards} shards on {workers} workers vs one process: ids and score bits "
              f"{'identical' if equal else 'DIFFER'}")
    pq_recall = recall(dist_pq[0], local_exact[0])
    if pq_recall < a.min_pq_recall:
        print(f"error: PQ recall {pq_recall:.4f} is below its floor {a.min_pq_recall}", file=sys.stderr)
        ok = False
    print(f"single process {local_seconds:.2f} s, distributed (scatter included) {dist_seconds:.2f} s")
    if not ok:
        print("error: the distributed search does not match the single-process run", file=sys.stderr)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
