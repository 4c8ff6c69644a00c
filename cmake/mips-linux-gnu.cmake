# Cross build for 32-bit big-endian MIPS (Debian's g++-mips-linux-gnu), run
# under user-mode emulation (Debian's qemu-user). scripts/test_mips.sh uses
# it; by hand:
#   scripts/cross_deps.sh build-mips
#   cmake -S . -B build-mips -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mips-linux-gnu.cmake \
#         -DCPE_CROSS_PREFIX=$PWD/build-mips/deps/prefix
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)

set(CPE_CROSS_TRIPLET mips-linux-gnu)
set(CPE_CROSS_SYSROOT /usr/${CPE_CROSS_TRIPLET})
set(CMAKE_C_COMPILER ${CPE_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${CPE_CROSS_TRIPLET}-g++)

# 64-bit time_t (and with it 64-bit off_t) on a 32-bit target: the agent must
# keep working after January 2038. scripts/cross_deps.sh builds the libraries
# with the same definitions.
set(CPE_CROSS_DEFINES "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
set(CMAKE_C_FLAGS_INIT "${CPE_CROSS_DEFINES}")
set(CMAKE_CXX_FLAGS_INIT "${CPE_CROSS_DEFINES}")

# The libraries cross-built from Debian's sources (scripts/cross_deps.sh).
if(NOT CPE_CROSS_PREFIX AND DEFINED ENV{CPE_CROSS_PREFIX})
  set(CPE_CROSS_PREFIX $ENV{CPE_CROSS_PREFIX})
endif()
# try_compile projects read this file again and need the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CPE_CROSS_PREFIX)

set(CMAKE_FIND_ROOT_PATH ${CPE_CROSS_SYSROOT} ${CPE_CROSS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config must see the target's .pc files only, never the host's.
if(CPE_CROSS_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} "${CPE_CROSS_PREFIX}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()

# No binfmt registration is assumed: every MIPS program is started through
# the emulator, with the target's loader and libraries under -L.
find_program(CPE_QEMU_MIPS qemu-mips)
if(CPE_QEMU_MIPS)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CPE_QEMU_MIPS} -L ${CPE_CROSS_SYSROOT})
endif()
