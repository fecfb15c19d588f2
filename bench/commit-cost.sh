#!/usr/bin/env bash
# What the tool adds to a commit, measured the way a user meets it: each command is run in turn
# with its yardstick (A B A B ...), and the median of the pairwise wall-time ratios is printed
# beside the median times, so a machine whose speed drifts during the run still gives a fair
# ratio.
#
#   start-up         `tavrin --version`                     against `git --version`
#   skip path        `SKIP_ATTESTATION=1 git commit`          against the same commit with
#                                                            `-c core.hooksPath=/dev/null`
#   unattested path  `git commit --no-verify` (the post-commit record without attestation)
#   attested path    a commit whose attestation the gate verifies, filed and uploaded to a
#                    loopback stand-in for the hosted service by the post-commit hook
#   gate alone       `bash scripts/tavrin-attestation-check.sh` refusing a commit without an
#                    attestation, against the `git diff --staged | sha256sum` it must run
#
# The repository is wired by `tavrin setup </dev/null` inside a Claude Code session, in a
# throw-away HOME. Then the time `tavrin sync --record-commit` takes in a Claude Code session
# with a 1 MB, a 5 MB and a 45 MB transcript among 500 others, and each one's ratio to the 1 MB
# figure, come from record_commit_bench, built in the same tree as the binary: once with long
# tool outputs, once with short lines (many more responses in a MB). A measurement, not a test; build a release tree first:
#
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/release --target tavrin record_commit_bench
#   bench/commit-cost.sh [binary, default build/release/tavrin] [runs, default 21]
set -euo pipefail
binary=$(realpath "${1:-build/release/tavrin}")
runs=${2:-21}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$binary" "$runs" "$work" <<'PY'
import hashlib, http.server, json, os, statistics, subprocess, sys, threading, time

binary, runs, work = sys.argv[1], int(sys.argv[2]), sys.argv[3]
home, bin_dir, repo = (os.path.join(work, name) for name in ("home", "bin", "repo"))
for directory in (home, bin_dir, repo):
    os.makedirs(directory)
os.symlink(binary, os.path.join(bin_dir, "tavrin"))


class Service(http.server.BaseHTTPRequestHandler):
    """Accepts every upload and has nothing newer for every read."""

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        answer = b"{}"
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    def do_GET(self):
        self.send_response(304)
        self.end_headers()

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Service)
threading.Thread(target=server.serve_forever, daemon=True).start()

env = {
    "HOME": home,
    "PATH": bin_dir + ":/usr/local/bin:/usr/bin:/bin",
    "GIT_CONFIG_NOSYSTEM": "1",
    "CLAUDECODE": "1",
    "LANG": "C.UTF-8",
    "TAVRIN_API_KEY": "bench-key",
    "TAVRIN_API_URL": "http://127.0.0.1:%d" % server.server_address[1],
}


def run(args, extra=None, check=True):
    merged = dict(env, **(extra or {}))
    done = subprocess.run(args, cwd=repo, env=merged, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if check and done.returncode != 0:
        sys.exit("failed: %s" % " ".join(args))
    return done.returncode


def timed(args, extra=None, check=True):
    start = time.perf_counter()
    run(args, extra, check)
    return (time.perf_counter() - start) * 1000


def paired(label, measure_a, measure_b):
    measure_a(), measure_b()  # warm-up
    times_a, times_b, ratios = [], [], []
    for _ in range(runs):
        a, b = measure_a(), measure_b()
        times_a.append(a), times_b.append(b), ratios.append(a / b)
    print("%-16s %7.1f ms against %6.1f ms: %5.2fx (median of %d pairs)" % (
        label, statistics.median(times_a), statistics.median(times_b),
        statistics.median(ratios), runs))


for args in (["git", "init", "-q", "-b", "main"], ["git", "config", "user.name", "Bench User"],
             ["git", "config", "user.email", "bench@example.com"],
             ["git", "config", "commit.gpgsign", "false"]):
    run(args)
run(["tavrin", "setup"])
with open(os.path.join(repo, ".tavrin/.platform/config.yaml"), "a") as config:
    config.write("project_id: 7\nproject_name: bench\n")
run(["git", "add", "-A"])
run(["git", "-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", "set-up"])

counter = [0]


def message():
    counter[0] += 1
    return "change %d" % counter[0]


def plain_commit():
    return timed(["git", "-c", "core.hooksPath=/dev/null", "commit", "-q", "--allow-empty",
                  "-m", message()])


def staged_change():
    with open(os.path.join(repo, "notes.txt"), "a") as notes:
        notes.write(message() + "\n")
    run(["git", "add", "notes.txt"])


UNCHANGED_PRIMITIVES = ("data_model", "data_flows", "rules", "capabilities", "surface_area",
                        "external_services", "tech_stack")


def attested_commit():
    staged_change()
    diff = subprocess.run(["git", "diff", "--staged"], cwd=repo, env=env,
                          capture_output=True, check=True).stdout.replace(b"\r", b"")
    unchanged = {name: {"changed": False} for name in UNCHANGED_PRIMITIVES}
    run(["tavrin", "attest", "--staged-diff-hash", hashlib.sha256(diff).hexdigest(),
         "--agent", "claude-code", "--provider", "anthropic", "--model", "claude-opus-4-6",
         "--task-type", "chore", "--summary", "Note one more change",
         "--rules", '{"checked": true, "applicable": []}',
         "--provenance", '{"type": "ad-hoc", "ref": "bench"}',
         "--arch-changes", json.dumps(dict(unchanged, architecture={"elements": []}))])
    return timed(["git", "commit", "-q", "-m", message()])


def plain_change_commit():
    staged_change()
    return timed(["git", "-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", message()])


print("%s; %d pairs each" % (binary, runs))
paired("start-up", lambda: timed(["tavrin", "--version"]), lambda: timed(["git", "--version"]))
paired("skip path",
       lambda: timed(["git", "commit", "-q", "--allow-empty", "-m", message()],
                     {"SKIP_ATTESTATION": "1"}),
       plain_commit)
paired("unattested path",
       lambda: timed(["git", "commit", "-q", "--no-verify", "--allow-empty", "-m", message()]),
       plain_commit)
paired("attested path", attested_commit, plain_change_commit)
staged_change()
paired("gate alone",
       lambda: timed(["bash", "scripts/tavrin-attestation-check.sh"], check=False),
       lambda: timed(["sh", "-c", "git diff --staged | sha256sum"]))
server.shutdown()
PY

record_commit_bench="$(dirname "$binary")/bench/record_commit_bench"
if [ -x "$record_commit_bench" ]; then
  "$record_commit_bench" "$binary" 1,5,45
  "$record_commit_bench" "$binary" 1,45 9 500 10000 short
else
  echo "(no $record_commit_bench: build it for the record-commit times)"
fi
