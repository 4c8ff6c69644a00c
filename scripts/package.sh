#!/usr/bin/env bash
# Builds the .deb (docs/install.md): configures the build folder with the
# options of scripts/test.sh (so a tree the tests built is reused, not
# rebuilt), builds what the package holds (target cpe_installable) and runs
# CPack.
# Usage: scripts/package.sh [build-dir] [output-dir]   (default: build, build-dir/package)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
build=${1:-build}
out=${2:-$build/package}
cmake -S . -B "$build" -G Ninja -DCPE_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target cpe_installable
cpack --config "$build/CPackConfig.cmake" -B "$out"
ls "$out"/*.deb
