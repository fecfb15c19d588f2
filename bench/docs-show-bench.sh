#!/usr/bin/env bash
# `tavrin docs show` as agents list docs, over 1,000 personal and 1,000 cached docs (half of
# them hidden by a cached doc of the same slug), and `docs show --project NAME --json` as the
# desktop app polls it with the canonical document cached. The base URL points at a closed port,
# so a request could only fail. Median wall times from farm-bench. A measurement, not a test;
# build a release tree first:
#
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/release --target tavrin
#   bench/docs-show-bench.sh [binary] [docs per side, default 1000] [runs, default 20]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
binary=$(realpath "${1:-build/release/tavrin}")
docs=${2:-1000}
runs=${3:-20}

export TAVRIN_API_KEY=bench-key TAVRIN_API_URL=http://127.0.0.1:9
bench_repo
mkdir -p .tavrin/.platform/docs/project .tavrin/.platform/docs/system .tavrin/docs
printf 'project_id: 7\n' >.tavrin/.platform/config.yaml

/usr/bin/python3 - "$docs" "$HOME/.tavrin/user/docs" <<'PY'
import os, sys
docs, personal_dir = int(sys.argv[1]), sys.argv[2]
os.makedirs(personal_dir, exist_ok=True)
body = "Reference text for agents. " * 150  # about 4 KB
for i in range(docs):
    folder = ".tavrin/.platform/docs/" + ("project" if i % 2 else "system")
    with open(f"{folder}/doc-{i}.md", "w") as out:
        out.write(f"# Doc {i}\n\n{body}\n")
    with open(f"{personal_dir}/doc-{i * 2}.md", "w") as out:
        out.write(f"---\nname: Personal {i}\ndescription: Mine {i}\n---\n\n{body}\n")
with open(".tavrin/docs/architecture.md", "w") as out:
    out.write("# Architecture\n\n" + body * 10)
PY

"$binary" docs show --project architecture --json | grep -q '"available":true'
echo "docs show, $docs personal + $docs cached:      $(median_wall -- "$binary" docs show) ms (median, piped)"
echo "docs show --json, same tree:              $(median_wall -- "$binary" docs show --json) ms (median)"
echo "docs show --project architecture --json:  $(median_wall -- "$binary" docs show --project architecture --json) ms (median, cached)"
