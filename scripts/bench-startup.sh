#!/usr/bin/env bash
# Prints the median wall time of `tavrin --version` over many runs (a measurement, not a test).
set -euo pipefail
binary=${1:-build/release/tavrin}
runs=${RUNS:-200}
for _ in $(seq "$runs"); do
  start=$(date +%s%N)
  "$binary" --version >/dev/null
  end=$(date +%s%N)
  echo $(( (end - start) / 1000 ))
done | sort -n | awk '{a[NR]=$1} END {printf "median %d us over %d runs\n", a[int((NR+1)/2)], NR}'
