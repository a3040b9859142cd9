"""HNSWIndex, PQIndex and IVFPQIndex of f16 and bf16 vectors: every result equals the float32 index's over
the exactly widened vectors, bit for bit, across adds, thread counts, save / load (and pickling where the
class has it), and ostrel-search --dtype's rows; the file keeps 2 bytes per element; dtypes stay strict
and values finite."""

import pickle

import numpy as np
import pytest

import ostrel_simd
from test_indexes import clustered, ids_hash, keys_hash, run_program

DIM, K = 24, 10


@pytest.fixture(scope="module")
def data():
    base, _ = clustered(np.random.default_rng(11), 2000, DIM, 16, 3)
    return base, base[::40] + np.float32(0.05)


def bf16_of(x):
    """float32 to bf16 bit patterns, nearest even (finite values)."""
    bits = x.view(np.uint32).astype(np.uint64)
    return ((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16).astype(np.uint16)


def typed_rows(base, dtype):
    """The rows in the type, and their exact float32 values."""
    if dtype == "f16":
        rows = base.astype(np.float16)
        return rows, rows.astype(np.float32)
    rows = bf16_of(base)
    return rows, (rows.astype(np.uint32) << 16).view(np.float32)


# class: (constructor, whether it trains first, search keywords, whether it pickles)
CLASSES = {
    "hnsw": (lambda metric, **kw: ostrel_simd.HNSWIndex(DIM, metric, degree=8, ef_construction=40, batch=64, **kw),
             False, dict(ef=32), True),
    "pq": (lambda metric, **kw: ostrel_simd.PQIndex(DIM, 4, metric, sample=1000, iterations=3, **kw),
           True, dict(rerank=50), True),
    "ivf": (lambda metric, **kw: ostrel_simd.IVFPQIndex(DIM, 16, 4, metric, sample=1500, coarse_iterations=3,
                                                        pq_iterations=3, **kw), False, dict(probe=4, rerank=40), False),
}


def filled(kind, metric, rows, **kw):
    make, trains, _, _ = CLASSES[kind]
    index = make(metric, **kw)
    if trains:
        index.train(rows)
    if kind == "ivf":  # the IVF index builds over all its vectors at each add
        index.add(rows)
    else:
        index.add(rows[:1500])
        index.add(rows[1500:])
    return index


# (the IVF index scores l2 and dot only)
@pytest.mark.parametrize("kind,dtype,metric", [(kind, dtype, metric) for kind in sorted(CLASSES)
                                               for dtype, metric in [("f16", "l2"), ("bf16", "dot"), ("f16", "cosine")]
                                               if not (kind == "ivf" and metric == "cosine")])
def test_half_rows_equal_the_float_index_of_the_widened_rows(data, tmp_path, kind, dtype, metric):
    base, queries = data
    _, _, search, pickles = CLASSES[kind]
    rows, widened = typed_rows(base, dtype)
    expected = filled(kind, metric, widened, threads=1).search(queries, K, **search)
    typed = filled(kind, metric, rows, dtype=dtype, threads=4)
    typed.save(tmp_path / "t.index")
    loaded = (ostrel_simd.IVFPQIndex.load(tmp_path / "t.index", rows, threads=2) if kind == "ivf"
              else type(typed).load(tmp_path / "t.index", threads=2))
    copies = [typed, loaded] + ([pickle.loads(pickle.dumps(typed))] if pickles else [])
    for index in copies:
        assert (index.dtype, len(index)) == (dtype, 2000)
        assert all(a.tobytes() == b.tobytes() for a, b in zip(index.search(queries, K, **search), expected))


# The program's options for CLASSES' settings, and the search keyword its sweep row's value is.
PROGRAM = {
    "hnsw": (["--index", "hnsw", "--graph-degree", "8", "--ef-construction", "40", "--build-batch", "64", "--ef", "32"],
             "ef"),
    "ivf": (["--index", "ivf", "--lists", "16", "--subspaces", "4", "--train", "1500", "--iterations", "3", "--seed", "1",
             "--probe", "4", "--rerank", "40"], "probe"),
}


@pytest.mark.parametrize("kind,dtype", [("hnsw", "bf16"), ("ivf", "f16")])
def test_equals_the_programs_rows(data, tmp_path, kind, dtype):
    base, queries = data
    options, parameter = PROGRAM[kind]
    [row] = run_program(tmp_path, base, queries, "--dtype", dtype, "--threads", "3", *options)["sweep"]
    index = filled(kind, "l2", typed_rows(base, dtype)[0], dtype=dtype)  # the program rounds as numpy does
    distances, ids = index.search(queries, K, **CLASSES[kind][2])
    assert CLASSES[kind][2][parameter] == row["value"]
    assert (ids_hash(ids), keys_hash(distances, "l2")) == (row["ids_hash"], row["keys_hash"])


@pytest.mark.parametrize("kind", ["hnsw", "pq"])
def test_the_file_keeps_two_bytes_per_element(data, tmp_path, kind):
    base, _ = data
    rows, widened = typed_rows(base, "f16")
    filled(kind, "l2", rows, dtype="f16").save(tmp_path / "t.index")
    filled(kind, "l2", widened).save(tmp_path / "r.index")
    saved = (tmp_path / "r.index").stat().st_size - (tmp_path / "t.index").stat().st_size
    assert abs(saved - 2000 * DIM * 2) < 64  # the same graph or codes; sections are padded


@pytest.mark.parametrize("kind", sorted(CLASSES))
def test_dtypes_stay_strict_and_values_finite(data, kind):
    base, _ = data
    make, trains, _, _ = CLASSES[kind]
    rows, _ = typed_rows(base, "bf16")
    index = make("l2", dtype="bf16")
    bad = rows.copy()
    bad[7, 4] = 0x7FC0  # a bf16 NaN
    cases = [
        (lambda: (index.train if trains else index.add)(base), TypeError, "expected dtype"),
        (lambda: (index.train if trains else index.add)(rows.astype(np.float16)), TypeError, "expected dtype"),
        (lambda: (index.train if trains else index.add)(bad), ValueError, "x: row 7, column 4 is a NaN"),
        (lambda: make("l2", dtype="u8"), ValueError, "dtype: expected None, 'f32', 'f16' or 'bf16', got 'u8'"),
    ]
    for call, error, message in cases:
        with pytest.raises(error) as e:
            call()
        assert message in str(e.value)
    assert len(index) == 0  # a refused call changes nothing
