#!/usr/bin/env bash
# The layer check: every #include "folder/..." in agent/ must name a folder
# that the including file's folder may use. The rules are the layer table of
# docs/architecture.md (the rows between the markers "<!-- layers -->" and
# "<!-- /layers -->"): | `agent/X/` | what it holds | `a`, `b`, ... |.
# A folder may use the folders its row lists and itself, nothing else.
# Prints every file, line and rule that is broken; exit 1 when there is one.
# Usage: scripts/check_layers.sh [source-root]
set -euo pipefail
root=${1:-"$(cd "$(dirname "$0")/.." && pwd)"}
table="$root/docs/architecture.md"
[ -f "$table" ] || { echo "no layer table: $table" >&2; exit 2; }

python3 - "$root" "$table" <<'PY'
import os, re, sys
root, table = sys.argv[1], sys.argv[2]
text = open(table, encoding="utf-8").read()
m = re.search(r"<!-- layers -->(.*?)<!-- /layers -->", text, re.S)
if not m:
    sys.exit("no layer table between <!-- layers --> and <!-- /layers --> in " + table)
rules = {}
for line in m.group(1).splitlines():
    cells = [c.strip() for c in line.strip().strip("|").split("|")]
    if len(cells) < 3 or not cells[0].startswith("`agent/"):
        continue
    folder = cells[0].strip("`").removeprefix("agent/").strip("/")
    uses = re.findall(r"`([a-z_]+)`", cells[-1])
    rules[folder] = set(uses) | {folder}
if not rules:
    sys.exit("the layer table of " + table + " has no rows")

agent = os.path.join(root, "agent")
broken = 0
include = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/[^"]+"')
for dirpath, _, files in os.walk(agent):
    rel = os.path.relpath(dirpath, agent)
    if rel == ".":
        continue
    folder = rel.split(os.sep)[0]
    for f in sorted(files):
        if not f.endswith((".cpp", ".h", ".inc")):
            continue
        path = os.path.join(dirpath, f)
        if folder not in rules:
            print(f"agent/{rel}/{f}: folder agent/{folder}/ has no row in the layer table")
            broken += 1
            continue
        with open(path, encoding="utf-8", errors="replace") as fh:
            for n, line in enumerate(fh, 1):
                mm = include.match(line)
                if not mm:
                    continue
                target = mm.group(1)
                if target not in rules and not os.path.isdir(os.path.join(agent, target)):
                    continue  # not a folder of the agent
                if target not in rules[folder]:
                    allowed = ", ".join(sorted(rules[folder] - {folder})) or "nothing"
                    print(f"agent/{rel}/{f}:{n}: includes {target}/: agent/{folder}/ may use {allowed}")
                    broken += 1
# The build must say the same: each layer's library links only what its row
# allows (agent/CMakeLists.txt, cpe_layer(folder USES agent_x ...)).
cmake = os.path.join(agent, "CMakeLists.txt")
if os.path.exists(cmake):
    src = open(cmake, encoding="utf-8").read()
    for mm in re.finditer(r"cpe_layer\(\s*([a-z_]+)([^)]*)\)", src):
        folder, args = mm.group(1), mm.group(2)
        for used in re.findall(r"\bagent_([a-z_]+)", args):
            if folder not in rules:
                print(f"agent/CMakeLists.txt: layer {folder} has no row in the layer table")
                broken += 1
                break
            if used not in rules[folder]:
                print(f"agent/CMakeLists.txt: agent_{folder} links agent_{used}: agent/{folder}/ may use "
                      + (", ".join(sorted(rules[folder] - {folder})) or "nothing"))
                broken += 1
if broken:
    print(f"layer check: {broken} include(s) break the layer table (docs/architecture.md)")
    sys.exit(1)
print(f"layer check: clean ({len(rules)} layers)")
PY
