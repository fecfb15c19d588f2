#!/usr/bin/env bash
# Wall time of `tavrin setup doctor` on a repository of many tracked files (100,000 by default):
# the checks ask git only about the harness paths, so the size of the index should barely
# show. A measurement, not a test; build a release tree first:
#
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/release --target tavrin
#   bench/doctor-bench.sh [binary] [files, default 100000] [runs, default 10]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
binary=$(realpath "${1:-build/release/tavrin}")
files=${2:-100000}
runs=${3:-10}

bench_repo
git config user.email bench@example.com
git config user.name bench

# The files, a thousand to a directory, tracked in one commit.
/usr/bin/python3 - "$files" <<'PY'
import os, sys
for i in range(int(sys.argv[1])):
    directory = f"src/d{i // 1000}"
    if i % 1000 == 0:
        os.makedirs(directory, exist_ok=True)
    with open(f"{directory}/f{i}.txt", "w") as f:
        f.write(f"{i}\n")
PY
# An installed repository: both hook blocks, an agent's hook file, the configuration.
mkdir -p .git/hooks .claude .tavrin/.platform
printf '#!/bin/sh\n# tavrin-precommit-hook\nbash scripts/tavrin-attestation-check.sh\n' >.git/hooks/pre-commit
printf '#!/bin/sh\n# tavrin-post-commit-hook\nbash scripts/tavrin-post-commit-upload.sh\n' >.git/hooks/post-commit
echo '{"hooks": {}}' >.claude/settings.json
printf 'agents:\n- claude-code\n' >.tavrin/.platform/config.yaml
echo '{"mcpServers": {}}' >.mcp.json
echo '.tavrin/.platform/' >.gitignore
chmod +x .git/hooks/pre-commit .git/hooks/post-commit
git add -A
git -c core.hooksPath=/dev/null commit -q -m files  # without running the hooks set up above

for _ in $(seq "$runs"); do
  start=$(date +%s%N)
  "$binary" setup doctor >/dev/null
  end=$(date +%s%N)
  echo $(( (end - start) / 1000000 ))
done | sort -n | awk -v files="$files" '{a[NR]=$1} END {printf "setup doctor on %d tracked files: median %d ms over %d runs\n", files, a[int((NR+1)/2)], NR}'
