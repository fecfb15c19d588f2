#!/usr/bin/env bash
# Reading one category of a large cached state document: Python's libyaml loader
# (yaml.CSafeLoader) beside read_state_category, on the same generated file, plus the cost of a
# suppressed hydration. A measurement, not a test; build a release tree first:
#
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BENCHMARKS=ON
#   cmake --build build/release --target cache_read_bench
#   bench/cache-read-bench.sh [binary] [megabytes, default 5] [runs, default 10]
set -euo pipefail
binary=${1:-build/release/bench/cache_read_bench}
megabytes=${2:-5}
runs=${3:-10}
category=capabilities

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
state="$work/.tavrin/.platform/tavrinstate.yaml"
mkdir -p "$(dirname "$state")"

# A state document in the shape the service sends: the seven sections, each a map of elements
# with names, descriptions, file lists and nested details, grown to the asked size.
/usr/bin/python3 - "$state" "$megabytes" <<'PY'
import random, sys, yaml
path, megabytes = sys.argv[1], float(sys.argv[2])
sections = ["architecture", "data_model", "data_flows", "capabilities", "tech_stack",
            "surface_area", "external_services"]
random.seed(7)
words = "service request cache token ledger commit agent schema route queue worker index".split()
def sentence(n):
    return " ".join(random.choice(words) for _ in range(n)).capitalize() + "."
document = {"metadata": {"version": 3, "generated_at": "2025-06-01T12:00:00Z"}}
for name in sections:
    document[name] = {}
target = megabytes * 1024 * 1024
size, i = 0, 0
while size < target:
    element = {
        "name": f"Element {i}",
        "kind": random.choice(["service", "module", "table", "endpoint"]),
        "description": sentence(18),
        "files": [f"src/{random.choice(words)}/{random.choice(words)}_{i}_{k}.py" for k in range(4)],
        "status": random.choice(["active", "planned", True, None]),
        "weight": random.random(),
        "owners": {"team": random.choice(words), "since": "2024-0%d-1%d" % (1 + i % 9, i % 10)},
    }
    document[sections[i % len(sections)]][f"el-{i}"] = element
    size += len(yaml.dump(element, Dumper=yaml.CSafeDumper)) + 12
    i += 1
with open(path, "w") as out:
    yaml.dump(document, out, Dumper=yaml.CSafeDumper, default_flow_style=False, sort_keys=False)
PY

echo "state document: $(du -h "$state" | cut -f1), category $category"
/usr/bin/python3 - "$state" "$category" "$runs" <<'PY'
import statistics, sys, time, yaml
path, category, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
times = []
for _ in range(runs):
    start = time.perf_counter()
    with open(path, encoding="utf-8") as f:
        value = yaml.load(f.read(), Loader=yaml.CSafeLoader).get(category)
    times.append((time.perf_counter() - start) * 1000)
    assert value
print("python CSafeLoader    median %8.2f ms   fastest %8.2f ms   (%d runs)"
      % (statistics.median(times), min(times), runs))
PY
"$binary" "$work" "$category" "$runs"
