#!/usr/bin/env bash
# Fails when a tracked C++ file differs from what clang-format makes of it under .clang-format,
# naming each such file; `make format` rewrites them.
set -euo pipefail
cd "$(dirname "$0")/.."

report=$(git ls-files -z -- 'src/*.[ch]pp' 'tests/*.[ch]pp' 'bench/*.[ch]pp' |
             xargs -0 -n 64 -P "$(nproc)" clang-format --dry-run 2>&1)
unformatted=$(sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: warning: .*/\1/p' <<<"$report" | sort -u)
if [ -n "$unformatted" ]; then
    sed 's/$/: not formatted (run make format)/' <<<"$unformatted" >&2
    exit 1
fi
