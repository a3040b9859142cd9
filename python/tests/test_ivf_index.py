"""IVFPQIndex: every probe row of ostrel-search --index ivf (ids and exact key bits), from an index built
here and from the program's own saved file; the same at every thread count; refused arguments."""

import numpy as np
import pytest

import ostrel_simd
from test_indexes import clustered, ids_hash, keys_hash, run_program

DIM, LISTS, SUBSPACES, RERANK, K, TRAIN, ITERATIONS, SEED = 32, 16, 8, 40, 10, 1500, 4, 7
PROBES = [1, 3, 16]


@pytest.fixture(scope="module")
def data():
    base, _ = clustered(np.random.default_rng(9), 3000, DIM, 20, 4)
    return base, base[::50] + np.float32(0.1)


def build(base, metric, encoding, threads):
    index = ostrel_simd.IVFPQIndex(DIM, LISTS, SUBSPACES, metric, encoding=encoding, sample=max(TRAIN, 32 * LISTS),
                                   coarse_iterations=ITERATIONS, pq_iterations=ITERATIONS, seed=SEED, threads=threads)
    index.add(base)
    return index


@pytest.mark.parametrize("metric", ["l2", "dot"])
@pytest.mark.parametrize("encoding", ["raw", "residual"])
def test_equals_the_programs_sweep(data, tmp_path, metric, encoding):
    base, queries = data
    saved = tmp_path / "program.ivf"
    rows = run_program(tmp_path, base, queries, "--index", "ivf", "--metric", metric, "--encoding", encoding,
                       "--lists", str(LISTS), "--subspaces", str(SUBSPACES), "--probe", ",".join(map(str, PROBES)),
                       "--rerank", str(RERANK), "--train", str(TRAIN), "--iterations", str(ITERATIONS), "--seed",
                       str(SEED), "--threads", "2", "--save-index", str(saved))["sweep"]
    assert [r["value"] for r in rows] == PROBES
    for index in (build(base, metric, encoding, threads=3), ostrel_simd.IVFPQIndex.load(saved, base, threads=1)):
        for row in rows:
            distances, ids = index.search(queries, K, probe=row["value"], rerank=RERANK)
            assert (ids_hash(ids), keys_hash(distances, metric)) == (row["ids_hash"], row["keys_hash"]), row["value"]


def test_threads_save_load_and_refusals(data, tmp_path):
    base, queries = data
    index = build(base, "dot", "residual", threads=1)
    first = index.search(queries, K, probe=4)
    index.threads = 5
    assert all(a.tobytes() == b.tobytes() for a, b in zip(index.search(queries, K, probe=4), first))
    index.save(tmp_path / "i.ivf")
    loaded = ostrel_simd.IVFPQIndex.load(tmp_path / "i.ivf", base)
    assert (loaded.lists, loaded.ntotal, loaded.metric) == (LISTS, 3000, "dot")
    assert all(a.tobytes() == b.tobytes() for a, b in zip(loaded.search(queries, K, probe=4), first))
    cases = [
        (lambda: ostrel_simd.IVFPQIndex(DIM, LISTS, SUBSPACES, "cosine"), ValueError, "normalize the vectors"),
        (lambda: ostrel_simd.IVFPQIndex(DIM, LISTS, 5), ValueError, "subspaces 5 does not divide dim 32"),
        (lambda: ostrel_simd.IVFPQIndex(DIM, LISTS, SUBSPACES, encoding="pq"), ValueError, "encoding: expected"),
        (lambda: ostrel_simd.IVFPQIndex(DIM, LISTS, SUBSPACES).add(base[:255]), ValueError, "at least 256 vectors"),
        (lambda: ostrel_simd.IVFPQIndex(DIM, LISTS, SUBSPACES).search(queries, K), ValueError, "the index is empty"),
        (lambda: index.search(queries, K, probe=LISTS + 1), ValueError, "probe must be 1 to lists (16), got 17"),
        (lambda: index.search(queries, K, rerank=K - 1), ValueError, "rerank 9 is below k 10"),
        (lambda: ostrel_simd.IVFPQIndex.load(tmp_path / "i.ivf", base[:2000]), OSError, "built over 3000 vectors"),
    ]
    for call, error, message in cases:
        with pytest.raises(error) as e:
            call()
        assert message in str(e.value)
