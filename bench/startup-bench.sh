#!/usr/bin/env bash
# Start-up cost of commands that others call often: `--version` (the bare start of the program)
# and `context status --json`, which the desktop app polls, on a personal tree of many memories.
# Each is run several times in a throw-away HOME; the median wall time is printed. A
# measurement, not a test; build a release tree first:
#
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/release --target tavrin
#   bench/startup-bench.sh [binary] [memories, default 1000] [runs, default 21]
set -euo pipefail
binary=$(realpath "${1:-build/release/tavrin}")
memories=${2:-1000}
runs=${3:-21}

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
memory_dir="$home/.tavrin/user/memory"
mkdir -p "$memory_dir" "$home/.tavrin/user/skills/deploy"
for i in $(seq 1 "$memories"); do
  printf -- '---\nname: Memory %d\ncategory: project\nsource_tool: cli\n---\n\nRemember fact number %d about the build.\n' \
    "$i" "$i" > "$memory_dir/memory-$i.md"
done
printf 'principles:\n  keep-small:\n    title: Keep it small\n' > "$home/.tavrin/user/rules.yaml"
printf -- '---\nname: Deploy\n---\n\nSteps.\n' > "$home/.tavrin/user/skills/deploy/SKILL.md"

# The median wall time, in milliseconds, of `runs` runs of the given arguments.
median_ms() {
  /usr/bin/python3 - "$binary" "$home" "$runs" "$@" <<'PY'
import os, statistics, subprocess, sys, time
binary, home, runs, args = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
env = {"HOME": home, "PATH": "/usr/bin:/bin"}
times = []
for _ in range(runs):
    start = time.perf_counter()
    subprocess.run([binary, *args], env=env, cwd=home, check=True, stdout=subprocess.DEVNULL)
    times.append((time.perf_counter() - start) * 1000)
print(f"{statistics.median(times):.1f}")
PY
}

echo "personal tree: $memories memories; $runs runs each"
echo "tavrin --version:             $(median_ms --version) ms (median)"
echo "tavrin context status --json: $(median_ms context status --json) ms (median)"
