#!/usr/bin/env bash
# `tavrin skills show SLUG` as agents run it during their sessions, in a linked repository whose
# skills cache holds 500 skills of 20 KB beside 200 personal skills. The base URL points at a
# closed port, so a request would fail the run: the cache must answer alone. Median wall time
# from farm-bench. A measurement, not a test; build a release tree first:
#
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/release --target tavrin
#   bench/skills-show-bench.sh [binary] [cached, default 500] [personal, default 200] [runs, default 20]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
binary=$(realpath "${1:-build/release/tavrin}")
cached=${2:-500}
personal=${3:-200}
runs=${4:-20}

export TAVRIN_API_KEY=bench-key TAVRIN_API_URL=http://127.0.0.1:9
bench_repo
mkdir -p .tavrin/.platform/skills
printf 'project_id: 7\n' >.tavrin/.platform/config.yaml

/usr/bin/python3 - "$cached" "$personal" "$HOME/.tavrin/user/skills" <<'PY'
import os, random, sys
cached, personal, personal_dir = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
random.seed(5)
words = "cache ledger commit agent schema route queue worker index token review deploy".split()
def body(size):
    lines, total = [], 0
    while total < size:
        line = " ".join(random.choice(words) for _ in range(12)) + ".\n"
        lines.append(line)
        total += len(line)
    return "# Skill\n\n" + "".join(lines)
for i in range(cached):
    with open(f".tavrin/.platform/skills/skill-{i}.md", "w") as out:
        out.write(f"---\nname: Skill {i}\ndescription: \"Does thing {i}\"\nsource: tavrin\n"
                  f"scope: project\ncategory: context\ncontent_hash: {i:012x}\n---\n\n")
        out.write(body(20 * 1024))
for i in range(personal):
    os.makedirs(f"{personal_dir}/mine-{i}", exist_ok=True)
    with open(f"{personal_dir}/mine-{i}/SKILL.md", "w") as out:
        out.write(f"---\nname: Mine {i}\ndescription: ''\nsource: tavrin-personal\n---\n\n")
        out.write(body(2 * 1024))
PY

"$binary" skills show skill-250 >/dev/null  # fails here if the cache does not answer alone
echo "skills show SLUG, $cached cached (20 KB) + $personal personal: $(median_wall -- "$binary" skills show skill-250) ms (median, piped)"
echo "skills show --json,  same tree:                   $(median_wall -- "$binary" skills show --json) ms (median)"
