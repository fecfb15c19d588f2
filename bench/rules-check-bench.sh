#!/usr/bin/env bash
# The constraint evaluation of `rules check` with a large staged lockfile and 50 forbidden
# patterns, beside a Python script making the same re.search calls (multi-line mode) over the
# same added text. Git's time is left out of both. A measurement, not a test; build a release
# tree first:
#
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/release --target rules_check_bench
#   bench/rules-check-bench.sh [binary] [megabytes, default 20] [runs, default 5]
set -euo pipefail
binary=${1:-build/release/bench/rules_check_bench}
megabytes=${2:-20}
runs=${3:-5}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
repo="$work/repo"
git init -q "$repo"

# A lockfile in the shape npm writes: nested package entries with versions, URLs and hashes.
/usr/bin/python3 - "$repo/package-lock.json" "$megabytes" <<'PY'
import hashlib, sys
path, megabytes = sys.argv[1], float(sys.argv[2])
target = int(megabytes * 1024 * 1024)
with open(path, "w") as out:
    out.write('{\n  "name": "app",\n  "lockfileVersion": 3,\n  "packages": {\n')
    size, i = 0, 0
    while size < target:
        digest = hashlib.sha512(str(i).encode()).hexdigest()
        entry = (f'    "node_modules/pkg-{i}": {{\n'
                 f'      "version": "1.{i % 50}.{i % 7}",\n'
                 f'      "resolved": "https://registry.npmjs.org/pkg-{i}/-/pkg-{i}-1.{i % 50}.{i % 7}.tgz",\n'
                 f'      "integrity": "sha512-{digest}",\n'
                 f'      "dev": {"true" if i % 3 else "false"},\n'
                 f'      "license": "MIT"\n    }},\n')
        out.write(entry)
        size += len(entry)
        i += 1
    out.write('    "": {}\n  }\n}\n')
PY
git -C "$repo" add package-lock.json
git -C "$repo" -c core.quotePath=false diff --staged --no-color --no-ext-diff --no-textconv \
    --src-prefix=a/ --dst-prefix=b/ > "$work/staged.diff"

# Fifty patterns of the kinds projects forbid: keys and tokens, debugging leftovers, markers.
cat > "$work/patterns.txt" <<'PATTERNS'
AKIA[0-9A-Z]{16}
-----BEGIN (RSA|EC|OPENSSH) PRIVATE KEY-----
password\s*[:=]\s*["'][^"']+["']
secret_key\s*=
api[_-]?key\s*[:=]
ghp_[A-Za-z0-9]{36}
xox[baprs]-[0-9A-Za-z-]+
sk_live_[0-9a-zA-Z]{24}
console\.log\(
debugger;
\bTODO\b
\bFIXME\b
\bXXX\b
\beval\(
\bexec\(
import pdb
binding\.pry
System\.out\.println
print\(
^<<<<<<< 
^>>>>>>> 
^=======$
http://localhost
127\.0\.0\.1
0\.0\.0\.0
\.only\(
\bfdescribe\(
\bfit\(
@ts-ignore
eslint-disable
# noqa
type:\s*ignore
\bvar\s+\w+\s*=
==\s*null
chmod 777
rm -rf /
curl .*\| *sh
wget .*\| *bash
sudo 
\bDROP TABLE\b
\bDELETE FROM\b
SELECT \* FROM
registry\.yarnpkg\.com
"resolved": "git\+
"license": "GPL
"license": "AGPL
sha1-[A-Za-z0-9+/=]{28}
"version": "0\.0\.0"
^\s+"pkg-99999[0-9]+"
[^\x00-\x7F]
PATTERNS

ours=$("$binary" "$work/staged.diff" "$work/patterns.txt" "$runs" | tee /dev/stderr | awk '/^MEDIAN_MS/ {print $2}')

python_ms=$(/usr/bin/python3 - "$work/staged.diff" "$work/patterns.txt" "$runs" <<'PY'
import re, sys, time
diff_path, patterns_path, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
text = open(diff_path, encoding="utf-8", errors="replace").read()
added = "\n".join(l[1:] for l in text.splitlines() if l.startswith("+") and not l.startswith("+++"))
patterns = [p for p in open(patterns_path).read().strip().split("\n")]
times = []
for _ in range(runs):
    start = time.perf_counter()
    found = 0
    for p in patterns:
        try:
            found += re.search(p, added, re.M) is not None
        except re.error:
            found += p in added
    times.append((time.perf_counter() - start) * 1000)
times.sort()
print(f"python re.search                   median {times[len(times)//2]:.3f} ms ({found} found)", file=sys.stderr)
print(f"{times[len(times)//2]:.3f}")
PY
)
echo "diff $(du -h "$work/staged.diff" | cut -f1), $(wc -l < "$work/patterns.txt") patterns"
/usr/bin/python3 -c "import sys; o, p = float(sys.argv[1]), float(sys.argv[2]); print(f'evaluation {o:.1f} ms, python re.search {p:.1f} ms, ratio {o / p:.2f}')" "$ours" "$python_ms"
