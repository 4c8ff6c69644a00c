#!/usr/bin/env bash
# An open-ended fuzz campaign, by hand (CI runs the deterministic stage,
# tools/fuzz_smoke.sh). Builds the libFuzzer build (clang, ASan + UBSan) and
# runs each harness named (all when none is) from its kept inputs, with a
# random seed unless one is given, for a time or until stopped.
#
#   scripts/fuzz_campaign.sh [--seconds N | --forever] [--seed S] [--jobs J]
#                            [--merge] [HARNESS...]
#
#   --seconds N  per harness (default 600); --forever runs until Ctrl-C
#   --seed S     libFuzzer's seed (default: a random one, printed)
#   --jobs J     parallel fuzzing processes per harness (default 1)
#   --merge      at the end, add the new inputs that reach new code to
#                tests/fuzz/corpus/<name>/ (minimised; review before a commit)
#
# Findings are kept: every input that crashes, leaks, hangs or runs out of
# memory is copied to tests/fuzz/regressions/<name>/, where the CI stage and
# the replay tests run it from then on (fix the fault, then commit it). The
# campaign's work corpus and logs stay under <build>/campaign/<name>/.
# The build directory is ./build-fuzz (CPE_FUZZ_BUILD_DIR moves it).
set -euo pipefail

src="$(cd "$(dirname "$0")/.." && pwd)"
build="${CPE_FUZZ_BUILD_DIR:-$src/build-fuzz}"
seconds=600 seed="" jobs=1 merge=0
names=()
need_value() { [ $# -ge 2 ] || { echo "$1 needs a value (see $0 --help)" >&2; exit 2; }; }
while [ $# -gt 0 ]; do
    case "$1" in
        --seconds) need_value "$@"; seconds=$2; shift 2 ;;
        --forever) seconds=0; shift ;;
        --seed) need_value "$@"; seed=$2; shift 2 ;;
        --jobs) need_value "$@"; jobs=$2; shift 2 ;;
        --merge) merge=1; shift ;;
        -h|--help) sed -n '2,21p' "$0"; exit 0 ;;
        -*) echo "unknown option: $1 (see $0 --help)" >&2; exit 2 ;;
        *) names+=("$1"); shift ;;
    esac
done
case "$seconds$jobs${seed:-0}" in *[!0-9]*) echo "--seconds, --seed and --jobs take whole numbers" >&2; exit 2 ;; esac

cmake -S "$src" -B "$build" -G Ninja \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCPE_BUILD_FUZZ=ON -DCPE_SANITIZE=ON -DCPE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"

if [ ${#names[@]} -eq 0 ]; then
    for bin in "$build"/tests/fuzz/fuzz_*; do names+=("${bin##*/fuzz_}"); done
fi

# Ctrl-C stops the harness that runs; its findings are still kept and
# merged, then the campaign ends.
interrupted=0
trap 'interrupted=1' INT

status=0
for name in "${names[@]}"; do
    bin="$build/tests/fuzz/fuzz_$name"
    [ -x "$bin" ] || { echo "no harness fuzz_$name under $build/tests/fuzz" >&2; status=1; continue; }
    camp="$build/campaign/$name"
    mkdir -p "$camp/work" "$camp/artifacts"
    run_seed=${seed:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}
    [ "$run_seed" -gt 0 ] || run_seed=1

    kept=()
    for d in "$src/tests/fuzz/corpus/$name" "$src/tests/fuzz/regressions/$name"; do
        [ -d "$d" ] && kept+=("$d")
    done
    opts=(-timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -seed="$run_seed"
          -artifact_prefix="$camp/artifacts/" -max_total_time="$seconds")
    [ -f "$src/tests/fuzz/$name.dict" ] && opts+=(-dict="$src/tests/fuzz/$name.dict")
    [ "$jobs" -gt 1 ] && opts+=(-jobs="$jobs" -workers="$jobs")

    echo "=== fuzz_$name: seed $run_seed, ${seconds:-0} s (0: until stopped), log $camp/log"
    rc=0
    (cd "$camp" && "$bin" "${opts[@]}" "$camp/work" "${kept[@]}") >"$camp/log" 2>&1 || rc=$?
    tail -n 12 "$camp/log"

    found=0
    mkdir -p "$src/tests/fuzz/regressions/$name"
    for f in "$camp"/artifacts/crash-* "$camp"/artifacts/leak-* "$camp"/artifacts/timeout-* "$camp"/artifacts/oom-*; do
        [ -f "$f" ] || continue
        cp "$f" "$src/tests/fuzz/regressions/$name/"
        echo "finding kept: tests/fuzz/regressions/$name/${f##*/}"
        found=1
    done
    if [ "$found" = 1 ] || { [ "$rc" -ne 0 ] && [ "$rc" -ne 130 ]; }; then status=1; fi

    if [ "$merge" = 1 ] && [ -d "$src/tests/fuzz/corpus/$name" ]; then
        "$bin" -merge=1 "$src/tests/fuzz/corpus/$name" "$camp/work" >"$camp/merge.log" 2>&1 || status=1
        echo "merged into tests/fuzz/corpus/$name: $(grep -o 'added [0-9]* new units' "$camp/merge.log" || echo 'see merge.log')"
    fi
    [ "$interrupted" = 1 ] && break
done
exit "$status"
