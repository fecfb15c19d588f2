#!/usr/bin/env bash
# What a committed file costs an attested commit through the git hook scripts, on a machine
# without the CLI on its search path (a teammate's, or a fresh clone's): a plain configuration
# against a 1.9 MB one-line configuration, a 38.5 MB configuration of comment lines and a 38.5 MB
# pending attestation of comment lines. Each commit must end within 2 s. The repository is wired
# by `tavrin setup ensure` in a throw-away HOME; the median of the runs is printed per case.
#
#   bench/hook-scripts-bench.sh [binary, default build/release/tavrin] [runs, default 5]
set -euo pipefail
binary=$(realpath "${1:-build/release/tavrin}")
runs=${2:-5}
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_repo
git config user.email bench@example.com
git config user.name Bench
git commit -q --allow-empty -m start
"$binary" setup ensure --agent claude-code >/dev/null
git add -A
git commit -q -m "wired" --no-verify

config=.tavrin/.platform/config.yaml
attestation=.tavrin/.commit-attestation.yaml
comments() { yes '# a comment line of a committed file, one of very many' | head -c 40370176 || true; }

# One attested commit: the staged change, its attestation after `$1` lines, the commit timed.
commit_ms() {
  local head="$1" hash start end
  date +%s%N >work.txt
  git add work.txt
  hash=$(git diff --staged | sha256sum | cut -d' ' -f1)
  { printf '%s' "$head"; printf 'staged_diff_hash: %s\n' "$hash"; } >"$attestation"
  start=$(date +%s%N)
  PATH=/usr/bin:/bin git commit -q -m work >/dev/null 2>&1
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}

# The median of `runs` commits, in milliseconds.
median_ms() {
  local head="$1" times=()
  for ((i = 0; i < runs; i++)); do times+=("$(commit_ms "$head")"); done
  printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p"
}

printf 'project_id: 1\n' >"$config"
echo "plain configuration:                 $(median_ms '') ms"
{ printf 'cache: '; head -c 1992294 /dev/zero | tr '\0' x; printf '\n'; } >"$config"
echo "1.9 MB one-line configuration:       $(median_ms '') ms"
{ printf 'cache:\n'; comments; } >"$config"
echo "38.5 MB configuration of comments:   $(median_ms '') ms"
printf 'project_id: 1\n' >"$config"
big_head=$(comments)
echo "38.5 MB pending attestation:         $(median_ms "$big_head"$'\n') ms"
echo "target: under 2000 ms each"
