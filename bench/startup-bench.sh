#!/usr/bin/env bash
# Start-up cost of commands that others call often: `--version` (the bare start of the program)
# and what the desktop app polls: `context status --json` on a personal tree of many memories,
# `workspace show --json` over many registered and linked folders, and `project show --json` in
# a linked repository; and what agents' notification and permission hooks run inside a turn,
# `attention record --from-hook` with a payload that names its session, beside a small attention
# file and beside one of 50 MB (it is appended to, never read).
# Each is run several times in a throw-away HOME; the median wall time is printed. A
# measurement, not a test; build a release tree first:
#
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/release --target tavrin
#   bench/startup-bench.sh [binary] [memories, default 1000] [runs, default 21]
set -euo pipefail
binary=$(realpath "${1:-build/release/tavrin}")
memories=${2:-1000}
runs=${3:-21}

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
memory_dir="$home/.tavrin/user/memory"
mkdir -p "$memory_dir" "$home/.tavrin/user/skills/deploy"
for i in $(seq 1 "$memories"); do
  printf -- '---\nname: Memory %d\ncategory: project\nsource_tool: cli\n---\n\nRemember fact number %d about the build.\n' \
    "$i" "$i" > "$memory_dir/memory-$i.md"
done
printf 'principles:\n  keep-small:\n    title: Keep it small\n' > "$home/.tavrin/user/rules.yaml"
printf -- '---\nname: Deploy\n---\n\nSteps.\n' > "$home/.tavrin/user/skills/deploy/SKILL.md"
repo="$home/repo"
mkdir -p "$repo/.git" "$repo/.tavrin/.platform"
printf 'project_id: 7\nproject_name: api\n' > "$repo/.tavrin/.platform/config.yaml"
{
  echo "workspaces:"
  for i in $(seq 1 "$memories"); do echo "- /home/dev/code/workspace-$i"; done
  echo "projects:"
  for i in $(seq 1 "$memories"); do echo "  /home/dev/code/project-$i: '$i'"; done
} > "$home/.tavrin/config.yaml"

# The median wall time, in milliseconds, of `runs` runs of the given arguments in $cwd, with
# the file $stdin (when set) on standard input.
cwd=$home
stdin=
median_ms() {
  /usr/bin/python3 - "$binary" "$home" "$runs" "$cwd" "$stdin" "$@" <<'PY'
import os, statistics, subprocess, sys, time
binary, home, runs, cwd, stdin = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
args = sys.argv[6:]
env = {"HOME": home, "PATH": "/usr/bin:/bin"}
times = []
for _ in range(runs):
    with open(stdin or os.devnull, "rb") as given:
        start = time.perf_counter()
        subprocess.run([binary, *args], env=env, cwd=cwd, check=True, stdin=given,
                       stdout=subprocess.DEVNULL)
        times.append((time.perf_counter() - start) * 1000)
print(f"{statistics.median(times):.1f}")
PY
}

echo "personal tree: $memories memories; $runs runs each"
echo "tavrin --version:             $(median_ms --version) ms (median)"
echo "tavrin context status --json: $(median_ms context status --json) ms (median)"
echo "tavrin workspace show --json: $(median_ms workspace show --json) ms (median, $((2 * memories)) folders)"
cwd=$repo
echo "tavrin project show --json:   $(median_ms project show --json) ms (median)"

notification="$home/notification.json"
printf '%s' '{"session_id":"bench","cwd":"/repo","hook_event_name":"Notification","message":"Claude needs your permission to use Bash"}' > "$notification"
permission="$home/permission.json"
printf '%s' '{"session_id":"bench","cwd":"/repo","hook_event_name":"PermissionRequest","tool_name":"exec"}' > "$permission"
stdin=$notification
echo "attention record --from-hook --agent claude-code: $(median_ms attention record --from-hook --agent claude-code) ms (median)"
stdin=$permission
echo "attention record --from-hook --agent devin:       $(median_ms attention record --from-hook --agent devin) ms (median)"
/usr/bin/python3 - "$repo/.tavrin/state/attention.jsonl" <<'PY'
import sys
line = '{"id":"0","session_id":"s","agent":"claude-code","kind":"question","text":"%s","created_at":"2026-01-01T00:00:00Z"}\n' % ("x" * 400)
with open(sys.argv[1], "a") as out:
    out.write(line * (50 * 2**20 // len(line)))
PY
stdin=$notification
echo "the same beside a 50 MB attention file:          $(median_ms attention record --from-hook --agent claude-code) ms (median)"
