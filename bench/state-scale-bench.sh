#!/usr/bin/env bash
# The state views on large projects, end to end (median wall times from farm-bench):
#   state impact --json  for maps of 10,000 / 40,000 / 80,000 paths, each with 200 / 1,000 /
#                        5,000 changed files the map does not know (untracked files);
#                        target: 80,000 x 5,000 within 0.5 s;
#   untracked noise      a 40,000-path map with 100 modified mapped files and 100 new ones, then
#                        the same with a vendored folder of 2,000 untracked files;
#                        target: --json with the folder at most 1.2x without it (--brief shown);
#   state context -f     a mapped file on the 40,000-path map with a state of about 24 MB;
#                        target: within 0.3 s.
# The caches come from bench/state_cache.py; derive_cache then writes their derived files as a
# sync leaves them (with "none" in its place, the caches stay as an older version wrote them and
# the YAML is parsed on every run). A measurement, not a test; build a release tree first:
#
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BENCHMARKS=ON
#   cmake --build build/release --target tavrin derive_cache
#   bench/state-scale-bench.sh [binary] [runs, default 7] [derive_cache binary or none]
set -euo pipefail
bench_dir=$(realpath "$(dirname "${BASH_SOURCE[0]}")")
source "$bench_dir/lib.sh"
binary=$(realpath "${1:-build/release/tavrin}")
runs=${2:-7}
deriver=${3:-$(dirname "$binary")/bench/derive_cache}
[[ $deriver == none ]] || deriver=$(realpath "$deriver")

bench_repo
printf '.tavrin/.platform/\n' >.gitignore
git add .gitignore
git -c user.name=b -c user.email=b@example.com commit -q -m start
cache=.tavrin/.platform
mkdir -p "$cache"

# make_cache PATHS FACTS: the map, rules and state documents of a project of PATHS mapped paths,
# each element's state entry holding FACTS facts.
make_cache() {
    rm -rf "$HOME/.tavrin/cache/derived"
    /usr/bin/python3 "$bench_dir/state_cache.py" "$cache" "$1" "$2"
    [[ $deriver == none ]] || "$deriver" .
}
echo "derived files: $([[ $deriver == none ]] && echo none || echo written as a sync does)"

# untracked N: exactly N new files the map does not know, under new/.
untracked() {
    rm -rf new
    mkdir -p new
    local n
    for ((n = 0; n < $1; n++)); do : >"new/added$n.txt"; done
}

echo "state impact --json (ms), unmapped changes 200 / 1000 / 5000:"
for paths in 10000 40000 80000; do
    make_cache "$paths" 2
    row=""
    for changes in 200 1000 5000; do
        untracked "$changes"
        row="$row $(median_wall -- "$binary" state impact --json)"
    done
    echo "  map $paths paths:$row"
done
rm -rf new

make_cache 40000 40
echo "cache at 40000 paths: $(du -k "$cache"/tavrinmap.yaml | cut -f1) KB map, $(du -k "$cache"/tavrinstate.yaml | cut -f1) KB state"
for ((n = 0; n < 100; n++)); do
    file="services/module$((n % 97))/pkg$((n % 13))/file$n.go"
    mkdir -p "$(dirname "$file")"
    echo "package x" >"$file"
done
git add services
git -c user.name=b -c user.email=b@example.com commit -q -m mapped
for ((n = 0; n < 100; n++)); do echo "// changed" >>"services/module$((n % 97))/pkg$((n % 13))/file$n.go"; done
untracked 100
json_without=$(median_wall -- "$binary" state impact --json)
brief_without=$(median_wall -- "$binary" state impact --brief)
mkdir -p vendor/lib
for ((n = 0; n < 2000; n++)); do : >"vendor/lib/dep$n.c"; done
json_with=$(median_wall -- "$binary" state impact --json)
brief_with=$(median_wall -- "$binary" state impact --brief)
awk -v a="$json_without" -v b="$json_with" -v c="$brief_without" -v d="$brief_with" 'BEGIN {
    printf "40000 paths, 2000 untracked vendored files: --json %s -> %s ms (%.2fx), --brief %s -> %s ms (%.2fx)\n",
        a, b, b / a, c, d, d / c }'
echo "state context -f, 40000 paths: $(median_wall -- "$binary" state context -f services/module0/pkg0/file0.go) ms"
