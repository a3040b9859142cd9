"""HNSWIndex: every ef row of ostrel-search --index hnsw (ids and exact key bits), from a graph built here
and from the program's own saved file; the same at every thread count, after save / load and pickling."""

import pickle

import numpy as np
import pytest

import ostrel_simd
from test_indexes import ids_hash, keys_hash, run_program

DIM, K, EFS = 24, 10, [10, 32]
SETTINGS = dict(degree=8, ef_construction=40, batch=64, seed=5)


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(11)
    base = rng.standard_normal((2000, DIM)).astype(np.float32)
    return base, base[::40] + np.float32(0.05)


@pytest.mark.parametrize("metric", ["l2", "dot", "cosine"])
def test_equals_the_programs_rows(data, tmp_path, metric):
    base, queries = data
    saved = tmp_path / "program.hnsw"
    sweep = run_program(tmp_path, base, queries, "--index", "hnsw", "--metric", metric, "--graph-degree",
                        str(SETTINGS["degree"]), "--ef-construction", str(SETTINGS["ef_construction"]),
                        "--build-batch", str(SETTINGS["batch"]), "--seed", str(SETTINGS["seed"]), "--ef",
                        ",".join(map(str, EFS)), "--threads", "2", "--save-index", str(saved))["sweep"]
    rows = {r["value"]: (r["ids_hash"], r["keys_hash"]) for r in sweep}
    assert sorted(rows) == EFS
    built = ostrel_simd.HNSWIndex(DIM, metric, threads=3, **SETTINGS)
    built.add(base)
    for index in (built, ostrel_simd.HNSWIndex.load(saved, threads=1)):
        for ef in EFS:
            distances, ids = index.search(queries, K, ef=ef)
            assert (ids_hash(ids), keys_hash(distances, metric)) == rows[ef], ef


def test_threads_files_and_refusals(data, tmp_path):
    base, queries = data
    index = ostrel_simd.HNSWIndex(DIM, "l2", threads=1, **SETTINGS)
    index.add(base)
    first = index.search(queries, K, ef=20)
    index.threads = 6
    index.save(tmp_path / "g.hnsw")
    for copy in (index, ostrel_simd.HNSWIndex.load(tmp_path / "g.hnsw"), pickle.loads(pickle.dumps(index))):
        assert all(a.tobytes() == b.tobytes() for a, b in zip(copy.search(queries, K, ef=20), first))
    cases = [
        (lambda: ostrel_simd.HNSWIndex(DIM, degree=1), ValueError, "degree must be 2 to 512, got 1"),
        (lambda: index.search(queries, K, ef=K - 1), ValueError, "ef 9 is below k 10"),
        (lambda: ostrel_simd.HNSWIndex(DIM).save(tmp_path / "e.hnsw"), ValueError, "the index is empty"),
        (lambda: ostrel_simd.FlatIndex.load(tmp_path / "g.hnsw"), OSError, "not a flat index"),
    ]
    for call, error, message in cases:
        with pytest.raises(error) as e:
            call()
        assert message in str(e.value)

