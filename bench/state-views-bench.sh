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
bench_dir=$(realpath "$(dirname "${BASH_SOURCE[0]}")")
source "$bench_dir/lib.sh"
binary=$(realpath "${1:-build/release/tavrin}")
runs=${2:-15}

bench_repo
git -c user.name=b -c user.email=b@example.com commit -q --allow-empty -m start
printf '.tavrin/.platform/\n' >.gitignore
cache=.tavrin/.platform
mkdir -p "$cache"

/usr/bin/python3 "$bench_dir/state_cache.py" "$cache" 10000 28
for ((i = 0; i < 1500; i += 10)); do
    file="services/module$((i % 97))/pkg$((i % 13))/file$i.go"
    mkdir -p "$(dirname "$file")"
    echo "package x" >"$file"
done
mkdir -p unknown
for ((n = 0; n < 50; n++)); do echo "package y" >"unknown/new$n.go"; done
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
