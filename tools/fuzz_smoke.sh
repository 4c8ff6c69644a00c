#!/usr/bin/env bash
# Short fuzz run for CI: builds the libFuzzer build (clang, ASan + UBSan) and
# runs every fuzz_* harness for a bounded time over its seed corpus and the
# inputs that once crashed it. Fails when any harness crashes, leaks, hangs
# or runs out of memory; the offending inputs are kept under
# <build>/fuzz-artifacts/<name>/.
#
#   tools/fuzz_smoke.sh                 30 s per harness, build in ./build-fuzz
#   FUZZ_SECONDS=120 tools/fuzz_smoke.sh
#   CPE_FUZZ_BUILD_DIR=/tmp/bf tools/fuzz_smoke.sh
set -euo pipefail

src="$(cd "$(dirname "$0")/.." && pwd)"
build="${CPE_FUZZ_BUILD_DIR:-$src/build-fuzz}"
seconds="${FUZZ_SECONDS:-30}"

cmake -S "$src" -B "$build" -G Ninja \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCPE_BUILD_FUZZ=ON -DCPE_SANITIZE=ON -DCPE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

shopt -s nullglob
harnesses=("$build"/tests/fuzz/fuzz_*)
if [ ${#harnesses[@]} -eq 0 ]; then
    echo "no fuzz harness built under $build/tests/fuzz" >&2
    exit 1
fi

status=0
for bin in "${harnesses[@]}"; do
    [ -x "$bin" ] || continue
    name="${bin##*/fuzz_}"
    artifacts="$build/fuzz-artifacts/$name"
    rm -rf "$artifacts"
    mkdir -p "$work/$name" "$artifacts"

    # New units go to the scratch directory; the checked-in corpus is only read.
    dirs=("$work/$name")
    for d in "$src/tests/fuzz/corpus/$name" "$src/tests/fuzz/regressions/$name"; do
        [ -d "$d" ] && dirs+=("$d")
    done
    opts=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
          -artifact_prefix="$artifacts/")
    [ -f "$src/tests/fuzz/$name.dict" ] && opts+=(-dict="$src/tests/fuzz/$name.dict")

    log="$artifacts/log"
    if "$bin" "${opts[@]}" "${dirs[@]}" >"$log" 2>&1; then
        runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
        echo "ok   fuzz_$name: ${runs:-?} executions in ${seconds} s"
    else
        echo "FAIL fuzz_$name (inputs and log in $artifacts)"
        tail -n 40 "$log"
        status=1
    fi
done
exit "$status"
