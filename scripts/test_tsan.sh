#!/usr/bin/env bash
# ThreadSanitizer run: builds the unit tests, the agent and what the session
# tests start (-DCPE_SANITIZE=thread), runs the unit tests and the
# integration tests that exercise the agent's threads, and fails on any
# ThreadSanitizer report of any process (the reports are collected in
# <build>/tsan-reports/ whether or not the test that caused one noticed it).
# Usage: scripts/test_tsan.sh [build-dir]   (default build-tsan)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
build=${1:-build-tsan}
cmake -S . -B "$build" -G Ninja -DCPE_WERROR=ON -DCPE_SANITIZE=thread >/dev/null
units=()
for d in tests/unit/*/; do
    units+=("unit_$(basename "$d")")
done
# The integration tests start the agent, the simulated router, the store
# tool, the queue sender and the router's own software (plugin_call).
cmake --build "$build" -j "$(nproc)" --target "${units[@]}" cpe_agent narv vexta_tool cpe_notify plugin_call

reports="$(realpath "$build")/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"
export TSAN_OPTIONS="log_path=$reports/tsan second_deadlock_stack=1 suppressions=$(realpath scripts/tsan.supp) ${TSAN_OPTIONS:-}"
status=0
# The unit tests (every test that is neither an integration test nor a
# replay of a fuzz harness), then the integration tests of the agent's
# threads: the session engine, the local channel, the connection requests,
# STUN, the deferred tasks (ScheduleInform timers, the end-of-session walk),
# the file transfers.
ctest --test-dir "$build" -j "$(nproc)" --output-on-failure \
    -E '^(integration\.|fuzz_replay\.|file_images\.)' || status=1
ctest --test-dir "$build" -j "$(nproc)" --output-on-failure \
    -R '^integration\.test_(session_.*|notify|connection_request|stun|tasks|transfers)$' || status=1

shopt -s nullglob
found=("$reports"/tsan*)
if [ ${#found[@]} -ne 0 ]; then
    echo "ThreadSanitizer reports (${#found[@]} processes):"
    for f in "${found[@]}"; do
        echo "--- $f"
        cat "$f"
    done
    status=1
fi
[ "$status" -eq 0 ] && echo "ThreadSanitizer: clean"
exit "$status"
