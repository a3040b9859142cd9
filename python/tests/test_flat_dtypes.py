"""FlatIndex(dtype=...): each element type's results equal a brute force through the module's score
functions on the same typed arrays and a stable sort by (key, id); save / load keeps them; the type
checks name the dtype they expect."""

import numpy as np
import pytest

import ostrel_simd

DIM, N, NQ, K = 13, 200, 7, 10
RNG = np.random.default_rng(7)


def bf16(x):
    return (x.astype(np.float32).view(np.uint32) >> 16).astype(np.uint16)


# dtype, metric, rows, queries, brute-force scores (nq, n), larger_is_nearer
def cases():
    f = RNG.standard_normal((N, DIM)).astype(np.float32)
    qf = RNG.standard_normal((NQ, DIM)).astype(np.float32)
    u = RNG.integers(0, 4, (N, DIM)).astype(np.uint8)  # small values: many ties
    qu = RNG.integers(0, 4, (NQ, DIM)).astype(np.uint8)
    i = RNG.integers(-3, 4, (N, DIM)).astype(np.int8)
    qi = RNG.integers(-3, 4, (NQ, DIM)).astype(np.int8)
    bits = np.packbits(RNG.integers(0, 2, (N, DIM)).astype(bool), axis=-1)
    qbits = np.packbits(RNG.integers(0, 2, (NQ, DIM)).astype(bool), axis=-1)
    h = f.astype(np.float16)
    b = bf16(f)
    return [
        ("f16", "l2", h, qf, lambda: ostrel_simd.l2sq_many(qf, h), False),
        ("f16", "dot", h, qf, lambda: ostrel_simd.dot_many(qf, h), True),
        ("bf16", "l2", b, qf, lambda: ostrel_simd.l2sq_many(qf, b, dtype="bf16"), False),
        ("bf16", "dot", b, qf, lambda: ostrel_simd.dot_many(qf, b, dtype="bf16"), True),
        ("u8", "l2", u, qu, lambda: ostrel_simd.l2sq_many(qu, u), False),
        ("u8", "dot", u, qu, lambda: ostrel_simd.dot_many(qu, u), True),
        ("i8", "l2", i, qi, lambda: ostrel_simd.l2sq_many(qi, i), False),
        ("i8", "dot", i, qi, lambda: ostrel_simd.dot_many(qi, i), True),
        ("b1", "hamming", bits, qbits, lambda: ostrel_simd.hamming_many(qbits, bits, DIM), False),
    ]


CASES = cases()
IDS = [f"{c[0]}-{c[1]}" for c in CASES]


def brute(scores, larger, k):
    keys = -scores.astype(np.float64) if larger else scores.astype(np.float64)
    order = np.stack([np.lexsort((np.arange(len(row)), row))[:k] for row in keys])
    return np.take_along_axis(scores, order, axis=1), order


