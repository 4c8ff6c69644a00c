#!/usr/bin/env bash
# Builds everything and runs all tests (unit, integration, fuzz replays).
# Usage: scripts/test.sh [build-dir] [extra cmake options...]
#        scripts/test.sh --target mips [...]   (scripts/test_mips.sh: the cross build under emulation)
# The default folder "build" is configured with the options scripts/demo.sh
# uses, so a demo build is reused, not rebuilt.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--target" ]; then
    [ "${2:-}" = "mips" ] || { echo "unknown target: ${2:-}" >&2; exit 2; }
    shift 2
    exec scripts/test_mips.sh "$@"
fi

scripts/deps.sh
build=${1:-build}
shift || true
# The tests explicitly: scripts/demo.sh configures the same folder without them.
cmake -S . -B "$build" -G Ninja -DCPE_WERROR=ON -DCPE_BUILD_TESTS=ON "$@"
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" -j "$(nproc)" --output-on-failure
