# Sourced by the shell benchmarks: a throw-away folder with its own HOME, a fresh repository,
# and the median figures of farm-bench.

# work: a new temporary folder, removed on exit; HOME: an empty home inside it.
bench_home() {
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    export HOME="$work/home"
    mkdir -p "$HOME"
}

# bench_home, then repo: a new git repository inside it, made the working folder.
bench_repo() {
    bench_home
    repo="$work/repo"
    git init -q "$repo"
    cd "$repo"
}

# The median wall time (ms) of A over $runs runs, then, given a second command, the median ratio A/B.
median_wall() { farm-bench -n "$runs" "$@" | awk '/^A wall s/ {printf "%.1f", $5 * 1000}'; }
median_ratio() { farm-bench -n "$runs" "$@" | awk '/^A\/B wall/ {print $4}'; }
