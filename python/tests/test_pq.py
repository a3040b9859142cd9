"""PQ tables, code assembly, decoded cosine, the host-side layouts and bulk scoring against the C single calls."""

import functools
import operator

import numpy as np
import pytest

import ostrel_simd
from conftest import adversarial_f32, bits, ptr, u8p, u16p

# (subspaces, clusters, subvector length)
TABLE_SHAPES = [(1, 1, 1), (3, 16, 2), (8, 256, 4), (5, 7, 16), (4, 33, 17), (2, 256, 32), (0, 4, 4), (3, 5, 0)]


@pytest.mark.parametrize("metric", ["dot", "l2"])
@pytest.mark.parametrize("shape", TABLE_SHAPES, ids=lambda s: "x".join(map(str, s)))
def test_partial_sums_table_equals_the_row_builders(ext, metric, shape):
    m_count, k, s = shape
    rng = np.random.default_rng(list(shape))
    books = adversarial_f32(rng, (m_count, k, s))
    query = adversarial_f32(rng, m_count * s)
    table, best = ostrel_simd.partial_sums_table(books, query, metric, with_best=True)
    name = {"dot": "dot", "l2": "euclidean"}[metric]
    want = np.full((m_count, k), np.nan, dtype=np.float32)
    want_best = np.full(max(m_count, 1), np.nan, dtype=np.float32)
    for m in range(m_count):
        book = np.ascontiguousarray(books[m])
        getattr(ext, f"calculate_partial_sums_best_{name}_f32_512")(ptr(book), m, s, k, ptr(query), m * s,
                                                                    ptr(want.reshape(-1)), ptr(want_best))
    np.testing.assert_array_equal(bits(table), bits(want))
    np.testing.assert_array_equal(bits(best), bits(want_best[:m_count]))
    np.testing.assert_array_equal(bits(ostrel_simd.partial_sums_table(books, query, metric)), bits(want))


def codes_for(rng, n, m_count, k):
    """Random codes with the edge codes 0, k - 1 and (for k > 128) codes >= 128 in every column."""
    codes = rng.integers(0, k, (n, m_count), dtype=np.uint8)
    if n >= 2:
        codes[0, :], codes[1, :] = 0, k - 1
    return codes


@pytest.mark.parametrize("shape", [(1, 1), (7, 16), (16, 256), (17, 200), (33, 3), (100, 256), (0, 8)],
                         ids=lambda s: "x".join(map(str, s)))
def test_assemble_and_decoded_cosine_equal_single_calls(ext, shape):
    m_count, k = shape
    rng = np.random.default_rng(list(shape))
    table = adversarial_f32(rng, (m_count, k))
    mags = np.abs(adversarial_f32(rng, (m_count, k)))
    codes = codes_for(rng, 45, m_count, k)
    want = [ext.assemble_and_sum_f32_512(ptr(table), k, ptr(c, u8p), 0, m_count) for c in codes]
    np.testing.assert_array_equal(bits(ostrel_simd.assemble(table, codes)), bits(want))
    for qms in (2.5, 0.0, -1.0):  # also the unguarded denominators: infinities and NaN
        want = [ext.pq_decoded_cosine_similarity_f32_512(ptr(c, u8p), 0, m_count, k, ptr(table), ptr(mags), qms)
                for c in codes]
        got = ostrel_simd.decoded_cosine(table, mags, codes, qms)
        np.testing.assert_array_equal(bits(got), bits(want), err_msg=f"query_magnitude_squared {qms}")


def test_assemble_equals_the_core(ext, core):
    rng = np.random.default_rng(11)
    table, codes = adversarial_f32(rng, (24, 256)), rng.integers(0, 256, (60, 24), dtype=np.uint8)
    want = [core.assemble_and_sum_f32_512(ptr(table), 256, ptr(c, u8p), 0, 24) for c in codes]
    np.testing.assert_array_equal(bits(ostrel_simd.assemble(table, codes)), bits(want))


