#!/usr/bin/env bash
# `tavrin diagram show data-flow --json` as the desktop app polls it, over a cached diagram and a
# cached state document of about 5 MB each, beside Python's libyaml loader (yaml.CSafeLoader)
# loading the same two files; then the run whose missing diagram fill is suppressed by a recent
# failed attempt. The base URL points at a closed port, so a request could only fail. Median wall
# times from farm-bench. A measurement, not a test; build a release tree first:
#
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/release --target tavrin
#   bench/diagram-show-bench.sh [binary] [megabytes per file, default 5] [runs, default 10]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
binary=$(realpath "${1:-build/release/tavrin}")
megabytes=${2:-5}
runs=${3:-10}

export TAVRIN_API_KEY=bench-key TAVRIN_API_URL=http://127.0.0.1:9
bench_repo
cache=.tavrin/.platform
mkdir -p "$cache"
printf 'project_id: 7\n' >"$cache/config.yaml"

# A diagram with laid-out elements, connections and a flow index, and a state document whose
# data_flows section walks those elements, each grown to the asked size.
/usr/bin/python3 - "$cache" "$megabytes" <<'PY'
import random, sys, yaml
cache, target = sys.argv[1], float(sys.argv[2]) * 1024 * 1024
random.seed(11)
words = "service request cache token ledger commit agent schema route queue worker index".split()
def sentence(n):
    return " ".join(random.choice(words) for _ in range(n)).capitalize() + "."
def grow(make):
    items, size, i = {}, 0, 0
    while size < target:
        key, value = make(i)
        items[key] = value
        size += len(yaml.dump({key: value}, Dumper=yaml.CSafeDumper))
        i += 1
    return items
elements = grow(lambda i: (f"el-{i}", {
    "name": f"Element {i}", "type": random.choice(["service", "store", "queue"]),
    "position": {"x": random.randint(0, 4000), "y": random.random() * 3000},
    "dimensions": {"width": 160, "height": 80.5}, "parent": f"el-{i // 20}" if i % 20 else None,
    "is_boundary": i % 20 == 0, "description": sentence(12)}))
slugs = list(elements)
diagram = {
    "metadata": {"geometry_available": True, "version": 2},
    "elements": elements,
    "connections": [{"source": random.choice(slugs), "target": random.choice(slugs),
                     "type": "calls", "protocol": "https"} for _ in range(len(slugs) // 2)],
    "data_flow_element_index": {f"ref-{s}": s for s in slugs},
}
flows = grow(lambda i: (f"flow-{i}", {"name": f"Flow {i}", "steps": [
    {"element": f"ref-{random.choice(slugs)}", "description": sentence(8)} for _ in range(6)]}))
state = {"metadata": {"version": 3}, "data_flows": flows}
for name, document in (("tavrindiagram.yaml", diagram), ("tavrinstate.yaml", state)):
    with open(f"{cache}/{name}", "w") as out:
        yaml.dump(document, out, Dumper=yaml.CSafeDumper, default_flow_style=False,
                  sort_keys=False)
PY

echo "diagram $(du -h "$cache/tavrindiagram.yaml" | cut -f1), state $(du -h "$cache/tavrinstate.yaml" | cut -f1)"
"$binary" diagram show data-flow --json | grep -q '"geometry_available":true'
python_load="import yaml
for name in ('tavrindiagram.yaml', 'tavrinstate.yaml'):
    with open('$cache/' + name, encoding='utf-8') as f: yaml.load(f, Loader=yaml.CSafeLoader)"
echo "diagram show data-flow --json:        $(median_wall -- "$binary" diagram show data-flow --json) ms (median, cached)"
echo "python3 yaml.CSafeLoader, both files: $(median_wall -- /usr/bin/python3 -c "$python_load") ms (median)"

# The fill suppressed: no diagram, and a failed attempt stamped a moment ago.
rm "$cache/tavrindiagram.yaml"
"$binary" diagram show architecture --json | grep -q '"reason":"no_analysis"'
echo "diagram show, suppressed fill:        $(median_wall -- "$binary" diagram show architecture --json) ms (median)"
# What a suppressed run opens in the repository's tool folder (strace, where the machine allows it).
if trace=$(strace -f -e trace=openat -o /dev/stderr "$binary" diagram show architecture --json 2>&1 >/dev/null); then
    echo "opened by a suppressed run under .tavrin:"
    grep -o '"[^"]*\.tavrin/[^"]*"' <<<"$trace" | sort | uniq -c || true
fi
