#!/usr/bin/env bash
# The state views a hook or the desktop app starts, on a large cache (a map of 10,000 paths over
# 1,000 elements, 50 rules, a state document of about 5 MB), each against python3 loading the
# same files with yaml.CSafeLoader (the ratio A/B, run in turn):
#   state lookup -f        vs loading the map and the rules
#   state context -f       vs loading the map, the rules and the state
#   state impact --json    vs loading the map and the rules, with 200 changed files (150 mapped,
#                          50 unknown); git's own time (its two path queries) is measured apart
#                          and taken off.
# Median figures from farm-bench. A measurement, not a test; build a release tree first:
#
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/release --target tavrin
#   bench/state-views-bench.sh [binary] [runs, default 15]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
binary=$(realpath "${1:-build/release/tavrin}")
runs=${2:-15}

bench_repo
git -c user.name=b -c user.email=b@example.com commit -q --allow-empty -m start
printf '.tavrin/.platform/\n' >.gitignore
cache=.tavrin/.platform
mkdir -p "$cache"

/usr/bin/python3 - "$cache" <<'PY'
import os, random, sys, yaml
cache = sys.argv[1]
random.seed(5)
ELEMENTS, PATHS, RULES = 1000, 10000, 50
def element(i): return f"architecture.element-{i}"
def path(i): return f"services/module{i % 97}/pkg{i % 13}/file{i}.go"
words = ("cache ledger commit agent schema route queue worker index token review deploy "
         "request handler session billing invoice payment account storage").split()
def sentence(n): return " ".join(random.choice(words) for _ in range(n)).capitalize() + "."
mapping = {"metadata": {"version": "1"}}
for e in range(ELEMENTS):
    mapping[element(e)] = [{"file": path(p), "methods": ["run"], "role": "worker"}
                           for p in range(e, PATHS, ELEMENTS)]
checks = {f"rule-{r}": {"description": f"Rule number {r}",
                        "scope": [element(r * 7), element(r * 13 % ELEMENTS)],
                        "applicable_files": [f"services/module{r}/*.go", f"module{r}/"]}
          for r in range(RULES)}
state = {"metadata": {"version": 3, "serial": 1},
         "architecture": {f"element-{e}": {"type": "service", "description": sentence(30),
                                           "facts": [sentence(25) for _ in range(28)]}
                          for e in range(ELEMENTS)}}
for name, doc in (("tavrinmap.yaml", mapping), ("tavrinrules.yaml", {"checks": checks}),
                  ("tavrinstate.yaml", state)):
    with open(os.path.join(cache, name), "w") as out:
        yaml.safe_dump(doc, out, default_flow_style=False)
for i in range(0, 1500, 10):
    os.makedirs(os.path.dirname(path(i)), exist_ok=True)
    open(path(i), "w").write("package x\n")
for n in range(50):
    os.makedirs("unknown", exist_ok=True)
    open(f"unknown/new{n}.go", "w").write("package y\n")
PY
echo "cache: $(du -k "$cache"/tavrinmap.yaml | cut -f1) KB map, $(du -k "$cache"/tavrinrules.yaml | cut -f1) KB rules, $(du -k "$cache"/tavrinstate.yaml | cut -f1) KB state"

load() {  # the python3 yardstick: CSafeLoader over the named cache files
    local files=""
    for name in "$@"; do files="$files '$cache/$name'"; done
    echo "/usr/bin/python3 -c \"import sys, yaml; [yaml.load(open(f), Loader=yaml.CSafeLoader) for f in sys.argv[1:]]\" $files"
}

mapped=services/module0/pkg0/file0.go
echo "state lookup -f  / load map+rules:        $(median_ratio --vs "$(load tavrinmap.yaml tavrinrules.yaml)" -- "$binary" state lookup -f "$mapped")"
echo "state context -f / load map+rules+state:  $(median_ratio --vs "$(load tavrinmap.yaml tavrinrules.yaml tavrinstate.yaml)" -- "$binary" state context -f "$mapped")"
impact=$(median_wall -- "$binary" state impact --json)
git_ms=$(median_wall -- sh -c 'git diff --name-only HEAD >/dev/null; git ls-files --others --exclude-standard >/dev/null')
yardstick=$(median_wall -- sh -c "$(load tavrinmap.yaml tavrinrules.yaml)")
echo "state impact --json: ${impact} ms, git ${git_ms} ms, load map+rules ${yardstick} ms"
awk -v a="$impact" -v g="$git_ms" -v b="$yardstick" \
    'BEGIN {printf "state impact --json without git / load map+rules: %.2f\n", (a - g) / b}'
