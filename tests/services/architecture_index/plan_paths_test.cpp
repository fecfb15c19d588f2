#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/python_oracle.hpp"
#include "tavrin/services/architecture_index/architecture_index.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::architecture_index {
namespace {

using Strings = std::vector<std::string>;

TEST(PlanPaths, CollectsTheLongestFormOfEachNamedPath) {
    const std::pair<const char*, Strings> cases[] = {
        {"Touch auth.go, src/auth.go and svc/src/auth.go.", {"svc/src/auth.go"}},
        {"a/b.go c/a/b.go d/a/b.go", {"c/a/b.go", "d/a/b.go"}},
        {"x.go ax.go", {"ax.go", "x.go"}},
        {"Edit setup.cfg", {"setup.cfg"}},
        {"./scripts/run.sh ../lib/util.go /etc/app.ini .github/workflows/ci.yml",
         {"etc/app.ini", "github/workflows/ci.yml", "lib/util.go", "scripts/run.sh"}},
        {"See src/main.go:42 and main.go, too", {"src/main.go"}},
        {"notes.md Main.JAVA lib.python", {}},
        {"https://example.com/src/web.ts only", {}},
        {"https://example.com/src/web.ts and src/web.ts", {"src/web.ts"}},
        {"| `src/engine.hpp` | `pkg/api.py` |", {"pkg/api.py", "src/engine.hpp"}},
        {"", {}},
        {"no paths here at all", {}},
        {"ftp://host/a.go file:///x/b.go mailto:c.go", {"c.go"}},
    };
    for (const auto& [plan, paths] : cases)
        EXPECT_EQ(extract_file_paths_from_plan(plan), paths) << plan;
}

// The extraction is a hand-written scan; the reference is the regular expression it replaces,
// run by Python's engine over generated plans dense with the characters that make it backtrack.
TEST(PlanPaths, AgreesWithTheRegularExpressionOnGeneratedPlans) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    const Strings pieces{"a",     "b",   "/",   ".",    "-",   "_",    " ",       "\n",
                         "`",     "|",   ":",   ".go",  ".h",  ".hpp", ".c",      ".cpp",
                         ".json", ".js", ".ts", ".tsx", ".py", "é",    "http://", "ftp://",
                         "./",    "../", "x/y", "٣",    ".md", "ß"};
    std::mt19937 random(107);
    List plans;
    for (int i = 0; i < 3000; ++i) {
        std::string plan;
        const int count = std::uniform_int_distribution<int>(0, 16)(random);
        for (int k = 0; k < count; ++k)
            plan +=
                pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(random)];
        plans.emplace_back(plan);
    }
    const auto expected = test::output_lines(test::run_python(R"PY(
import sys, json, re
EXT = [".py", ".ts", ".tsx", ".js", ".jsx", ".yaml", ".yml", ".json", ".toml", ".cfg", ".ini",
       ".sql", ".go", ".rs", ".java", ".kt", ".rb", ".php", ".sh", ".bash", ".zsh", ".css",
       ".scss", ".html", ".svelte", ".vue", ".swift", ".c", ".cpp", ".h", ".hpp"]
PAT = re.compile(r"(?:[\w./-]+/[\w./-]+|[\w.-]+)(?:" + "|".join(re.escape(e) for e in EXT) + r")\b")
def dedup(paths):
    kept = []
    for p in sorted(paths, key=len, reverse=True):
        if not any(k == p or k.endswith("/" + p) for k in kept): kept.append(p)
    return sorted(kept)
def extract(text):
    if not text: return []
    for scheme in (r"https?://\S+", r"ftp://\S+", r"file://\S+"): text = re.sub(scheme, "", text)
    found = set()
    for m in PAT.findall(text):
        p = m.lstrip("./")
        if p and ("/" in p or "." in p): found.add(p)
    return dedup(found)
for plan in json.load(sys.stdin): print(json.dumps(extract(plan)))
)PY",
                                                              json::dump(Value(plans))));
    ASSERT_EQ(expected.size(), plans.size());
    for (std::size_t i = 0; i < plans.size(); ++i) {
        List found;
        for (std::string& path : extract_file_paths_from_plan(plans[i].as_string()))
            found.emplace_back(std::move(path));
        EXPECT_EQ(json::dump(Value(found)), json::dump(json::parse(expected[i])))
            << plans[i].as_string();
    }
}

// The deduplication as it was first written: longest first, each kept path with a copy of every
// tail after a "/". Right, but quadratic in a path's slashes; the reference for the linear one.
Strings deduplicate_by_copied_tails(const std::set<std::string>& paths) {
    std::vector<std::string> longest_first(paths.begin(), paths.end());
    std::ranges::stable_sort(longest_first, std::greater<>(), &std::string::size);
    std::set<std::string> covered;
    Strings kept;
    for (const std::string& path : longest_first) {
        if (covered.contains(path)) continue;
        kept.push_back(path);
        covered.insert(path);
        for (std::size_t slash = path.find('/'); slash != std::string::npos;
             slash = path.find('/', slash + 1))
            covered.insert(path.substr(slash + 1));
    }
    std::ranges::sort(kept);
    return kept;
}

// Generated sets dense with shared tails, empty segments and paths that end or begin in "/".
TEST(PlanPaths, DeduplicationAgreesWithCopiedTailsOnGeneratedPaths) {
    const Strings segments{"a", "b", "ab", "", "x.py", "a.go", "/", "é"};
    std::mt19937 random(77);
    const auto pick = [&](std::size_t size) {
        return std::uniform_int_distribution<std::size_t>(0, size - 1)(random);
    };
    for (int round = 0; round < 3000; ++round) {
        std::set<std::string> paths;
        const std::size_t count = pick(8) + 1;
        for (std::size_t i = 0; i < count; ++i) {
            std::string path = segments[pick(segments.size())];
            for (std::size_t k = pick(6); k > 0; --k) path += "/" + segments[pick(segments.size())];
            paths.insert(path);
            // Some of its tails, and the same tail under another head.
            const std::size_t slash = path.find('/', pick(path.size() + 1));
            if (slash != std::string::npos) {
                paths.insert(path.substr(slash + 1));
                paths.insert("z" + path.substr(slash));
            }
        }
        ASSERT_EQ(detail::deduplicate_paths(paths), deduplicate_by_copied_tails(paths))
            << json::dump(Value(List(paths.begin(), paths.end())));
    }
}

// A plan of one path with tens of thousands of slashes: every tail would be a copy of up to the
// whole path.
TEST(PlanPaths, APathOfManySlashesIsDeduplicatedWithoutCopyingItsTails) {
    std::string deep;
    for (int i = 0; i < 100'000; ++i) deep += "a/";
    deep += "x.py";
    std::set<std::string> paths{deep, "a/x.py", "x.py", "b/x.py", deep.substr(2000)};
    EXPECT_EQ(detail::deduplicate_paths(paths), (Strings{deep, "b/x.py"}));
    EXPECT_EQ(extract_file_paths_from_plan("See " + deep + " and a/a/x.py."), Strings{deep});
}

}  // namespace
}  // namespace tavrin::architecture_index
