#!/usr/bin/env bash
# `state impact --brief -f plan.md` for a plan that is one path-like token naming a file
# ("a/a/.../x.go") of 64 KB, 640 KB and 4 MB, on the 10,000-path cache of bench/state_cache.py
# with its derived files (median wall times from farm-bench). The plan text is written by agents;
# its paths' lookups must cost their length once. Target: the 4 MB plan within 1 s. A
# measurement, not a test; build a release tree first:
#
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BENCHMARKS=ON
#   cmake --build build/release --target tavrin derive_cache
#   bench/plan-token-bench.sh [binary] [runs, default 5] [derive_cache binary]
set -euo pipefail
bench_dir=$(realpath "$(dirname "${BASH_SOURCE[0]}")")
source "$bench_dir/lib.sh"
binary=$(realpath "${1:-build/release/tavrin}")
runs=${2:-5}
deriver=$(realpath "${3:-$(dirname "$binary")/bench/derive_cache}")

bench_repo
cache=.tavrin/.platform
mkdir -p "$cache"
/usr/bin/python3 "$bench_dir/state_cache.py" "$cache" 10000 2
"$deriver" .

echo "state impact --brief -f plan.md (ms), one path-like token:"
for kilobytes in 64 640 4096; do
    python3 -c "import sys; n = int(sys.argv[1]) * 1024; print('Touch ' + 'a/' * (n // 2) + 'x.go now.')" \
        "$kilobytes" >plan.md
    echo "  $kilobytes KB: $(median_wall --timeout 600 -- "$binary" state impact --brief -f plan.md)"
done
