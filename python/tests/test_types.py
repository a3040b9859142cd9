"""Every argument the C calls cannot use as it is raises, naming the argument; nothing is converted."""

import threading

import numpy as np
import pytest

import ostrel_simd

rng = np.random.default_rng(0)
F = rng.standard_normal((6, 8)).astype(np.float32)  # 6 rows of dimension 8
V = F[0].copy()
IDS = np.array([0, 5, 2], dtype=np.int64)
TABLE = rng.standard_normal((4, 16)).astype(np.float32)  # 4 subspaces x 16 centroids
CODES = rng.integers(0, 16, (10, 4), dtype=np.uint8)
BOOKS = rng.standard_normal((4, 16, 2)).astype(np.float32)
Q8 = rng.standard_normal(8).astype(np.float32)
BLOCKS = rng.integers(0, 256, (2, 4, 32), dtype=np.uint8)
U16 = rng.integers(0, 1000, (4, 256), dtype=np.uint16)
READ_ONLY_OUT = np.zeros((6, 6), np.float32)
READ_ONLY_OUT.flags.writeable = False
SQUARE = rng.standard_normal((8, 8)).astype(np.float32)
H = F.astype(np.float16)  # float16 rows
BF = (F.view(np.uint32) >> 16).astype(np.uint16)  # bf16 patterns
I8 = rng.integers(-128, 128, (6, 8), dtype=np.int8)
PACKED = rng.integers(0, 256, (6, 8), dtype=np.uint8)  # 64 bits per vector


def bad_codes(value, at=(3, 2)):
    c = CODES.copy()
    c[at] = value
    return c


