# Cross build for 64-bit ARM Linux with Debian's cross compiler (g++-aarch64-linux-gnu) and its sysroot
# (libc6-dev-arm64-cross); tests run under qemu-aarch64 (qemu-user) with the same sysroot.
#   cmake --workflow --preset aarch64
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(OSTREL_SIMD_AARCH64_SYSROOT /usr/aarch64-linux-gnu CACHE PATH "Target libraries and headers")
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Target headers and libraries from the sysroot only; programs (ninja, qemu) from the host.
set(CMAKE_FIND_ROOT_PATH ${OSTREL_SIMD_AARCH64_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L ${OSTREL_SIMD_AARCH64_SYSROOT})
