"""HNSWIndex: every ef row of ostrel-search --index hnsw (ids and exact key bits), from a graph built here
and from the program's own saved file; the same at every thread count, after save / load and pickling;
f16 and bf16 rows give the float32 index's graph and results over the widened rows."""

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


def bf16_of(x):
    """Round float32 to bf16 bit patterns, nearest even (finite values)."""
    bits = x.view(np.uint32).astype(np.uint64)
    return ((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16).astype(np.uint16)


@pytest.mark.parametrize("dtype,metric", [("f16", "l2"), ("bf16", "cosine")])
def test_half_rows_equal_the_float_index_of_the_widened_rows(data, tmp_path, dtype, metric):
    base, queries = data
    rows = base.astype(np.float16) if dtype == "f16" else bf16_of(base)
    widened = rows.astype(np.float32) if dtype == "f16" else (rows.astype(np.uint32) << 16).view(np.float32)
    typed = ostrel_simd.HNSWIndex(DIM, metric, dtype=dtype, threads=4, **SETTINGS)
    typed.add(rows[:1500])
    typed.add(rows[1500:])
    reference = ostrel_simd.HNSWIndex(DIM, metric, threads=1, **SETTINGS)
    reference.add(widened)
    expected = reference.search(queries, K, ef=32)
    typed.save(tmp_path / "t.hnsw")
    for index in (typed, ostrel_simd.HNSWIndex.load(tmp_path / "t.hnsw"), pickle.loads(pickle.dumps(typed))):
        assert (index.dtype, len(index)) == (dtype, 2000)
        assert all(a.tobytes() == b.tobytes() for a, b in zip(index.search(queries, K, ef=32), expected))
    reference.save(tmp_path / "r.hnsw")  # the same graph; 2 bytes less per element (up to section padding)
    saved = (tmp_path / "r.hnsw").stat().st_size - (tmp_path / "t.hnsw").stat().st_size
    assert abs(saved - 2000 * DIM * 2) < 64
    bad = rows[:3].copy()
    bad[1, 4] = np.float16("inf") if dtype == "f16" else 0x7F80
    cases = [
        (lambda: typed.add(base), TypeError, "expected dtype"),
        (lambda: typed.add(bad), ValueError, "x: row 1, column 4 is an infinity"),
        (lambda: ostrel_simd.HNSWIndex(DIM, dtype="u8"), ValueError,
         "dtype: expected None, 'f32', 'f16' or 'bf16', got 'u8'"),
    ]
    for call, error, message in cases:
        with pytest.raises(error) as e:
            call()
        assert message in str(e.value)
    assert len(typed) == 2000  # a refused add changes nothing