# (case id, call, exception, words the message must contain)
CASES = [
    ("float64 vector", lambda: ostrel_simd.dot(V.astype(np.float64), V), TypeError,
     "a: expected dtype float32, float16, int8 or uint8 (native byte order), or uint16 with dtype='bf16', got float64; "
     "no conversion is made (x.astype(numpy.float32)"),
    ("list", lambda: ostrel_simd.l2sq(V, list(V)), TypeError,
     "b: expected a 1-D numpy.ndarray of float32, got a list; no conversion is made (numpy.ascontiguousarray("),
    ("NumPy scalar", lambda: ostrel_simd.dot(np.float32(1.5), V), TypeError,
     "a: expected a 1-D numpy.ndarray of float32, got a NumPy scalar numpy.float32 (not an array)"),
    ("Python int ids", lambda: ostrel_simd.dot_ids(V, F, 3), TypeError, "ids: expected a 1-D numpy.ndarray of int64, "
     "got an object of type int"),
    ("big-endian", lambda: ostrel_simd.dot(V, V.astype(">f4")), TypeError,
     "b: expected dtype float32 (native byte order), got float32 (big-endian)"),
    ("length mismatch", lambda: ostrel_simd.dot(V, V[:7].copy()), ValueError, "b: length 7"),
    ("strided vector", lambda: ostrel_simd.dot(F[:, 0], F[:, 1]), ValueError, "a: must be C-contiguous"),
    ("2-D for 1-D", lambda: ostrel_simd.l2sq(F, F), ValueError, "a: expected a 1-D array"),
    ("width 128", lambda: ostrel_simd.dot(V, V, width=128), ValueError, "width"),
    ("Fortran queries", lambda: ostrel_simd.dot_many(np.asfortranarray(F), F), ValueError,
     "queries: must be C-contiguous (row-major, no strides); got a Fortran-ordered"),
    ("strided rows", lambda: ostrel_simd.l2sq_many(F, F[::2]), ValueError, "rows: must be C-contiguous"),
    ("column slice", lambda: ostrel_simd.dot_many(F[:, :4], F[:, :4].copy()), ValueError, "queries: must be C-contiguous"),
    ("float64 rows", lambda: ostrel_simd.dot_many(F, F.astype(np.float64)), TypeError, "rows: expected dtype float32"),
    ("1-D queries", lambda: ostrel_simd.dot_many(V, F), ValueError, "queries: expected a 2-D array"),
    ("dimension mismatch", lambda: ostrel_simd.l2sq_many(F, F[:, :7].copy()), ValueError, "rows: dimension 7"),
    ("width 64 many", lambda: ostrel_simd.dot_many(F, F, width=64), ValueError, "width"),
    ("out shape", lambda: ostrel_simd.dot_many(F, F, out=np.empty((6, 5), np.float32)), ValueError,
     "out: expected shape (6, 6), got (6, 5)"),
    ("out dtype", lambda: ostrel_simd.dot_many(F, F, out=np.empty((6, 6))), TypeError, "out: expected dtype float32"),
    ("out read-only", lambda: ostrel_simd.l2sq_many(F, F, out=READ_ONLY_OUT), ValueError, "out: the array is read-only"),
    ("out is an input", lambda: ostrel_simd.dot_many(SQUARE, SQUARE, out=SQUARE), ValueError, "out: shares memory"),
    ("id past the end", lambda: ostrel_simd.dot_ids(V, F, np.array([0, 6], np.int64)), ValueError, "ids: ids[1] = 6"),
    ("negative id", lambda: ostrel_simd.l2sq_ids(V, F, np.array([-1], np.int64)), ValueError, "ids: ids[0] = -1"),
    ("int32 ids", lambda: ostrel_simd.dot_ids(V, F, IDS.astype(np.int32)), TypeError, "ids: expected dtype int64"),
    ("query length", lambda: ostrel_simd.dot_ids(V[:5].copy(), F, IDS), ValueError, "rows: dimension 8"),
    ("mixed float16 and float32", lambda: ostrel_simd.dot(H[0], V), TypeError,
     "b: expected dtype float16 (native byte order), got float32; no conversion is made (x.astype(numpy.float16) "
     "converts); b must have a's dtype (float16)"),
    ("mixed int8 and uint8", lambda: ostrel_simd.l2sq(I8[0], PACKED[0]), TypeError,
     "b: expected dtype int8 (native byte order), got uint8"),
    ("uint16 without dtype", lambda: ostrel_simd.dot(BF[0], BF[1]), TypeError,
     "a: expected dtype float32, float16, int8 or uint8 (native byte order), or uint16 with dtype='bf16', got uint16"),
    ("bf16 of float16", lambda: ostrel_simd.dot(H[0], H[1], dtype="bf16"), TypeError,
     "a: expected dtype uint16 (native byte order), got float16; no conversion is made ((x.astype(numpy.float32)"
     ".view(numpy.uint32) >> 16).astype(numpy.uint16) truncates to bf16); dtype='bf16' reads uint16 arrays as bf16"),
    ("unknown dtype", lambda: ostrel_simd.dot_many(F, H, dtype="f16"), ValueError,
     "dtype: expected None or 'bf16', got 'f16' (the arrays of float32, float16, int8 or uint8 need none"),
    ("float16 queries", lambda: ostrel_simd.dot_many(H, H), TypeError,
     "queries: expected dtype float32 (native byte order), got float16; no conversion is made (x.astype(numpy.float32) "
     "converts); float16 rows take float32 queries"),
    ("float32 queries of int8 rows", lambda: ostrel_simd.l2sq_ids(V, I8, IDS), TypeError,
     "query: expected dtype int8 (native byte order), got float32; no conversion is made (x.astype(numpy.int8) "
     "converts); int8 rows take int8 queries"),
    ("float64 rows of ids", lambda: ostrel_simd.dot_ids(V, F.astype(np.float64), IDS), TypeError,
     "rows: expected dtype float32, float16, int8 or uint8 (native byte order), or uint16 with dtype='bf16', got float64"),
    ("bf16 rows of int8", lambda: ostrel_simd.l2sq_many(F, I8, dtype="bf16"), TypeError,
     "rows: expected dtype uint16 (native byte order), got int8"),
    ("float32 out of int8", lambda: ostrel_simd.dot_many(I8, I8, out=np.empty((6, 6), np.float32)), TypeError,
     "out: expected dtype int64 (native byte order), got float32"),
    ("bf16 id past the end", lambda: ostrel_simd.dot_ids(V, BF, np.array([0, 6], np.int64), dtype="bf16"), ValueError,
     "ids: ids[1] = 6 is outside 0 .. 5"),
    ("bits past the bytes", lambda: ostrel_simd.hamming(PACKED[0], PACKED[1], 65), ValueError,
     "bits: 65 is outside 0 .. 64 (8 per byte of the vectors)"),
    ("negative bits", lambda: ostrel_simd.hamming_many(PACKED, PACKED, -1), ValueError, "bits: -1 is outside 0 .. 64"),
    ("float bits", lambda: ostrel_simd.hamming_ids(PACKED[0], PACKED, IDS, 8.0), TypeError,
     "bits: expected an int or None, got float"),
    ("unpacked booleans", lambda: ostrel_simd.hamming(PACKED[0] > 9, PACKED[1]), TypeError,
     "a: expected dtype uint8 (native byte order), got bool; no conversion is made (numpy.packbits(x, axis=-1) packs "
     "booleans); bits are packed bytes"),
    ("bytes per vector", lambda: ostrel_simd.hamming_many(PACKED, PACKED[:, :7].copy()), ValueError, "rows: dimension 7"),
    ("uint64 out", lambda: ostrel_simd.hamming_many(PACKED, PACKED, out=np.empty((6, 6), np.int64)), TypeError,
     "out: expected dtype uint64"),
    ("code = clusters", lambda: ostrel_simd.assemble(TABLE, bad_codes(16)), ValueError, "codes: codes[3, 2] = 16"),
    ("code 255", lambda: ostrel_simd.decoded_cosine(TABLE, TABLE, bad_codes(255), 1.0), ValueError, "codes[3, 2] = 255"),
    ("codes per vector", lambda: ostrel_simd.assemble(TABLE, CODES[:, :3].copy()), ValueError, "codes: codes per vector 3"),
    ("int codes", lambda: ostrel_simd.assemble(TABLE, CODES.astype(np.int64)), TypeError, "codes: expected dtype uint8"),
    ("Fortran table", lambda: ostrel_simd.assemble(np.asfortranarray(TABLE), CODES), ValueError, "table: must be C-contiguous"),
    ("magnitudes shape", lambda: ostrel_simd.decoded_cosine(TABLE, TABLE[:, :8].copy(), CODES, 1.0), ValueError,
     "magnitudes: columns 8"),
    ("metric", lambda: ostrel_simd.partial_sums_table(BOOKS, Q8, "cosine"), ValueError, "metric: expected 'dot' or 'l2'"),
    ("query length table", lambda: ostrel_simd.partial_sums_table(BOOKS, V[:7].copy(), "dot"), ValueError, "query: length 7"),
    ("2-D codebooks", lambda: ostrel_simd.partial_sums_table(TABLE, Q8, "l2"), ValueError, "codebooks: expected a 3-D array"),
    ("no rows", lambda: ostrel_simd.quantize_tables(np.zeros((0, 4), np.float32)), ValueError, "table: 1 .. 65535 rows"),
    ("257 centroids", lambda: ostrel_simd.quantize_tables(np.zeros((2, 257), np.float32)), ValueError, "1 .. 256 columns"),
    ("NaN entry", lambda: ostrel_simd.quantize_tables(np.where(TABLE > 1.5, np.nan, TABLE).astype(np.float32)), ValueError,
     "is not finite"),
    ("range overflows", lambda: ostrel_simd.quantize_tables(np.array([[-3e38, 3e38]], np.float32)), ValueError,
     "table: a row's range (largest minus smallest entry) overflows float32"),
    ("base overflows", lambda: ostrel_simd.quantize_tables(np.full((2, 4), 3e38, np.float32)), ValueError,
     "table: the sum of the row minima overflows float32"),
    ("codes rank", lambda: ostrel_simd.transpose_codes(CODES[0].copy()), ValueError, "codes: expected a 2-D array"),
    ("block width", lambda: ostrel_simd.bulk_scores(BLOCKS[:, :, :16].copy(), U16, 1.0, 0.0, "dot"), ValueError,
     "blocks: neighbours per block 16"),
    ("tables count", lambda: ostrel_simd.bulk_scores(BLOCKS, U16[:3].copy(), 1.0, 0.0, "l2"), ValueError, "tables: tables 3"),
    ("int16 tables", lambda: ostrel_simd.bulk_scores(BLOCKS, U16.astype(np.int16), 1.0, 0.0, "l2"), TypeError,
     "tables: expected dtype uint16"),
    ("bulk metric", lambda: ostrel_simd.bulk_scores(BLOCKS, U16, 1.0, 0.0, "ip"), ValueError, "metric: expected 'dot', 'l2'"),
    ("cosine lacks magnitudes", lambda: ostrel_simd.bulk_scores(BLOCKS, U16, 1.0, 0.0, "cosine", magnitudes=U16),
     ValueError, "magnitudes: metric 'cosine' needs"),
    ("magnitudes with dot", lambda: ostrel_simd.bulk_scores(BLOCKS, U16, 1.0, 0.0, "dot", magnitudes=U16), ValueError,
     "magnitudes: the magnitude arguments belong to metric 'cosine'"),
]


