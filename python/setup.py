"""Builds ostrel_simd._native from the checkout's headers, without network:
    pip install ./python --no-build-isolation
OSTREL_SIMD_LIBRARY_DIR, if set at build time, records the directory holding libostrel_simd.so.0 and
libostrel_simd_ext.so.0 (a build tree's or an installed prefix's lib dir) in the module; otherwise the
module finds them through the dynamic loader's search, or OSTREL_SIMD_LIBRARY_DIR at run time."""

import os

from pybind11.setup_helpers import ParallelCompile, Pybind11Extension, build_ext
from setuptools import setup

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.dirname(here)
with open(os.path.join(root, "VERSION")) as f:  # the project's one version, which CMake reads too
    version = f.read().strip()
with open(os.path.join(root, "cmake", "order_flags.txt")) as f:  # the flags that fix every result bit
    order_flags = f.read().split()

ParallelCompile("OSTREL_SIMD_BUILD_JOBS", default=0).install()  # one compiler per source, up to the CPU count

macros = []
library_dir = os.environ.get("OSTREL_SIMD_LIBRARY_DIR")
if library_dir:
    library_dir = os.path.abspath(library_dir)
    macros = [("OSTREL_SIMD_PY_CORE_LIBRARY", f'"{library_dir}/libostrel_simd.so.0"'),
              ("OSTREL_SIMD_PY_EXT_LIBRARY", f'"{library_dir}/libostrel_simd_ext.so.0"')]

setup(
    name="ostrel_simd",
    version=version,
    description="Exact-order vector similarity scores for NumPy arrays (libostrel_simd, libostrel_simd_ext)",
    packages=["ostrel_simd"],
    python_requires=">=3.9",
    install_requires=["numpy"],
    ext_modules=[Pybind11Extension(
        "ostrel_simd._native",
        sorted(os.path.join("src", f) for f in os.listdir(os.path.join(here, "src")) if f.endswith(".cpp")),
        include_dirs=[os.path.join(root, "include"), os.path.join(root, "src")],  # ext/functions.def, index/metric_names.h
        define_macros=macros,
        extra_compile_args=["-march=x86-64"] + order_flags,
        libraries=["dl"],
        cxx_std=17,
    )],
    cmdclass={"build_ext": build_ext},
)
