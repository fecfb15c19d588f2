#!/usr/bin/env bash
# `tavrin setup ensure` as the desktop app runs it before each agent launch, on a machine with
# 20 registered workspaces that are already wired: prints the median wall time and checks that
# the run wrote no file (every file under the temporary HOME, its content, mode and modification
# time, listed before and after). The workspaces are wired from an instruction file (CLAUDE.md
# or AGENTS.md) or from their saved `agents` list alone. A measurement, not a test; build a
# release tree first:
#
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/release --target tavrin
#   bench/setup-ensure-bench.sh [binary] [workspaces, default 20] [runs, default 9]
set -euo pipefail
binary=$(realpath "${1:-build/release/tavrin}")
workspaces=${2:-20}
runs=${3:-9}

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home PATH=/usr/bin:/bin
unset TAVRIN_API_KEY TAVRIN_API_URL CLAUDECODE CODEX_HOME || true
echo '{}' > "$home/.claude.json"  # an agent found on the machine

for i in $(seq 1 "$workspaces"); do
  repo="$home/code/ws-$i"
  git init -q "$repo"
  case $((i % 4)) in
    0) echo "# Agents" > "$repo/AGENTS.md" ;;
    1 | 2) echo "# Project $i" > "$repo/CLAUDE.md" ;;
    3) mkdir -p "$repo/.tavrin/.platform"  # the saved list only
       printf 'agents:\n- codex\n' > "$repo/.tavrin/.platform/config.yaml" ;;
  esac
  "$binary" workspace add "$repo" > /dev/null
done

target="$home/code/ws-1"
cd "$target"
# Wires every workspace. Twice: an AGENTS.md that the first run writes for codex (a folder
# wired from its saved list or from the machine) is shared by opencode, windsurf and devin, and
# from the next run on the instruction file, which wins over the saved list, names all four.
"$binary" setup ensure > /dev/null
"$binary" setup ensure > /dev/null

# Every file under HOME with its content hash, mode and modification time.
listing() {
  find "$home" -type f -printf '%P %m %T@\n' | sort > "$1.meta"
  (cd "$home" && find . -type f -print0 | sort -z | xargs -0 sha256sum) > "$1.sum"
}
before=$(mktemp) after=$(mktemp)
listing "$before"

# The median wall time and the median processor time (user and system, git's included), which
# stays close to what the wall time would be on an idle machine when others share this one.
medians=$(/usr/bin/python3 - "$binary" "$runs" <<'PY'
import resource, statistics, subprocess, sys, time
binary, runs = sys.argv[1], int(sys.argv[2])
wall, cpu = [], []
def used():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime
for _ in range(runs):
    start, start_cpu = time.perf_counter(), used()
    subprocess.run([binary, "setup", "ensure"], check=True, stdout=subprocess.DEVNULL)
    wall.append((time.perf_counter() - start) * 1000)
    cpu.append((used() - start_cpu) * 1000)
print(f"{statistics.median(wall):.1f} ms wall, {statistics.median(cpu):.1f} ms processor")
PY
)
listing "$after"

echo "setup ensure over $workspaces wired workspaces: $medians (medians of $runs runs; target < 500 ms)"
if diff -u "$before.meta" "$after.meta" && diff -u "$before.sum" "$after.sum"; then
  echo "files written: none ($(wc -l < "$before.sum") files checked)"
  rm -f "$before"* "$after"*
else
  echo "files written: see the differences above" >&2
  rm -f "$before"* "$after"*
  exit 1
fi
