#!/usr/bin/env bash
# What a git block costs over running its script with a plain `bash`, on each road a commit
# takes through it. Both forms this version installs are timed against the block earlier
# versions installed (`bash scripts/tavrin-attestation-check.sh || exit $?`, which ran the
# committed script): the block of git's own hooks folder, which runs the copy of the script the
# tool keeps beside the hooks with bash alone, and the block of a hooks folder in the work tree
# (husky's), where the installed tool runs its own text (`tavrin hook pre-commit|post-commit`).
# Each runs as git runs a hook's line, under sh with the hook's path as $0, in the top of a work
# tree wired by `tavrin setup ensure` in a throw-away HOME. They run in turn (copy, tool, plain,
# copy, ...); the median of each form's ratios to the plain run of the same round is printed
# beside the median times. Target: at most 1.20x on every road. A measurement, not a test; build
# a release tree first:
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
import hashlib, json, os, shutil, statistics, subprocess, sys, time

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


def timed(line, extra, hook):
    """One run of a block's line as git runs the hook `hook` that holds it."""
    start = time.perf_counter()
    run(["sh", "-c", line, os.path.join(".git/hooks", hook)], extra, check=False)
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


def block_line(folder, hook, marker):
    """The line under the block's marker in the hook setup wrote."""
    with open(os.path.join(repo, folder, hook)) as text:
        lines = text.read().split("\n")
    return lines[lines.index(marker) + 1]


# The form of a hooks folder in the work tree, as `setup hooks` writes it there.
run(["git", "config", "core.hooksPath", ".githooks"])
run(["tavrin", "setup", "hooks"])
IN_TREE = {hook: block_line(".githooks", hook, marker) for hook, marker in (
    ("pre-commit", "# tavrin-precommit-hook"), ("post-commit", "# tavrin-post-commit-hook"))}
run(["git", "config", "--unset", "core.hooksPath"])
shutil.rmtree(os.path.join(repo, ".githooks"))

GATE = ("pre-commit", block_line(".git/hooks", "pre-commit", "# tavrin-precommit-hook"),
        IN_TREE["pre-commit"], "bash scripts/tavrin-attestation-check.sh || exit $?")
CAPTURE = ("post-commit", block_line(".git/hooks", "post-commit", "# tavrin-post-commit-hook"),
           IN_TREE["post-commit"], "bash scripts/tavrin-post-commit-upload.sh")
for hook, copy_form, tool_form, _ in (GATE, CAPTURE):
    if "${0%/*}" not in copy_form or "tavrin hook " + hook not in tool_form:
        sys.exit("the blocks setup wrote are not the two forms: %r, %r" % (copy_form, tool_form))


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


def paired(label, block, extra=None):
    hook, copy_form, tool_form, plain = block
    lines = (copy_form, tool_form, plain)
    for line in lines:  # warm-up
        timed(line, extra, hook)
    times = ([], [], [])
    for _ in range(runs):
        for line, samples in zip(lines, times):
            samples.append(timed(line, extra, hook))
    plain_ms = statistics.median(times[2])
    for form, samples in (("copy beside the hooks", times[0]), ("tavrin hook", times[1])):
        ratio = statistics.median(a / b for a, b in zip(samples, times[2]))
        print("%-28s %-22s %6.1f ms against %6.1f ms: %5.2fx" % (
            label, form, statistics.median(samples), plain_ms, ratio))


print("%s; %d rounds each; each form of the block against `bash <script>`" % (binary, runs))
stage_change()
paired("gate, waived", GATE, {"SKIP_ATTESTATION": "1"})
paired("gate, no attestation", GATE)
attest_staged()
paired("gate, attested", GATE)
os.remove(os.path.join(repo, ".tavrin/.commit-attestation.yaml"))
run(["git", "commit", "-q", "--no-verify", "-m", "work"])
paired("capture, unattested commit", CAPTURE)
print("target: at most 1.20x on every road (the copy's form where git's own hooks folder holds the hooks)")
PY
