#!/usr/bin/env bash
# `tavrin spec list --json` as the desktop app polls it, over 200 cached domain specs, and the
# same poll with an empty cache whose fill already failed within its window. The hit runs with no
# API key and a base URL that no credential resolution would accept (it is not HTTPS), so a run
# that resolved credentials or asked the service would fail; the miss points at a closed port.
# Median wall times from farm-bench. A measurement, not a test; build a release tree first:
#
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/release --target tavrin
#   bench/spec-list-bench.sh [binary] [specs, default 200] [runs, default 20]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
binary=$(realpath "${1:-build/release/tavrin}")
specs=${2:-200}
runs=${3:-20}

bench_home
unset TAVRIN_API_KEY
cached="$work/cached"
empty="$work/empty"
for repo in "$cached" "$empty"; do
    git init -q "$repo"
    mkdir -p "$repo/.tavrin/.platform"
    printf 'project_id: 7\n' >"$repo/.tavrin/.platform/config.yaml"
done

/usr/bin/python3 - "$specs" "$cached/.tavrin/specs" <<'PY'
import os, sys
specs, root = int(sys.argv[1]), sys.argv[2]
body = "The system shall keep its promises. " * 400  # about 14 KB
for i in range(specs):
    folder = f"{root}/domain-{i:03d}"
    os.makedirs(folder)
    path = f"{folder}/spec.md"
    with open(path, "w") as out:
        out.write(f"# Domain {i}\n\n{body}\n")
    os.utime(path, (1_700_000_000 + i * 60, 1_700_000_000 + i * 60))
PY


cd "$cached"
export TAVRIN_API_URL=ftp://credentials.would.fail.example
"$binary" spec list --json | grep -q '"available":true,"specs":\[{"domain":"domain-199"'
echo "spec list --json, $specs cached specs:        $(median_wall -- "$binary" spec list --json) ms (median, no key, no request)"

cd "$empty"
export TAVRIN_API_URL=http://127.0.0.1:9
"$binary" spec list --json | grep -q '"reason":"not_synced"'  # the one failed fill, recorded
echo "spec list --json, empty cache, fill suppressed: $(median_wall -- "$binary" spec list --json) ms (median)"
