"""Shared by the tests: the C single calls through ctypes (the oracle), bit views and input makers."""

import ctypes

import pytest

np = pytest.importorskip("numpy", reason="NumPy is missing (Debian python3-numpy)")
import ostrel_simd  # noqa: E402  (the CMake build puts it on PYTHONPATH)

f32p = ctypes.POINTER(ctypes.c_float)
u8p = ctypes.POINTER(ctypes.c_uint8)
u16p = ctypes.POINTER(ctypes.c_uint16)
i32, f32 = ctypes.c_int32, ctypes.c_float

# name: (result type, argument types); every single call the module's results are compared with.
_DENSE = (f32, [i32, f32p, i32, f32p, i32, i32])
_BUILDER = (None, [f32p, i32, i32, i32, f32p, i32, f32p])
_BEST_BUILDER = (None, [f32p, i32, i32, i32, f32p, i32, f32p, f32p])
_ASSEMBLE = (f32, [f32p, i32, u8p, i32, i32])
_COSINE = (f32, [u8p, i32, i32, i32, f32p, f32p, f32])
_BULK = (None, [u8p, i32, u16p, f32p, f32, f32])
_BULK_COSINE = (None, [u8p, i32, u16p, u16p, f32p, f32, f32, f32, f32, f32])
SIGNATURES = {
    "dot_product_f32": _DENSE,
    "euclidean_f32": _DENSE,
    "calculate_partial_sums_dot_f32_512": _BUILDER,
    "calculate_partial_sums_euclidean_f32_512": _BUILDER,
    "calculate_partial_sums_best_dot_f32_512": _BEST_BUILDER,
    "calculate_partial_sums_best_euclidean_f32_512": _BEST_BUILDER,
    "assemble_and_sum_f32_512": _ASSEMBLE,
    "pq_decoded_cosine_similarity_f32_512": _COSINE,
    "bulk_quantized_shuffle_dot_f32_512": _BULK,
    "bulk_quantized_shuffle_euclidean_f32_512": _BULK,
    "bulk_quantized_shuffle_cosine_f32_512": _BULK_COSINE,
}


class Library:
    """The single C calls of one library: ext names carry the ostrel_ prefix, core names do not."""

    def __init__(self, path, prefix):
        self.lib = ctypes.CDLL(path)
        for name, (restype, argtypes) in SIGNATURES.items():
            fn = getattr(self.lib, prefix + name)
            fn.restype, fn.argtypes = restype, argtypes
            setattr(self, name, fn)


def ptr(array, kind=f32p):
    return array.ctypes.data_as(kind)


def bits(x):
    """The float32 bit patterns, so that NaN payloads and zero signs compare too."""
    return np.asarray(x, dtype=np.float32).view(np.uint32)


@pytest.fixture(scope="session")
def ext():
    paths = ostrel_simd.library_paths()
    assert paths["ext_error"] is None, paths["ext_error"]
    return Library(paths["ext"], "ostrel_")


@pytest.fixture(scope="session")
def core():
    """The core library, where its 512-bit functions can run."""
    if not ostrel_simd.avx512():
        pytest.skip("CPU lacks AVX-512 F/DQ/CD/BW/VL: the core library's 512-bit functions cannot run")
    return Library(ostrel_simd.library_paths()["core"], "")


def adversarial_f32(rng, shape):
    """Full-mantissa values over mixed exponents, with cancellation, signed zeros and subnormals."""
    x = rng.standard_normal(shape).astype(np.float32) * np.exp2(rng.integers(-20, 20, shape)).astype(np.float32)
    flat = x.reshape(-1)
    if flat.size:
        picks = rng.integers(0, flat.size, max(1, flat.size // 16))
        specials = np.array([0.0, -0.0, 1e-40, -3e-42, 2.0**24, -(2.0**24), 1.0], dtype=np.float32)
        flat[picks] = specials[rng.integers(0, specials.size, picks.size)]
    return x
