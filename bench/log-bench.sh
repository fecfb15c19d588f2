#!/usr/bin/env bash
# What `tavrin log` spends beyond its request: the timeline of an answer of 5,000 change rows
# and 1,000 runs of 20 findings each, in compact and verbose mode, and the --json output of a
# 10 MB answer beside Python's json.dumps(indent=2) of the same answer. A measurement, not a
# test; build a release tree first:
#
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BENCHMARKS=ON
#   cmake --build build/release --target log_bench
#   bench/log-bench.sh [binary] [runs, default 10]
set -euo pipefail
binary=${1:-build/release/bench/log_bench}
runs=${2:-10}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$work" <<'PY'
import json, random, sys
work = sys.argv[1]
random.seed(7)
types = ["element", "connection", "capability", "data_flow", "data_entity", "surface_entry",
         "external_service", "tech_stack_entry", "rule"]
categories = ["rules", "security", "architecture", "capabilities", "impact", "quality"]
severities = ["error", "warning", "info"]

def answer(commits, changes_per_commit, findings_per_run):
    changes, runs = [], []
    for c in range(commits):
        sha = "%040x" % random.getrandbits(160)
        day = "2025-03-%02dT%02d:00:00Z" % (1 + c % 28, c % 24)
        for k in range(changes_per_commit):
            # "marvane": the service's wire name for an element's id.
            changes.append({
                "commit_sha": sha, "created_at": day, "source": "attestation",
                "primitive_type": random.choice(types), "change_type": "modified",
                "marvane": json.dumps({"name": "Élément %d-%d" % (c, k),
                                       "description": "Serves the ledger and the queue."}),
                "primitive_name": "unknown",
                "attestation": {"agent": "claude-code", "git_author_email": "dev@example.com"}})
        findings = [{"category": random.choice(categories),
                     "severity": random.choice(severities),
                     "title": "Finding %d of commit %d" % (f, c),
                     "evidence": {"file": "src/mod_%d.py" % f, "line": f},
                     "suggestion": "Move the check behind the gate."}
                    for f in range(findings_per_run)]
        summary = {}
        for finding in findings:
            bucket = summary.setdefault(finding["category"], {})
            bucket[finding["severity"]] = bucket.get(finding["severity"], 0) + 1
        runs.append({"commit_sha": sha, "created_at": day, "source": "attestation",
                     "attestation": {"agent": "claude-code", "agent_provider": "anthropic",
                                     "agent_model": "claude", "git_author_email": "d@x.io"},
                     "findings": findings, "findings_summary": summary})
    return {"changes": changes, "runs": runs, "truncated": False,
            "window": {"since": "2025-03-01T00:00:00Z", "until": "2025-03-31T00:00:00Z"},
            "filters": {"primitive_types": types}}

with open(work + "/timeline.json", "w") as out:
    json.dump(answer(1000, 5, 20), out)
large = answer(1000, 5, 20)
while len(json.dumps(large)) < 10 * 1024 * 1024:
    large["runs"] += answer(100, 0, 20)["runs"]
with open(work + "/large.json", "w") as out:
    json.dump(large, out)
PY

echo "timeline answer: $(du -h "$work/timeline.json" | cut -f1), large answer: $(du -h "$work/large.json" | cut -f1)"
/usr/bin/python3 - "$work/large.json" "$runs" <<'PY'
import json, statistics, sys, time
path, runs = sys.argv[1], int(sys.argv[2])
with open(path) as f:
    answer = json.load(f)
times = []
for _ in range(runs):
    start = time.perf_counter()
    json.dumps(answer, indent=2)
    times.append((time.perf_counter() - start) * 1000)
print("python json.dumps(indent=2)        median %8.2f ms   fastest %8.2f ms   (%d runs)"
      % (statistics.median(times), min(times), runs))
PY
"$binary" "$work/timeline.json" "$work/large.json" "$runs"
