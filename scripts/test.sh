#!/usr/bin/env bash
# Builds everything and runs all tests (unit, integration, fuzz replays).
# Usage: scripts/test.sh [build-dir] [extra cmake options...]
# The default folder "build" is configured with the options scripts/demo.sh
# uses, so a demo build is reused, not rebuilt.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
build=${1:-build}
shift || true
cmake -S . -B "$build" -G Ninja -DCPE_WERROR=ON "$@"
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" -j "$(nproc)" --output-on-failure
