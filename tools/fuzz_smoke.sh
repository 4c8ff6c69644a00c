#!/usr/bin/env bash
# The fuzz stage of CI, deterministic: builds the libFuzzer build (clang,
# ASan + UBSan), then for every fuzz_* harness
#   1. replays each kept input (tests/fuzz/corpus/<name>/ and
#      tests/fuzz/regressions/<name>/) once;
#   2. fuzzes from those inputs for a fixed number of runs from a fixed seed.
# The same tree gives the same inputs and so the same verdict on every run.
# Fails when any harness crashes, leaks, hangs or runs out of memory; the
# offending inputs and the log are kept under <build>/fuzz-artifacts/<name>/.
# New inputs go to a scratch directory: the checked-in corpus is only read.
# Open-ended campaigns (random seeds, any length, findings kept) are
# scripts/fuzz_campaign.sh.
#
#   tools/fuzz_smoke.sh                        every harness, build in ./build-fuzz
#   tools/fuzz_smoke.sh mask soap              only these harnesses
#   FUZZ_RUNS=50000 FUZZ_SEED=7 tools/fuzz_smoke.sh
#                     runs per harness (default 100000) and seed (default 1)
#   FUZZ_JOBS=1 tools/fuzz_smoke.sh            harnesses at once (default: the cores)
#   CPE_FUZZ_BUILD_DIR=/tmp/bf tools/fuzz_smoke.sh
set -euo pipefail

src="$(cd "$(dirname "$0")/.." && pwd)"
build="${CPE_FUZZ_BUILD_DIR:-$src/build-fuzz}"
runs="${FUZZ_RUNS:-100000}"
seed="${FUZZ_SEED:-1}"
jobs="${FUZZ_JOBS:-$(nproc)}"
case "$runs$seed$jobs" in *[!0-9]*) echo "FUZZ_RUNS, FUZZ_SEED and FUZZ_JOBS are whole numbers" >&2; exit 2 ;; esac
[ "$jobs" -gt 0 ] || jobs=1
[ "$seed" -gt 0 ] || { echo "FUZZ_SEED 0 would pick a random seed" >&2; exit 2; }

cmake -S "$src" -B "$build" -G Ninja \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCPE_BUILD_FUZZ=ON -DCPE_SANITIZE=ON -DCPE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# What makes two runs from the same seed differ: values compared in the code
# under test that hold addresses (they feed the mutations), so address-space
# randomisation is switched off for the harnesses; and libFuzzer's reloading
# of its output directory on a timer (-reload=0).
fixed=(setarch "$(uname -m)" -R)
if ! "${fixed[@]}" true 2>/dev/null; then
    echo "note: setarch -R is not allowed here; runs may differ in detail" >&2
    fixed=()
fi

shopt -s nullglob
if [ $# -gt 0 ]; then
    harnesses=()
    for name in "$@"; do harnesses+=("$build/tests/fuzz/fuzz_$name"); done
else
    harnesses=("$build"/tests/fuzz/fuzz_*)
fi
if [ ${#harnesses[@]} -eq 0 ]; then
    echo "no fuzz harness built under $build/tests/fuzz" >&2
    exit 1
fi

# One harness; its verdict line goes to $work/<name>.verdict.
fuzz_one() {
    local bin=$1 name=${1##*/fuzz_}
    local artifacts="$build/fuzz-artifacts/$name" verdict="$work/$name.verdict"
    if [ ! -x "$bin" ]; then
        echo "FAIL fuzz_$name: not built" >"$verdict"
        return 1
    fi
    rm -rf "$artifacts"
    mkdir -p "$work/$name" "$artifacts"

    local kept=() d
    for d in "$src/tests/fuzz/corpus/$name" "$src/tests/fuzz/regressions/$name"; do
        [ -d "$d" ] && kept+=("$d")
    done
    local opts=(-timeout=10 -rss_limit_mb=2048 -reload=0 -artifact_prefix="$artifacts/")
    [ -f "$src/tests/fuzz/$name.dict" ] && opts+=(-dict="$src/tests/fuzz/$name.dict")
    local log="$artifacts/log"

    # 1. Every kept input once, by name (files given one by one are only run).
    local files=() f
    if [ ${#kept[@]} -gt 0 ]; then
        while IFS= read -r -d '' f; do files+=("$f"); done < <(find "${kept[@]}" -type f -print0 | sort -z)
    fi
    if [ ${#files[@]} -gt 0 ] && ! "${fixed[@]}" "$bin" "${opts[@]}" "${files[@]}" >"$log" 2>&1; then
        echo "FAIL fuzz_$name: a kept input fails (log in $artifacts)" >"$verdict"
        return 1
    fi

    # 2. A fixed number of runs from a fixed seed.
    if "${fixed[@]}" "$bin" "${opts[@]}" -seed="$seed" -runs="$runs" -print_final_stats=1 \
        "$work/$name" "${kept[@]}" >>"$log" 2>&1; then
        # The inputs it made (named by their SHA-1): equal runs, equal prints.
        local made
        made=$(find "$work/$name" -type f | wc -l)
        local print
        print=$(find "$work/$name" -type f -printf '%f\n' | sort | sha256sum | cut -c1-12)
        echo "ok   fuzz_$name: ${#files[@]} kept inputs replayed, $runs runs from seed $seed," \
             "$made new inputs (print $print)" >"$verdict"
    else
        echo "FAIL fuzz_$name: seed $seed (inputs and log in $artifacts)" >"$verdict"
        return 1
    fi
}

# The harnesses are independent processes, so running several at once
# changes nothing in what each of them does.
for bin in "${harnesses[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    fuzz_one "$bin" &
done
wait

status=0
for bin in "${harnesses[@]}"; do
    name=${bin##*/fuzz_}
    [ -f "$work/$name.verdict" ] || echo "FAIL fuzz_$name: ended without a verdict" >"$work/$name.verdict"
    cat "$work/$name.verdict"
    if ! grep -q '^ok ' "$work/$name.verdict"; then
        status=1
        [ -f "$build/fuzz-artifacts/$name/log" ] && tail -n 40 "$build/fuzz-artifacts/$name/log"
    fi
done
exit "$status"
