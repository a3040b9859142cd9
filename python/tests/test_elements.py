"""dot, l2sq and their many forms over float16, bf16, int8 and uint8 arrays, and the Hamming functions:
f16 / bf16 scores have the bits of the float32 function on the exactly widened operands, the 8-bit and
bit scores equal an exact NumPy model. The CTest runs repeat this file on every ext path the host has."""

import numpy as np
import pytest

import ostrel_simd
from conftest import adversarial_f32, bits, ptr

LENGTHS = [0, 1, 2, 7, 33, 768]
# (queries, rows, dimension), empty sets included
SHAPES = [(3, 5, 0), (4, 7, 1), (5, 9, 17), (3, 4, 33), (2, 3, 768), (0, 4, 8), (4, 0, 8)]
FAMILIES = {"dot": "dot_product_f32", "l2sq": "euclidean_f32"}
# NaN and infinities, one NaN for every operand (0xffc00000 widened, the one inf * 0 and inf - inf
# make), so that no output depends on which of two NaN payloads survives.
F16_SPECIALS = np.array([0xFE00, 0x7C00, 0xFC00], dtype=np.uint16).view(np.float16)
BF16_SPECIALS = np.array([0xFFC0, 0x7F80, 0xFF80], dtype=np.uint16)


def f16_vectors(rng, shape):
    """Full-precision halves over the whole exponent range: normals, subnormals, signed zeros."""
    return adversarial_f32(rng, shape).clip(-60000, 60000).astype(np.float16) * np.float16(0.5)


def bf16_vectors(rng, shape):
    """float32 values truncated to their upper halves (as uint16 patterns)."""
    return (adversarial_f32(rng, shape).view(np.uint32) >> 16).astype(np.uint16)


def widen_bf16(x):
    return (x.astype(np.uint32) << 16).view(np.float32)


