#!/usr/bin/env bash
# The lock check: compiles the agent library and its programs with clang and
# -Wthread-safety (CMake option CPE_THREAD_SAFETY), so that every access to a
# variable a lock guards, and every call of a function that needs a lock
# held, is checked against the annotations (agent/base/thread_safety.h).
# Nothing is run. Usage: scripts/check_locks.sh [build-dir]   (default build-locks)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh clang
build=${1:-build-locks}
cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCPE_THREAD_SAFETY=ON -DCPE_WERROR=ON -DCPE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target cpe_agent cpe_check_params
echo "lock annotations: clean"
