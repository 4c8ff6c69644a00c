#!/usr/bin/env bash
# Builds the agent and runs it on a sandbox root with the bundled
# configuration, then shows its log.
# Usage: scripts/demo.sh [seconds-to-run]
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"

seconds=${1:-3}
root=$(mktemp -d "${TMPDIR:-/tmp}/cpe-sandbox.XXXXXX")
mkdir -p "$root/conf" "$root/lib"
export CPE_ROOT=$root
# The agent starts only with its device plug-in and both definition files.
cp build/platform/narv/libnarv.so "$root/lib/"
cp conf/param.xml conf/param_tr181.xml "$root/conf/"
build/platform/vexta/vexta seed conf/demo.seed

echo "Sandbox root: $root"
build/agent/cpe_agent -F "$root/conf/" -M 1 &
pid=$!
sleep "$seconds"
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true

echo "----- $root/conf/cpe.log -----"
cat "$root/conf/cpe.log"
echo "----- $root/conf/agent.conf (credentials masked) -----"
sed -e '3s/.*/***/' -e '10s/.*/***/' "$root/conf/agent.conf"
