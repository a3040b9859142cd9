"""The environment of a program whose BLAS should run at its best.

A machine may pin OpenBLAS's kernel set and L2 size for other programs (an older set that the older
OpenBLAS builds need); a peer measured against us runs without those pins, at OpenBLAS's own choice,
or at the kernel set given.
"""

BLAS_PINS = ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")


def blas_env(env, kernel=None):
    """`env` without the pins; with OPENBLAS_CORETYPE=kernel when a kernel set is given."""
    env = {name: value for name, value in env.items() if name not in BLAS_PINS}
    if kernel:
        env["OPENBLAS_CORETYPE"] = kernel
    return env
