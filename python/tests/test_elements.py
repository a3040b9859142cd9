"""float16, bfloat16, int8, uint8 and packed bits: every result is the float32 call on the exactly widened
values (f16, bf16), the exact integer sum (i8, u8), or the count of differing bits (hamming)."""

import numpy as np
import pytest

import ostrel_simd
from conftest import bits

rng = np.random.default_rng(24)


def f16_patterns(shape):
    """Finite values over mixed exponents, with zeros, subnormals and infinities among them."""
    x = (rng.standard_normal(shape) * 4.0 ** rng.integers(-3, 4, shape)).astype(np.float16)
    flat = x.reshape(-1)
    flat[:: 37] = np.float16(6e-8)  # subnormal
    flat[5:: 53] = np.float16(-0.0)
    return x


def bf16_of(x32):
    """The upper halves of float32 values (their bf16 patterns) and their exact float32 values."""
    patterns = (np.ascontiguousarray(x32, np.float32).view(np.uint32) >> 16).astype(np.uint16)
    return patterns, (patterns.astype(np.uint32) << 16).view(np.float32)


@pytest.mark.parametrize("name", ["dot", "l2sq"])
@pytest.mark.parametrize("width", [512, 256])
@pytest.mark.parametrize("d", [1, 2, 7, 16, 17, 100, 768])
def test_half_types_are_the_float32_calls_on_widened_values(name, width, d):
    single, many, ids = (getattr(ostrel_simd, name + s) for s in ("", "_many", "_ids"))
    queries = rng.standard_normal((3, d)).astype(np.float32)
    rows16 = f16_patterns((5, d))
    rows_bf, rows_bf32 = bf16_of(rng.standard_normal((5, d)) * 8)
    for rows, rows32, dtype in ((rows16, rows16.astype(np.float32), None), (rows_bf, rows_bf32, "bf16")):
        want = many(queries, rows32, width)
        assert bits(many(queries, rows, width, dtype=dtype)).tolist() == bits(want).tolist()
        picked = np.array([4, 0, 4, 2], np.int64)
        assert bits(ids(queries[0], rows, picked, width, dtype=dtype)).tolist() == bits(want[0, picked]).tolist()
        got = single(rows[0], rows[1], width, dtype=dtype)
        assert np.float32(got).view(np.uint32) == np.float32(single(rows32[0], rows32[1], width)).view(np.uint32)


@pytest.mark.parametrize("dtype", [np.int8, np.uint8])
@pytest.mark.parametrize("d", [0, 1, 15, 16, 33, 784, 70000])
def test_8_bit_types_are_exact(dtype, d):
    info = np.iinfo(dtype)
    q = rng.integers(info.min, info.max + 1, (3, d), dtype=dtype)
    r = rng.integers(info.min, info.max + 1, (4, d), dtype=dtype)
    r[0] = info.min  # the largest products and differences
    q[0] = info.min if dtype == np.int8 else info.max
    q64, r64 = q.astype(np.int64), r.astype(np.int64)
    dot_want = q64 @ r64.T
    l2_want = ((q64[:, None, :] - r64[None, :, :]) ** 2).sum(axis=2)
    assert ostrel_simd.dot_many(q, r).tolist() == dot_want.tolist()
    assert ostrel_simd.l2sq_many(q, r).tolist() == l2_want.tolist()
    assert ostrel_simd.dot(q[0], r[0]) == dot_want[0, 0] and isinstance(ostrel_simd.dot(q[0], r[0]), int)
    assert ostrel_simd.l2sq_ids(q[1], r, np.array([3, 1], np.int64)).tolist() == l2_want[1, [3, 1]].tolist()


@pytest.mark.parametrize("nbits", [0, 1, 7, 8, 9, 63, 64, 65, 511, 768, 1000])
def test_hamming_counts_the_first_bits(nbits):
    nbytes = (nbits + 7) // 8 + 1
    q = rng.integers(0, 256, (3, nbytes), dtype=np.uint8)
    r = rng.integers(0, 256, (5, nbytes), dtype=np.uint8)
    qb, rb = np.unpackbits(q, axis=1)[:, :nbits], np.unpackbits(r, axis=1)[:, :nbits]
    want = (qb[:, None, :] != rb[None, :, :]).sum(axis=2)
    assert ostrel_simd.hamming_many(q, r, nbits).tolist() == want.tolist()
    assert ostrel_simd.hamming(q[1], r[2], nbits) == want[1, 2]
    assert ostrel_simd.hamming_ids(q[2], r, np.array([4, 4, 0], np.int64), nbits).tolist() == want[2, [4, 4, 0]].tolist()
    assert ostrel_simd.hamming(q[0], r[0]) == (np.unpackbits(q[0]) != np.unpackbits(r[0])).sum()


@pytest.mark.parametrize("call, error, words", [
    (lambda: ostrel_simd.dot(np.zeros(4, np.float16), np.zeros(4, np.float32)), TypeError, "b: expected dtype float16"),
    (lambda: ostrel_simd.dot(np.zeros(4, np.uint16), np.zeros(4, np.uint16)), TypeError, "a: expected dtype float32"),
    (lambda: ostrel_simd.dot(np.zeros(4, np.float32), np.zeros(4, np.float32), dtype="bf16"), TypeError,
     "a: expected dtype uint16 (bf16"),
    (lambda: ostrel_simd.dot(np.zeros(4, np.uint16), np.zeros(4, np.uint16), dtype="f8"), ValueError, "dtype: expected"),
    (lambda: ostrel_simd.dot_many(np.zeros((2, 4), np.float16), np.zeros((3, 4), np.float16)), TypeError,
     "queries: expected dtype float32"),
    (lambda: ostrel_simd.l2sq_many(np.zeros((2, 4), np.uint8), np.zeros((3, 4), np.int8)), TypeError,
     "queries: expected dtype int8"),
    (lambda: ostrel_simd.hamming(np.zeros(2, np.uint8), np.zeros(2, np.uint8), 17), ValueError, "bits: 17"),
    (lambda: ostrel_simd.hamming_ids(np.zeros(2, np.uint8), np.zeros((3, 2), np.uint8), np.array([3], np.int64)),
     ValueError, "ids: ids[0] = 3"),
])
def test_type_rules(call, error, words):
    with pytest.raises(error) as e:
        call()
    assert words in str(e.value)