def int_vectors(dtype):
    def make(rng, shape):
        info = np.iinfo(dtype)
        x = rng.integers(info.min, info.max + 1, shape, dtype=dtype)
        flat = x.reshape(-1)
        flat[: flat.size // 3] = info.min  # runs of the extremes: the largest terms
        flat[flat.size // 3: flat.size // 2] = info.max
        return x
    return make


# module type -> (maker, keyword arguments, widening to float32 or None for the exact integer types,
# NaN / inf patterns)
TYPES = {
    "float16": (f16_vectors, {}, lambda x: x.astype(np.float32), F16_SPECIALS),
    "bf16": (bf16_vectors, {"dtype": "bf16"}, widen_bf16, BF16_SPECIALS),
    "int8": (int_vectors(np.int8), {}, None, None),
    "uint8": (int_vectors(np.uint8), {}, None, None),
}


def test_every_element_type_is_tested():
    assert set(TYPES) | {"float32"} == set(ostrel_simd._native._dense_types)


def with_specials(rng, x, specials):
    """Each special value in a row of its own (only that row's scores may be NaN or infinite)."""
    if specials is not None and x.ndim == 2 and x.shape[1]:
        for row, value in zip(range(0, x.shape[0], 2), specials):
            x[row, rng.integers(x.shape[1])] = value
    return x


def exact(family, queries, rows):
    """The int64 sums, exactly, of every query against every row."""
    q, r = queries.astype(np.int64)[:, None, :], rows.astype(np.int64)[None, :, :]
    return (q * r).sum(-1) if family == "dot" else ((q - r) ** 2).sum(-1)


@pytest.mark.parametrize("type_name", TYPES)
@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("length", LENGTHS)
def test_single(ext, type_name, family, length):
    make, keywords, widen, specials = TYPES[type_name]
    rng = np.random.default_rng([length, len(type_name), len(family)])
    pairs = with_specials(rng, make(rng, (8, length)), specials)
    fn = getattr(ostrel_simd, family)
    for a, b in zip(pairs[0::2], pairs[1::2]):
        if widen is None:
            got = fn(a, b, **keywords)
            assert type(got) is int and got == exact(family, a[None], b[None])[0, 0]
            continue
        c_fn = getattr(ext, FAMILIES[family])
        wa, wb = widen(a), widen(b)
        for width in (512, 256):
            want = c_fn(width, ptr(wa), 0, ptr(wb), 0, length)
            assert bits(fn(a, b, width, **keywords)) == bits(want), f"width {width}"


@pytest.mark.parametrize("type_name", TYPES)
@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("shape", SHAPES, ids=lambda s: "x".join(map(str, s)))
def test_many_and_ids(type_name, family, shape):
    make, keywords, widen, specials = TYPES[type_name]
    nq, nr, d = shape
    rng = np.random.default_rng([nq, nr, d, len(type_name)])
    rows = with_specials(rng, make(rng, (nr, d)), specials)
    many, by_ids = getattr(ostrel_simd, family + "_many"), getattr(ostrel_simd, family + "_ids")
    ids = rng.integers(0, max(nr, 1), 2 * nr, dtype=np.int64)
    if widen is None:
        queries = make(rng, (nq, d))
        want = exact(family, queries, rows)
        got = many(queries, rows, **keywords)
        assert got.dtype == np.int64
        np.testing.assert_array_equal(got, want)
        out = np.full((nq, nr), -1, np.int64)
        assert many(queries, rows, out=out, **keywords) is out
        np.testing.assert_array_equal(out, want)
        for i in range(nq):
            np.testing.assert_array_equal(by_ids(queries[i], rows, ids, **keywords), want[i, ids])
        return
    queries = with_specials(rng, adversarial_f32(rng, (nq, d)), widen_bf16(BF16_SPECIALS)[: (nq + 1) // 2])
    wide = widen(rows)
    for width in (512, 256):
        want = many(queries, wide, width)  # the float32 many form: the float32 single calls' bits
        got = many(queries, rows, width, **keywords)
        assert got.dtype == np.float32
        np.testing.assert_array_equal(bits(got), bits(want), err_msg=f"width {width}")
        for i in range(nq):
            np.testing.assert_array_equal(bits(by_ids(queries[i], rows, ids, width, **keywords)),
                                          bits(by_ids(queries[i], wide, ids, width)))


def unpacked_distance(a, b, count):
    return int(np.unpackbits(a ^ b, axis=-1)[..., :count].sum(-1, dtype=np.int64))


@pytest.mark.parametrize("nbytes", [0, 1, 7, 96, 200])
def test_hamming(nbytes):
    """All bits, and bit counts that end inside a byte whose trailing bits differ (to be ignored)."""
    rng = np.random.default_rng(nbytes)
    vectors = rng.integers(0, 256, (9, nbytes), dtype=np.uint8)
    vectors[1] = ~vectors[0]  # every bit differs
    ids = np.array([8, 0, 1, 1, 4] if nbytes else [], dtype=np.int64)[: 5 if nbytes else 0]
    for count in sorted({None, 0, min(1, 8 * nbytes), max(0, 8 * nbytes - 3), 8 * nbytes, min(5, 8 * nbytes)}, key=str):
        n = 8 * nbytes if count is None else count
        want = np.array([[unpacked_distance(q, r, n) for r in vectors] for q in vectors], dtype=np.uint64)
        assert ostrel_simd.hamming(vectors[0], vectors[1], count) == n
        got = ostrel_simd.hamming(vectors[2], vectors[3], bits=count)
        assert type(got) is int and got == want[2, 3]
        many = ostrel_simd.hamming_many(vectors, vectors, count)
        assert many.dtype == np.uint64
        np.testing.assert_array_equal(many, want)
        out = np.zeros((9, 9), np.uint64)
        assert ostrel_simd.hamming_many(vectors, vectors, count, out=out) is out
        np.testing.assert_array_equal(out, want)
        np.testing.assert_array_equal(ostrel_simd.hamming_ids(vectors[5], vectors, ids, count), want[5, ids])
    assert ostrel_simd.hamming_many(vectors[:0], vectors).shape == (0, 9)


def test_long_scores_release_the_gil_with_the_same_results(ext):
    """From 4,096 elements the single scores run without the GIL: the other route, the same results."""
    rng = np.random.default_rng(5)
    a, b = f16_vectors(rng, (2, 5000))
    wa, wb = a.astype(np.float32), b.astype(np.float32)
    assert bits(ostrel_simd.l2sq(a, b)) == bits(ext.euclidean_f32(512, ptr(wa), 0, ptr(wb), 0, 5000))
    i, j = int_vectors(np.int8)(rng, (2, 5000))
    assert ostrel_simd.dot(i, j) == exact("dot", i[None], j[None])[0, 0]
    p, q = rng.integers(0, 256, (2, 5000), dtype=np.uint8)
    assert ostrel_simd.hamming(p, q) == unpacked_distance(p, q, 40000)
