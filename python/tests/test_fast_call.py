"""dot and l2sq, called without pybind11's dispatcher: Python's argument rules and the module's errors."""

import pickle

import numpy as np
import pytest

import ostrel_simd
from conftest import bits

V = np.arange(5, dtype=np.float32)


@pytest.mark.parametrize("call, error, message", [
    (lambda: ostrel_simd.dot(V), TypeError, "dot() missing required argument 'b' (pos 2)"),
    (lambda: ostrel_simd.l2sq(b=V), TypeError, "l2sq() missing required argument 'a' (pos 1)"),
    (lambda: ostrel_simd.dot(V, V, 512, 1), TypeError, "dot() takes at most 3 positional arguments (4 given)"),
    (lambda: ostrel_simd.dot(V, V, dtype=3), TypeError, "dtype: expected None or 'bf16', got an object of type int"),
    (lambda: ostrel_simd.dot(V, V, wdth=256), TypeError, "dot() got an unexpected keyword argument 'wdth'"),
    (lambda: ostrel_simd.dot(V, a=V, b=V), TypeError, "dot() got multiple values for argument 'a'"),
    (lambda: ostrel_simd.dot(V, V, width=256.0), TypeError, "width: expected an int (256 or 512), got float"),
    (lambda: ostrel_simd.l2sq(V, V, width=2**70), ValueError, "width: the preferred width is 256 or 512, got 1180591620717411303424"),
    (lambda: ostrel_simd.dot(V, V[::2]), ValueError, "b: must be C-contiguous"),
])
def test_argument_errors(call, error, message):
    with pytest.raises(error) as e:
        call()
    assert message in str(e.value)


@pytest.mark.parametrize("fn", [ostrel_simd.dot, ostrel_simd.l2sq], ids=lambda f: f.__name__)
def test_keywords_positions_and_pickling(fn):
    a, b = np.random.default_rng(3).standard_normal((2, 300), dtype=np.float32)
    want = fn(a, b)
    assert bits(fn(b=b, a=a, width=512)) == bits(want) and bits(fn(a, b, 512)) == bits(want)
    assert bits(fn(a, b, dtype=None)) == bits(want)  # a dtype given: the checked route
    long = np.tile(a, 20), np.tile(b, 20)  # long enough to release the GIL: the other route
    assert bits(fn(*long)) == bits(fn(*long, width=512))
    assert pickle.loads(pickle.dumps(fn)) is fn
