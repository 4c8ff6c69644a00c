#!/usr/bin/env bash
# Builds the agent and runs it on a sandbox root: the simulated router, the
# shipped definition files and a seeded configuration store.
#
#   scripts/demo.sh                     one whole session with the local test ACS
#                                       (digest authentication), then the logs
#   scripts/demo.sh --acs URL [--user U --password P]
#                                       runs the agent against that ACS until Ctrl-C
#
# Options: --keep keeps the sandbox directory; --level N sets the log level.
set -euo pipefail
cd "$(dirname "$0")/.."

acs_url="" user="cpe" password="cpe-password" keep=0 level=4
# An option that takes a value must be followed by one.
value_of() {
    if [ $# -lt 2 ] || [ -z "$2" ]; then
        echo "$1 needs a value (see $0 --help)" >&2
        exit 2
    fi
}
while [ $# -gt 0 ]; do
    case "$1" in
        --acs) value_of "$@"; acs_url=$2; shift 2 ;;
        --user) value_of "$@"; user=$2; shift 2 ;;
        --password) value_of "$@"; password=$2; shift 2 ;;
        --keep) keep=1; shift ;;
        --level) value_of "$@"; level=$2; shift 2 ;;
        -h|--help) sed -n '2,11p' "$0"; exit 0 ;;
        *) echo "unknown option: $1 (see $0 --help)" >&2; exit 2 ;;
    esac
done

# Only what the demo builds and runs: no test libraries, no test peers.
scripts/deps.sh --for build
# The same folder and options as scripts/test.sh, so that neither rebuilds
# what the other built (the tests are left out of the demo's configuration,
# scripts/test.sh puts them back); only the three programs the demo runs are
# built.
cmake -S . -B build -G Ninja -DCPE_WERROR=ON -DCPE_BUILD_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)" --target cpe_agent vexta_tool narv

root=$(mktemp -d "${TMPDIR:-/tmp}/cpe-sandbox.XXXXXX")
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
    if [ "$keep" = 1 ]; then echo "Sandbox kept (the agent's log is $root/conf/cpe.log): $root"; return; fi
    # The agent's message queue outlives it; its key is made from param.xml.
    python3 -c 'import ctypes, sys
c = ctypes.CDLL(None)
k = c.ftok(sys.argv[1].encode(), 255)
q = c.msgget(k, 0) if k != -1 else -1
if q >= 0: c.msgctl(q, 0, None)' "$root/conf/param.xml" 2>/dev/null || true
    rm -rf "$root"
    echo "Sandbox removed; scripts/demo.sh --keep keeps it, with the agent's log."
}
trap cleanup EXIT

mkdir -p "$root/conf" "$root/lib"
cp build/platform/narv/libnarv.so "$root/lib/libnarv.so"
cp conf/param.xml conf/param_tr181.xml "$root/conf/"
export CPE_ROOT=$root
# The agent's local listener on any free port (1234 may be taken here).
export CPE_CLI_PORT=0
vexta=build/platform/vexta/vexta
$vexta seed conf/demo.seed

if [ -z "$acs_url" ]; then
    python3 tools/test_acs.py --port 0 --path /acs --auth digest --user "$user" --password "$password" \
        --sessions 1 --transcript "$root/transcript.json" > "$root/acs.out" 2>&1 &
    acs_pid=$!
    pids+=("$acs_pid")
    for _ in $(seq 100); do [ -s "$root/acs.out" ] && break; sleep 0.1; done
    acs_url=$(head -n 1 "$root/acs.out" | awk '{print $2}')
    [ -n "$acs_url" ] || { echo "the test ACS did not start:" >&2; cat "$root/acs.out" >&2; exit 1; }
fi

$vexta set 0x300005 --text "$acs_url"
$vexta set 0x300006 --text "$user"
$vexta set 0x300007 --text "$password"
echo "Sandbox root: $root"
echo "ACS: $acs_url"

build/agent/cpe_agent -F "$root/conf/" -M 1 -L "$level" -S 4096 > "$root/agent.out" 2>&1 &
agent_pid=$!
pids+=("$agent_pid")

if [ -n "${acs_pid:-}" ]; then
    # One session: the test ACS ends after it.
    for _ in $(seq 300); do kill -0 "$acs_pid" 2>/dev/null || break; sleep 0.1; done
    echo
    echo "----- what the ACS saw -----"
    cat "$root/acs.out"
    echo
    echo "----- the session in the agent's log (cpe.log) -----"
    grep -E 'Send Inform|Generate Inform|HTTP/1\.1 [0-9]+|NEED AUTH|Process method|Insert send_qbuf|comm stop|Handler thread will closed|Initialize (comm|handler) success' \
        "$root/conf/cpe.log" | cut -c 26- || true
else
    echo "The agent runs (pid $agent_pid); its log follows. Ctrl-C stops it."
    tail -n +1 -F "$root/conf/cpe.log" &
    pids+=("$!")
    wait "$agent_pid"
fi
