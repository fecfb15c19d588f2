#!/usr/bin/env bash
# `tavrin rules context` as the agents' hooks run it, at every session start and before every
# shell command: without a cache, beside `git --version` (the ratio of the two, run in turn);
# and with a cache of 300 rules (about 200 KB) for a PreToolUse command and for a session start.
# Median wall times from farm-bench. A measurement, not a test; build a release tree first:
#
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/release --target tavrin
#   bench/rules-context-bench.sh [binary] [rules, default 300] [runs, default 30]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
binary=$(realpath "${1:-build/release/tavrin}")
rules=${2:-300}
runs=${3:-30}

bench_repo
printf '{"session_id": "s", "hook_event_name": "PreToolUse", "tool_name": "Bash", "tool_input": {"command": "cd api && npm test && git commit -m \\"fix the cache\\""}}\n' >payload.json


gate="exec $binary rules context --event PreToolUse --agent claude-code <payload.json"
session="exec $binary rules context --phase session_start --event SessionStart </dev/null"

echo "no cache: command gate        $(median_wall -- sh -c "$gate") ms (median)"
echo "no cache: gate / git --version $(median_ratio --vs 'git --version' -- "$binary" rules context --event PreToolUse --agent claude-code) (median ratio, standard input empty)"

# A cache in the shape the service sends: every section, process rules with phases, a tenth of
# them enforcement rules with their patterns, descriptions of a few sentences.
mkdir -p .tavrin/.platform
/usr/bin/python3 - "$rules" .tavrin/.platform/tavrinrules.yaml <<'PY'
import random, sys, yaml
count, path = int(sys.argv[1]), sys.argv[2]
random.seed(3)
words = "cache ledger commit agent schema route queue worker index token review deploy".split()
def sentence(n):
    return " ".join(random.choice(words) for _ in range(n)).capitalize() + "."
sections = ["principles", "process", "adrs", "checks", "constraints"]
document = {name: {} for name in sections}
for i in range(count):
    section = sections[i % len(sections)]
    rule = {"title": f"Rule {i}", "description": " ".join(sentence(14) for _ in range(5)),
            "rationale": sentence(20), "status": random.choice(["active"] * 9 + ["deprecated"])}
    if section == "process":
        rule["applies_at"] = [random.choice(["session_start", "pre_commit", "pre_push", "explore"])]
        if i % 10 == 1:
            rule["enforcement"] = random.choice(["ask", "block", "inject"])
            rule["command_pattern"] = rf"\b{random.choice(words)}\s+--{random.choice(words)}\b"
    if section == "constraints":
        rule["check_type"] = "max_file_lines"
        rule["condition"] = '{"max_lines": 400}'
    document[section][f"rule-{i}"] = rule
with open(path, "w") as out:
    yaml.safe_dump(document, out, default_flow_style=False, sort_keys=False)
PY
size=$(wc -c <.tavrin/.platform/tavrinrules.yaml)
echo "cache: $rules rules, $((size / 1024)) KB"
echo "cache: command gate            $(median_wall -- sh -c "$gate") ms (median)"
echo "cache: session start           $(median_wall -- sh -c "$session") ms (median)"

# A runaway pattern from the service on a 100 KB command: the gate's match limits end the
# search, which counts as no match.
printf 'process:\n  runaway:\n    enforcement: block\n    command_pattern: "(a|aa)+$"\n' >.tavrin/.platform/tavrinrules.yaml
/usr/bin/python3 -c 'import json; print(json.dumps({"tool_input": {"command": "a" * 100000 + "!"}}))' >payload.json
echo "runaway pattern, 100 KB command: $(median_wall -- sh -c "$gate") ms (median, start-up included)"
