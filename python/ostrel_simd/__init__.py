"""ostrel_simd: exact-order vector similarity scores for NumPy arrays.

Every result has the bits of the C function its docstring names (libostrel_simd_ext, which gives the
core libostrel_simd's bits on every x86-64 CPU). Arrays are used in place, never copied or converted:
float32 / uint8 / uint16 / int64 as each function says (dot, l2sq and their many forms also take float16,
int8 and uint8 arrays, and uint16 bfloat16 patterns with dtype='bf16'), native byte order, C-contiguous (any alignment),
with the stated rank. A wrong dtype or a non-array raises TypeError; a wrong rank, shape, layout (Fortran
order, strided slices), mismatched dimensions, or an id or code out of range raises ValueError; each
message starts with the argument's name. Python floats passed as float parameters are rounded to the
nearest float32. The GIL is released around the C calls; every function may run on many threads.

The libraries are opened when the module is imported: from OSTREL_SIMD_LIBRARY_DIR if set, else where
the build recorded them, else through the dynamic loader's search (see library_paths()).
"""

from . import _native

# The native module's functions are the package's: one list, the module's own.
__all__ = sorted(name for name in dir(_native) if not name.startswith("_"))
globals().update((name, getattr(_native, name)) for name in __all__)
