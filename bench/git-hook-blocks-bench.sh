#!/usr/bin/env bash
# What a git block costs over running its script with a plain `bash`, on each road a commit
# takes through it: the block this version installs (the installed tool runs its own text of the
# gate or the capture, `tavrin hook pre-commit|post-commit`) against the block earlier versions
# installed (`bash scripts/tavrin-attestation-check.sh || exit $?`, which ran the committed
# script). Both run as git runs a hook's line, under sh, in the top of a work tree wired by
# `tavrin setup ensure` in a throw-away HOME. They run in turn (A B A B ...); the median of the
# pairwise wall-time ratios is printed beside the median times. Target: at most 1.20x on every
# road. A measurement, not a test; build a release tree first:
#
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/release --target tavrin
#   bench/git-hook-blocks-bench.sh [binary, default build/release/tavrin] [runs, default 41]
set -euo pipefail
binary=$(realpath "${1:-build/release/tavrin}")
runs=${2:-41}

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_home
mkdir "$work/bin" "$work/repo"
ln -s "$binary" "$work/bin/tavrin"

/usr/bin/python3 - "$binary" "$runs" "$work" <<'PY'
import hashlib, json, os, statistics, subprocess, sys, time

binary, runs, work = sys.argv[1], int(sys.argv[2]), sys.argv[3]
bin_dir, repo = os.path.join(work, "bin"), os.path.join(work, "repo")
env = {"HOME": os.environ["HOME"], "PATH": bin_dir + ":/usr/bin:/bin", "LANG": "C.UTF-8",
       "GIT_CONFIG_NOSYSTEM": "1", "TAVRIN_SKIP_PLATFORM_SKILLS": "1"}


def run(args, extra=None, check=True):
    done = subprocess.run(args, cwd=repo, env=dict(env, **(extra or {})),
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL)
    if check and done.returncode != 0:
        sys.exit("failed: %s" % " ".join(args))
    return done.stdout


def timed(line, extra):
    start = time.perf_counter()
    run(["sh", "-c", line], extra, check=False)
    return (time.perf_counter() - start) * 1000


for args in (["git", "init", "-q", "-b", "main"], ["git", "config", "user.name", "Bench"],
             ["git", "config", "user.email", "bench@example.com"],
             ["git", "config", "commit.gpgsign", "false"]):
    run(args)
run(["tavrin", "setup", "ensure", "--agent", "claude-code"])
os.makedirs(os.path.join(repo, ".tavrin/.platform"), exist_ok=True)
with open(os.path.join(repo, ".tavrin/.platform/config.yaml"), "w") as config:
    config.write("project_name: bench\nagents:\n- claude-code\n")
run(["git", "add", "-A"])
run(["git", "commit", "-q", "--no-verify", "-m", "set-up"])


def block_line(hook, marker):
    """The line under the block's marker in the hook setup wrote."""
    with open(os.path.join(repo, ".git/hooks", hook)) as text:
        lines = text.read().split("\n")
    return lines[lines.index(marker) + 1]


GATE = (block_line("pre-commit", "# tavrin-precommit-hook"),
        "bash scripts/tavrin-attestation-check.sh || exit $?")
CAPTURE = (block_line("post-commit", "# tavrin-post-commit-hook"),
           "bash scripts/tavrin-post-commit-upload.sh")


def stage_change():
    with open(os.path.join(repo, "notes.txt"), "a") as notes:
        notes.write("one more line\n")
    run(["git", "add", "notes.txt"])


def attest_staged():
    diff = run(["git", "diff", "--staged"]).replace(b"\r", b"")
    unchanged = {name: {"changed": False} for name in (
        "architecture", "data_model", "data_flows", "rules", "capabilities", "surface_area",
        "external_services", "tech_stack")}
    run(["tavrin", "attest", "--staged-diff-hash", hashlib.sha256(diff).hexdigest(),
         "--agent", "claude-code", "--provider", "anthropic", "--model", "claude-opus-4-6",
         "--task-type", "chore", "--summary", "One more line",
         "--rules", '{"checked": true, "applicable": []}',
         "--provenance", '{"type": "ad-hoc", "ref": "bench"}',
         "--arch-changes", json.dumps(unchanged)])


def paired(label, lines, extra=None):
    new, old = lines
    timed(new, extra), timed(old, extra)  # warm-up
    times_new, times_old, ratios = [], [], []
    for _ in range(runs):
        a, b = timed(new, extra), timed(old, extra)
        times_new.append(a), times_old.append(b), ratios.append(a / b)
    print("%-28s %6.1f ms against %6.1f ms: %5.2fx (median of %d pairs)" % (
        label, statistics.median(times_new), statistics.median(times_old),
        statistics.median(ratios), runs))


print("%s; %d pairs each; the tool's block against `bash <script>`" % (binary, runs))
stage_change()
paired("gate, waived", GATE, {"SKIP_ATTESTATION": "1"})
paired("gate, no attestation", GATE)
attest_staged()
paired("gate, attested", GATE)
os.remove(os.path.join(repo, ".tavrin/.commit-attestation.yaml"))
run(["git", "commit", "-q", "--no-verify", "-m", "work"])
paired("capture, unattested commit", CAPTURE)
print("target: at most 1.20x on every road")
PY
