"""dot, l2sq and their many-per-call forms: every output has the bits of the C single call."""

import numpy as np
import pytest

import ostrel_simd
from conftest import adversarial_f32, bits, ptr

# module function names -> the C single call, for every family the module defines
FAMILIES = {name: (name, name + "_many", name + "_ids", c_name.removeprefix("ostrel_"))
            for name, c_name in ostrel_simd._native._dense_families.items()}

# (queries, rows, dimension): dimensions around every block edge of every width, and empty shapes.
SHAPES = [(1, 1, 0), (3, 5, 1), (4, 9, 2), (7, 3, 3), (2, 17, 7), (5, 8, 8), (9, 4, 15), (3, 33, 16),
          (6, 6, 17), (2, 70, 31), (70, 2, 33), (11, 13, 128), (4, 5, 300), (2, 3, 768), (0, 4, 8), (4, 0, 8)]


def single_calls(c_fn, width, queries, rows):
    out = np.empty((len(queries), len(rows)), dtype=np.float32)
    for i, q in enumerate(queries):
        for j, r in enumerate(rows):
            out[i, j] = c_fn(width, ptr(q), 0, ptr(r), 0, q.size)
    return out


def with_specials(rng, x):
    """NaN and infinities in single rows: each may change only its own outputs. The NaN is the one that
    inf * 0 and inf - inf produce (0xffc00000): where two different NaN payloads meet in one step, which
    one survives is not fixed, so the inputs give every NaN output one payload."""
    if x.shape[0] >= 3 and x.shape[1] >= 1:
        x[0, rng.integers(x.shape[1])] = np.uint32(0xFFC00000).view(np.float32)
        x[1, rng.integers(x.shape[1])] = np.inf
        x[2, rng.integers(x.shape[1])] = -np.inf
    return x


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("width", [512, 256])
@pytest.mark.parametrize("shape", SHAPES, ids=lambda s: "x".join(map(str, s)))
def test_many_equals_single_calls(ext, family, width, shape):
    _, many_name, _, c_name = FAMILIES[family]
    nq, nr, d = shape
    rng = np.random.default_rng([nq, nr, d, width])
    queries = with_specials(rng, adversarial_f32(rng, (nq, d)))
    rows = with_specials(rng, adversarial_f32(rng, (nr, d)))
    got = getattr(ostrel_simd, many_name)(queries, rows, width=width)
    assert got.shape == (nq, nr) and got.dtype == np.float32
    np.testing.assert_array_equal(bits(got), bits(single_calls(getattr(ext, c_name), width, queries, rows)),
                                  err_msg=f"seed {[nq, nr, d, width]}")


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("width", [512, 256])
def test_single_and_many_equal_the_core(ext, core, family, width):
    single_name, many_name, _, c_name = FAMILIES[family]
    rng = np.random.default_rng(7)
    for d in [2, 5, 16, 19, 129, 4099]:  # 4099: long enough to release the GIL
        queries, rows = adversarial_f32(rng, (3, d)), adversarial_f32(rng, (4, d))
        want = single_calls(getattr(core, c_name), width, queries, rows)
        np.testing.assert_array_equal(bits(getattr(ostrel_simd, many_name)(queries, rows, width=width)), bits(want))
        singles = [[getattr(ostrel_simd, single_name)(q, r, width=width) for r in rows] for q in queries]
        np.testing.assert_array_equal(bits(singles), bits(want), err_msg=f"length {d}")


def test_orders_told_apart():
    """Lanes {2^24, 1, -2^24, 1, 0...} of 16: the 512 order's halving tree gives (2^24 - 2^24) + (1 + 1) = 2,
    the 256 order's sequential lane sum ((2^24 + 1) - 2^24) + 1 = 1 (2^24 + 1 rounds to 2^24)."""
    a = np.zeros(16, dtype=np.float32)
    a[:4] = [2.0**24, 1.0, -(2.0**24), 1.0]
    ones = np.ones(16, dtype=np.float32)
    assert ostrel_simd.dot(a, ones, width=512) == 2.0
    assert ostrel_simd.dot(a, ones, width=256) == 1.0
    assert ostrel_simd.dot_many(a[None], ones[None], width=512)[0, 0] == 2.0


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("d", [1, 2, 16, 33, 300])
def test_ids_equal_single_calls(ext, family, d):
    _, _, ids_name, c_name = FAMILIES[family]
    rng = np.random.default_rng(d)
    rows = with_specials(rng, adversarial_f32(rng, (50, d)))
    query = adversarial_f32(rng, d)
    ids = np.concatenate([rng.permutation(50), rng.integers(0, 50, 30), [0, 49, 49]]).astype(np.int64)
    for width in (512, 256):
        got = getattr(ostrel_simd, ids_name)(query, rows, ids, width=width)
        want = single_calls(getattr(ext, c_name), width, query[None], rows[ids])[0]
        np.testing.assert_array_equal(bits(got), bits(want), err_msg=f"width {width}")
    assert getattr(ostrel_simd, ids_name)(query, rows, np.empty(0, np.int64)).shape == (0,)


def test_read_only_mapped_and_misaligned_inputs_are_used_in_place(tmp_path):
    rng = np.random.default_rng(3)
    rows = adversarial_f32(rng, (20, 24))
    rows.tofile(tmp_path / "rows.f32")
    mapped = np.memmap(tmp_path / "rows.f32", dtype=np.float32, mode="r", shape=(20, 24))
    frozen = rows.copy()
    frozen.flags.writeable = False
    # Misaligned by one byte, as arrays rebuilt from a byte stream can be.
    odd = np.frombuffer(b"\0" + rows.tobytes(), dtype=np.float32, offset=1).reshape(20, 24)
    want = ostrel_simd.l2sq_many(rows[:3], rows)
    np.testing.assert_array_equal(bits(ostrel_simd.l2sq_many(frozen[:3], mapped)), bits(want))
    np.testing.assert_array_equal(bits(ostrel_simd.l2sq_many(odd[:3], odd)), bits(want))


def test_many_into_a_given_output():
    rng = np.random.default_rng(4)
    queries, rows = adversarial_f32(rng, (5, 40)), adversarial_f32(rng, (9, 40))
    out = np.full((5, 9), np.nan, dtype=np.float32)
    assert ostrel_simd.dot_many(queries, rows, out=out) is out
    np.testing.assert_array_equal(bits(out), bits(ostrel_simd.dot_many(queries, rows)))
    assert ostrel_simd.l2sq_many(queries, rows, width=256, out=out) is out
    np.testing.assert_array_equal(bits(out), bits(ostrel_simd.l2sq_many(queries, rows, width=256)))
