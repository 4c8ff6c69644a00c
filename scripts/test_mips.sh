#!/usr/bin/env bash
# Builds everything for 32-bit big-endian MIPS (64-bit time_t) and runs the
# unit and integration tests under user-mode emulation (qemu-mips); with a
# native build beside it, also the comparison of kept files across the two
# builds. Usage: scripts/test_mips.sh [build-dir] [native-build-dir] [extra cmake options...]
# Defaults: build-mips and build (used when it holds a native build).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh g++-mips-linux-gnu qemu-user dpkg-dev googletest
build=${1:-build-mips}
native=${2:-build}
shift $(( $# < 2 ? $# : 2 ))

scripts/cross_deps.sh "$build"
peer=()
if [ -x "$native/tests/file_images/file_images" ]; then
    peer=(-DCPE_PEER_BUILD_DIR="$(realpath "$native")")
else
    echo "no native build in $native: the comparison of kept files across builds is left out"
fi
cmake -S . -B "$build" -G Ninja -DCPE_WERROR=ON \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mips-linux-gnu.cmake" \
    -DCPE_CROSS_PREFIX="$(realpath "$build")/deps/prefix" "${peer[@]}" "$@"
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" -j "$(nproc)" --output-on-failure ${CPE_MIPS_CTEST_ARGS:-}
