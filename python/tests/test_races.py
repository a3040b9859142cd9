"""Another Python thread writes into the id and code arrays while a call runs with the GIL released:
the C call reads only what was checked, so each call returns valid scores or raises ValueError, and
never reads outside rows or a table. Each race runs in a child process, so that a crash is reported
as this test's failure rather than ending the test session."""

import subprocess
import sys
import textwrap

import pytest

RACE = textwrap.dedent("""
    import ctypes, mmap, sys, threading, time
    import numpy as np
    import ostrel_simd

    kind = sys.argv[1]
    rng = np.random.default_rng(1)
    stop = threading.Event()

    def writer(target, good, bad):
        while not stop.is_set():
            target[:] = good
            time.sleep(0.0005)  # the GIL goes to the caller with good values: its checks pass
            target[:] = bad     # ... and then changes under the running call
            time.sleep(0.0002)

    # The table ends at a page followed by a page with no access: a code past the cluster count
    # that reached the C call would read there and fault.
    page = mmap.PAGESIZE
    region = mmap.mmap(-1, 2 * page)
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    base_address = ctypes.addressof(ctypes.c_char.from_buffer(region))
    assert libc.mprotect(base_address + page, page, 0) == 0
    table = np.frombuffer(region, dtype=np.float32, count=4 * 16, offset=page - 4 * 16 * 4).reshape(4, 16)
    table[:] = rng.standard_normal((4, 16))

    rows = rng.standard_normal((1000, 64)).astype(np.float32)
    if kind == "ids":
        good = rng.integers(0, 1000, 200_000).astype(np.int64)
        bad = np.full_like(good, 1 << 40)
        target = good.copy()
        call = lambda: ostrel_simd.dot_ids(rows[0], rows, target)
        want = ostrel_simd.dot_ids(rows[0], rows, good)
    else:
        good = rng.integers(0, 16, (200_000, 4), dtype=np.uint8)
        bad = np.full_like(good, 255)
        target = good.copy()
        call = lambda: (ostrel_simd.assemble if kind == "codes" else
                        lambda t, c: ostrel_simd.decoded_cosine(t, t, c, 1.0))(table, target)
        want = call()
    thread = threading.Thread(target=writer, args=(target, good, bad))
    thread.start()
    returned = rejected = 0
    try:
        for _ in range(60):
            try:
                got = call()
            except ValueError as e:
                assert str(e).startswith("ids" if kind == "ids" else "codes"), e
                rejected += 1
                last = str(e)
                continue
            # A call that returns read only good values (bad ones are rejected), which never change:
            # it has the single-threaded bits.
            assert np.array_equal(got.view(np.uint32), want.view(np.uint32))
            returned += 1
    finally:
        stop.set()
        thread.join()
    print(f"{kind}: {returned} returned, {rejected} rejected", last if rejected else "")
""")


@pytest.mark.parametrize("kind", ["ids", "codes", "cosine"])
def test_writers_racing_calls(kind):
    result = subprocess.run([sys.executable, "-c", RACE, kind], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, f"exit {result.returncode}\n{result.stdout}\n{result.stderr}"