@pytest.mark.parametrize("call, error, words", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_rejected(call, error, words):
    with pytest.raises(error) as caught:
        call()
    assert words in str(caught.value)


def test_many_threads_get_the_single_thread_bits():
    """Eight Python threads share the inputs; the GIL is released inside each call."""
    rows = rng.standard_normal((3000, 64)).astype(np.float32)
    queries = rows[:40].copy()
    codes = rng.integers(0, 16, (3000, 4), dtype=np.uint8)
    blocks = ostrel_simd.transpose_codes(codes)
    q, delta, base = ostrel_simd.quantize_tables(TABLE)
    jobs = [lambda: ostrel_simd.l2sq_many(queries, rows), lambda: ostrel_simd.dot_ids(queries[0], rows, IDS),
            lambda: ostrel_simd.assemble(TABLE, codes), lambda: ostrel_simd.bulk_scores(blocks, q, delta, base, "l2")]
    want = [job() for job in jobs]
    results, errors = {}, []

    def worker(t):
        try:
            results[t] = [jobs[(t + r) % len(jobs)]() for r in range(12)]
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert not errors
    for t, got in results.items():
        for r, array in enumerate(got):
            np.testing.assert_array_equal(array.view(np.uint32), want[(t + r) % len(jobs)].view(np.uint32))
