"""Shared by the tests: the C single calls through ctypes (the oracle), bit views and input makers."""

import ctypes
import re

import pytest

np = pytest.importorskip("numpy", reason="NumPy is missing (Debian python3-numpy)")
import ostrel_simd  # noqa: E402  (the CMake build puts it on PYTHONPATH)

f32p = ctypes.POINTER(ctypes.c_float)
u8p = ctypes.POINTER(ctypes.c_uint8)
u16p = ctypes.POINTER(ctypes.c_uint16)

# The C codes of the module's _c_signatures (see python/src/c_signatures.cpp) as ctypes types.
_CTYPES = {"v": None, "?": ctypes.c_bool, "c": ctypes.c_char, "f": ctypes.c_float, "d": ctypes.c_double,
           "b": ctypes.c_int8, "B": ctypes.c_uint8, "h": ctypes.c_int16, "H": ctypes.c_uint16, "i": ctypes.c_int32,
           "I": ctypes.c_uint32, "q": ctypes.c_int64, "Q": ctypes.c_uint64}


def _ctype(code):
    kind = _CTYPES[code[-1]]
    for _ in code[:-1]:  # one P per pointer level
        kind = ctypes.POINTER(kind)
    return kind


def _signature(code):
    result, parameters = re.fullmatch(r"(P*[^P(])\((.*)\)", code).groups()
    return _ctype(result), [_ctype(p) for p in re.findall(r"P*[^P]", parameters)]


# name without the ostrel_ prefix: (result type, argument types), for every ext function; a core function
# has the signature of the ext function named after it, whose bits it gives.
SIGNATURES = {name.removeprefix("ostrel_"): _signature(code) for name, code in ostrel_simd._native._c_signatures.items()}


class Library:
    """The single C calls of one library: ext names carry the ostrel_ prefix, core names do not."""

    def __init__(self, path, prefix):
        self.lib = ctypes.CDLL(path)
        self.prefix = prefix

    def __getattr__(self, name):
        restype, argtypes = SIGNATURES[name]
        fn = getattr(self.lib, self.prefix + name)
        fn.restype, fn.argtypes = restype, argtypes
        setattr(self, name, fn)
        return fn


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
