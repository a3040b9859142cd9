"""ostrel_simd: exact-order vector similarity scores and search indexes for NumPy arrays.

Indexes: FlatIndex (exact search), PQIndex (product quantization), IVFPQIndex (inverted-file PQ) and
HNSWIndex (a graph), with add(x), search(q, k) -> (distances, ids), save(path) / load(path) and a thread
count; their results equal the search program's (ostrel-search) bit for bit, on every CPU and at every
thread count.

Every function's result has the bits of the C function its docstring names (libostrel_simd_ext, which gives the
core libostrel_simd's bits on every x86-64 CPU). Arrays are used in place, never copied or converted:
float32 / uint8 / uint16 / int64 as each function says, native byte order, C-contiguous (any alignment),
with the stated rank; dot, l2sq and their many forms also take float16, int8 and uint8 vectors, and
uint16 bfloat16 patterns with dtype='bf16' (the arrays' dtype picks the C function), and hamming,
hamming_many and hamming_ids score bits packed into uint8 arrays. A wrong dtype or a non-array raises TypeError; a wrong rank, shape, layout (Fortran
order, strided slices), mismatched dimensions, or an id or code out of range raises ValueError; each
message starts with the argument's name. Python floats passed as float parameters are rounded to the
nearest float32. The GIL is released around the C calls; every function may run on many threads.

Both libraries ship inside the package, beside the extension module, which finds them through its
$ORIGIN run path (LD_LIBRARY_PATH, searched first by the loader, can point it at other copies; see
library_paths()).
"""

from . import _native
from ._native import __version__

# The native module's functions and index classes are the package's: one list, the module's own.
__all__ = sorted(name for name in dir(_native) if not name.startswith("_"))
globals().update((name, getattr(_native, name)) for name in __all__)
