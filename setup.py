"""Builds the ostrel_simd wheel through the project's CMake build, so the sources, flags and version
have one home (CMakeLists.txt files, VERSION). The wheel carries the extension module and both shared
libraries under their SONAMEs; the module finds them beside it through its $ORIGIN run path.

OSTREL_SIMD_CMAKE_BUILD_DIR names an already configured build tree to build and take the package
from (the tests do so, to reuse the release build); otherwise a fresh one is configured under the
setuptools build directory with only the libraries and the package. OSTREL_SIMD_BUILD_JOBS caps the
compile jobs (default: the CPUs this process may use)."""

import os
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "VERSION")) as f:
    version = f.read().strip()

# Off: everything that the package does not need (tests, examples, benchmarks, tools).
CONFIGURE = ["-DCMAKE_BUILD_TYPE=Release", "-DOSTREL_SIMD_BUILD_PYTHON=ON", "-DOSTREL_SIMD_BUILD_TESTS=OFF",
             "-DOSTREL_SIMD_BUILD_EXAMPLES=OFF", "-DOSTREL_SIMD_BUILD_BENCH=OFF", "-DOSTREL_SIMD_BUILD_TOOLS=OFF"]
LIBRARIES = ["libostrel_simd.so.0", "libostrel_simd_ext.so.0"]  # beside the module, as the build tree has them


def run(command):
    print(" ".join(command), flush=True)
    subprocess.run(command, check=True)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = os.environ.get("OSTREL_SIMD_CMAKE_BUILD_DIR")
        if not build_dir:
            build_dir = os.path.abspath(os.path.join(self.build_temp, "cmake"))
            generator = ["-G", "Ninja"] if shutil.which("ninja") else []
            run(["cmake", "-S", here, "-B", build_dir, *generator, *CONFIGURE, f"-DPython_EXECUTABLE={sys.executable}"])
        jobs = os.environ.get("OSTREL_SIMD_BUILD_JOBS") or str(len(os.sched_getaffinity(0)))
        run(["cmake", "--build", build_dir, "--target", "ostrel_simd_python", "--parallel", jobs])
        built = os.path.join(build_dir, "python", "ostrel_simd")
        module = [f for f in os.listdir(built) if f.startswith("_native.") and f.endswith(".so")]
        if len(module) != 1:
            sys.exit(f"setup.py: expected one _native module in {built}, found {module or 'none'}")
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(os.path.join(built, module[0]), target)
        for name in LIBRARIES:
            shutil.copyfile(os.path.join(built, name), os.path.join(os.path.dirname(target), name))


setup(
    version=version,
    packages=["ostrel_simd"],
    package_dir={"": "python"},
    package_data={"ostrel_simd": ["__init__.pyi", "py.typed"]},
    ext_modules=[Extension("ostrel_simd._native", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
