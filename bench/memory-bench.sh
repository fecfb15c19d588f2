#!/usr/bin/env bash
# The memory commands as agents run them during their sessions. In a linked repository whose
# service cannot be reached (any request would show up as a notice and a slower run):
# `memory show` and `memory show KEY` with 1,000 personal memories and a memories cache of 2,000
# rows. Then, in an unlinked folder, `memory add` to the personal tree with 5,000 personal
# memories. Median wall times from farm-bench. A measurement, not a test; build a release tree
# first:
#
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/release --target tavrin
#   bench/memory-bench.sh [binary] [runs, default 30]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
binary=$(realpath "${1:-build/release/tavrin}")
runs=${2:-30}

bench_home
export TAVRIN_API_KEY=sk-bench
# A loopback port nothing listens on: a request would fail fast and print a notice.
export TAVRIN_API_URL=http://127.0.0.1:9

# Personal memories in the personal tree's own format (numbered from FIRST up to COUNT), and,
# given a path, a cache of 2,000 rows in the shape the context refresh writes it: a JSON array
# of rows as the service sends them.
generate() {
    /usr/bin/python3 - "$HOME/.tavrin/user/memory" "$1" "$2" "${3:-}" <<'PY'
import json, os, random, sys
memory_dir, first, count, cache = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
random.seed(first)
words = "cache ledger commit agent schema route queue worker index token review deploy".split()
def sentence(n):
    return " ".join(random.choice(words) for _ in range(n)).capitalize() + "."
os.makedirs(memory_dir, exist_ok=True)
for i in range(first, count):
    with open(os.path.join(memory_dir, f"personal-{i:04d}.md"), "w") as out:
        out.write(f"---\nname: Personal {i}\ncategory: project\ndescription: {sentence(8)}\n"
                  f"tags:\n- {random.choice(words)}\nsource_agent: claude-code\nsource_tool: cli\n"
                  f"updated_at: '2026-01-01T00:00:00+00:00'\n---\n\n"
                  f"{' '.join(sentence(12) for _ in range(6))}\n")
if cache:
    rows = [{"contextType": f"memory:project-{i:04d}",
             "content": " ".join(sentence(12) for _ in range(8)),
             "metadata": {"name": f"Project {i}",
                          "category": random.choice(["project", "reference"]),
                          "description": sentence(8),
                          "sourceAgent": random.choice(["claude-code", "codex-cli"]),
                          "tags": random.sample(words, 2)},
             "scope": "project", "status": "active"} for i in range(2000)]
    with open(cache, "w") as out:
        json.dump(rows, out, indent=2)
PY
}


repo="$work/repo"
git init -q "$repo"
cd "$repo"
mkdir -p .tavrin/.platform
printf 'project_id: 5\n' >.tavrin/.platform/config.yaml
generate 0 1000 .tavrin/.platform/memories.json
if "$binary" memory show 2>&1 >/dev/null | grep -q unavailable; then
    echo "memory show made a request" >&2
    exit 1
fi
echo "memory show (index)            $(median_wall -- "$binary" memory show) ms (median)"
echo "memory show KEY (one in full)  $(median_wall -- "$binary" memory show project-1234) ms (median)"
echo "memory show --json             $(median_wall -- "$binary" memory show --json) ms (median)"

generate 1000 5000
cd "$work"
echo "memory add (personal, 5,000)   $(median_wall -- "$binary" memory add "A fact" -n "Bench fact" --force) ms (median)"