def test_quantize_tables_follows_its_rule():
    rng = np.random.default_rng(5)
    for m_count, k in [(1, 1), (4, 16), (32, 256), (100, 200), (7, 3)]:
        table = (rng.standard_normal((m_count, k)) * rng.uniform(0.01, 3.0, (m_count, 1))).astype(np.float32)
        q, delta, base = ostrel_simd.quantize_tables(table)
        levels = 65535 // m_count
        lo = table.min(axis=1, keepdims=True)
        spread = np.float32((table - lo).max())
        want_delta = spread / np.float32(levels) if spread > 0 else np.float32(1.0)
        assert bits(delta) == bits(want_delta)
        assert bits(base) == bits(np.float32(functools.reduce(operator.add, map(float, lo[:, 0]), 0.0)))
        want = np.zeros((m_count, 256), dtype=np.uint16)
        want[:, :k] = np.minimum(np.rint((table - lo) / want_delta), levels)  # rint: ties to even, as lrint
        np.testing.assert_array_equal(q, want)
        assert int(q.max(axis=1).astype(np.int64).sum()) <= 65535  # no sum over the subspaces saturates
        # Any vector's dequantized sum lies within M * delta / 2 of its table sum (plus float rounding).
        codes = rng.integers(0, k, (50, m_count))
        exact = table[np.arange(m_count), codes].astype(np.float64).sum(axis=1)
        approx = q[np.arange(m_count), codes].astype(np.float64).sum(axis=1) * delta + base
        assert np.abs(approx - exact).max() <= m_count * delta / 2 + 1e-5 * (np.abs(exact).max() + 1)
    # A range so small that range / levels rounds to 0: the step is the smallest subnormal, which
    # holds every entry exactly.
    tiny = np.float32(1e-45)
    q, delta, base = ostrel_simd.quantize_tables(np.array([[0, tiny, 3 * tiny]], np.float32))
    assert (delta, base) == (tiny, 0.0) and list(q[0, :4]) == [0, 1, 3, 0]


def test_transpose_codes_layout():
    rng = np.random.default_rng(9)
    for n, m_count in [(1, 1), (31, 4), (32, 16), (33, 3), (100, 8), (0, 5)]:
        codes = rng.integers(0, 256, (n, m_count), dtype=np.uint8)
        blocks = ostrel_simd.transpose_codes(codes)
        padded = np.zeros((blocks.shape[0] * 32, m_count), dtype=np.uint8)
        padded[:n] = codes
        assert blocks.shape == (-(-n // 32), m_count, 32)
        np.testing.assert_array_equal(blocks, padded.reshape(-1, 32, m_count).transpose(0, 2, 1))


def bulk_inputs(rng, m_count, blocks_count):
    blocks = rng.integers(0, 256, (blocks_count, m_count, 32), dtype=np.uint8)
    # Entries up to and at 65535, so that sums saturate in some neighbours.
    tables = rng.integers(0, 65536, (m_count, 256), dtype=np.uint16)
    tables[:, :4] = [65535, 65534, 32768, 0]
    mags = rng.integers(1, 4096, (m_count, 256), dtype=np.uint16)
    return blocks, tables, mags


@pytest.mark.parametrize("m_count", [0, 1, 2, 7, 16, 33])
def test_bulk_scores_equal_single_calls(ext, m_count):
    rng = np.random.default_rng(m_count)
    blocks, tables, mags = bulk_inputs(rng, m_count, 5)
    delta, base = 1.0 / 1024, -0.75
    one = np.empty(32, dtype=np.float32)
    for metric, name in [("dot", "dot"), ("l2", "euclidean")]:
        want = []
        for b in blocks:
            getattr(ext, f"bulk_quantized_shuffle_{name}_f32_512")(ptr(b, u8p), m_count, ptr(tables, u16p),
                                                                   ptr(one), delta, base)
            want.append(one.copy())
        got = ostrel_simd.bulk_scores(blocks, tables, delta, base, metric)
        np.testing.assert_array_equal(bits(got), bits(np.concatenate(want)), err_msg=metric)
    want = []
    for b in blocks:
        ext.bulk_quantized_shuffle_cosine_f32_512(ptr(b, u8p), m_count, ptr(tables, u16p), ptr(mags, u16p), ptr(one),
                                                  delta, base, 1.0 / 256, 0.5, 1.25)
        want.append(one.copy())
    got = ostrel_simd.bulk_scores(blocks, tables, delta, base, "cosine", magnitudes=mags, magnitude_delta=1.0 / 256,
                                  magnitude_base=0.5, query_magnitude_squared=1.25)
    np.testing.assert_array_equal(bits(got), bits(np.concatenate(want)), err_msg="cosine")


def test_bulk_pipeline_stays_within_the_quantization_bound():
    """Codes -> transpose_codes -> quantize_tables -> bulk_scores ('dot') recovers each table sum."""
    rng = np.random.default_rng(1)
    m_count, k, n = 16, 256, 70
    table = (rng.standard_normal((m_count, k)) * 0.05).astype(np.float32)
    codes = rng.integers(0, k, (n, m_count), dtype=np.uint8)
    q, delta, base = ostrel_simd.quantize_tables(table)
    scores = ostrel_simd.bulk_scores(ostrel_simd.transpose_codes(codes), q, delta, base, "dot")
    assert scores.shape == (96,)
    v = scores[:n].astype(np.float64) * 2 - 1
    exact = ostrel_simd.assemble(table, codes).astype(np.float64)
    assert np.abs(v - exact).max() <= m_count * delta / 2 + 1e-5