def built(dtype, metric, rows, threads=None):
    index = ostrel_simd.FlatIndex(DIM, metric, dtype=dtype, threads=threads)
    index.add(rows[:N // 2])
    index.add(rows[N // 2:])
    return index


@pytest.mark.parametrize("dtype,metric,rows,queries,scores,larger", CASES, ids=IDS)
def test_equals_brute_force_on_every_thread_count(dtype, metric, rows, queries, scores, larger):
    want_d, want_i = brute(scores(), larger, K)
    for threads in (1, 3):
        index = built(dtype, metric, rows, threads)
        assert (index.dtype, index.metric, index.ntotal, index.dim) == (dtype, metric, N, DIM)
        d, i = index.search(queries, K)
        assert d.dtype == want_d.dtype and np.array_equal(i, want_i) and np.array_equal(d, want_d)


@pytest.mark.parametrize("dtype,metric,rows,queries,scores,larger", CASES, ids=IDS)
def test_save_load_and_missing_ranks(tmp_path, dtype, metric, rows, queries, scores, larger):
    index = built(dtype, metric, rows)
    path = tmp_path / "flat.ostrel"
    index.save(path)
    loaded = ostrel_simd.FlatIndex.load(path)
    assert (loaded.dtype, loaded.metric, loaded.ntotal) == (dtype, metric, N)
    for a, b in zip(index.search(queries, K), loaded.search(queries, K)):
        assert np.array_equal(a, b)
    d, i = loaded.search(queries, N + 2)  # two ranks past ntotal: id -1 and the value that ranks last
    assert (i[:, N:] == -1).all()
    if d.dtype.kind == "f":
        assert np.isnan(d[:, N:]).all()
    else:
        info = np.iinfo(d.dtype)
        assert (d[:, N:] == (info.min if larger else info.max)).all()
    empty = ostrel_simd.FlatIndex(DIM, metric, dtype=dtype)
    assert (empty.search(queries, 2)[1] == -1).all()


def test_u8_cosine_is_float64_with_nan_for_zero_vectors():
    rows = RNG.integers(0, 5, (30, DIM)).astype(np.uint8)
    rows[3] = 0
    index = ostrel_simd.FlatIndex(DIM, "cosine", dtype="u8")
    index.add(rows)
    d, i = index.search(rows[:4], 30)
    assert d.dtype == np.float64 and i[3, 0] == 0 and np.isnan(d[3]).all()
    assert i[0, -1] == 3 and np.isnan(d[0, -1]) and d[0, 0] == pytest.approx(1.0)


def test_u8_finds_the_float32_index_ids_on_integer_values():
    rows = RNG.integers(0, 256, (N, DIM)).astype(np.uint8)
    queries = RNG.integers(0, 256, (NQ, DIM)).astype(np.uint8)
    for metric in ("l2", "dot"):
        typed = ostrel_simd.FlatIndex(DIM, metric, dtype="u8")
        typed.add(rows)
        plain = ostrel_simd.FlatIndex(DIM, metric)
        plain.add(rows.astype(np.float32))
        d, i = typed.search(queries, K)
        pd, pi = plain.search(queries.astype(np.float32), K)
        assert np.array_equal(i, pi) and np.array_equal(d.astype(np.float32), pd)


@pytest.mark.parametrize("dtype,metric,rows,queries,bad,expected", [
    ("f16", "l2", np.zeros((2, DIM), np.float32), None, "x", "float16"),
    ("bf16", "l2", np.zeros((2, DIM), np.float16), None, "x", "uint16"),
    ("u8", "l2", np.zeros((2, DIM), np.int8), None, "x", "uint8"),
    ("i8", "dot", np.zeros((2, DIM), np.uint8), None, "x", "int8"),
    ("b1", "hamming", np.zeros((2, DIM), np.int8), None, "x", "uint8"),
    ("u8", "l2", np.zeros((2, DIM), np.uint8), np.zeros((1, DIM), np.float32), "q", "uint8"),
    ("f16", "l2", np.zeros((2, DIM), np.float16), np.zeros((1, DIM), np.float16), "q", "float32"),
])
def test_type_errors_name_the_expected_dtype(dtype, metric, rows, queries, bad, expected):
    index = ostrel_simd.FlatIndex(DIM, metric, dtype=dtype)
    with pytest.raises(TypeError, match=rf"^{bad}: expected dtype {expected}"):
        if queries is None:
            index.add(rows)
        else:
            index.add(rows if dtype != "b1" else rows)
            index.search(queries, 1)


def test_b1_shape_hamming_pairing_and_bad_dtype_names():
    with pytest.raises(ValueError, match="metric='hamming'"):
        ostrel_simd.FlatIndex(DIM, "l2", dtype="b1")
    with pytest.raises(ValueError, match="needs dtype='b1'"):
        ostrel_simd.FlatIndex(DIM, "hamming")
    with pytest.raises(ValueError, match="dtype: expected"):
        ostrel_simd.FlatIndex(DIM, dtype="f64")
    index = ostrel_simd.FlatIndex(DIM, "hamming", dtype="b1")
    with pytest.raises(ValueError, match=r"x: expected shape \(n, 2\)"):
        index.add(np.zeros((1, 3), np.uint8))
    with pytest.raises(ValueError, match="finite"):
        ostrel_simd.FlatIndex(DIM, dtype="f16").add(np.full((1, DIM), np.inf, np.float16))
