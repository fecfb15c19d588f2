// The session-start summary over the local cache and the attestation log: what an agent starts
// its session with, in the summary's own words.

#include "tavrin/services/session_summary.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "services/pending_log_lines.hpp"
#include "support/temp.hpp"
#include "tavrin/settings/paths.hpp"

namespace tavrin::session_summary {
namespace {

using repository_files::RepositoryFiles;

using namespace std::chrono_literals;
using test::pending_lines;
using test::TempHome;
using test::TempRepo;
using test::write_file;

// Splits at each newline and keeps empty pieces, so "a\n" gives "a" and "" and an empty text gives
// one empty string. A newline at the end of the summary would therefore show up as an extra entry
// and fail the comparison.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t at = 0;;) {
        const std::size_t end = text.find('\n', at);
        // Without another newline, npos is passed on as the length and substr takes the whole
        // rest. Otherwise the length is end - at, which leaves the newline itself out.
        out.push_back(text.substr(at, end == std::string::npos ? end : end - at));
        if (end == std::string::npos) return out;
        at = end + 1;
    }
}

// Moves the file's modification time into the past, so a case can have an old cache file without
// waiting. It has to run after the file is written, since a write sets the time anew.
void age(const fs::path& file, std::chrono::seconds by) {
    fs::last_write_time(file, fs::file_time_type::clock::now() - by);
}

// The expected lines are spelled out in full, with their two leading spaces, because the cases
// compare whole lines and not fragments.
constexpr const char* NOT_CACHED = "  rules: not cached \u2014 run 'tavrin sync'";
constexpr const char* EMPTY = "  cache: empty \u2014 run 'tavrin sync' to populate";
constexpr const char* FRESH = "  cache: fresh";
constexpr const char* REFRESHING =
    "  cache: refreshing \u2014 a sync in the background is taking answers too long for a "
    "session start";

TEST(SessionSummary, SaysWhatLocalContextTheAgentStartsWith) {
    struct Case {
        std::string what;
        // Fills the repository before the summary is generated; a case that needs no files passes
        // an empty function.
        std::function<void(const fs::path& repo)> setup;
        // Both Value() and an empty string stand for no project, and then the project line is left
        // out. With attestations pending, the project also decides the last line: 12 gives
        // "pending upload", an empty string gives "waiting for a project".
        Value project;
        std::string agent;
        std::vector<std::string> expected;
        // Last and with a default, so the cases that are not about a background refresh can leave
        // it out of their initializer.
        bool refreshing = false;
    };
    // Builds a setup that caches three principles, hence "rules: 3", and records the given fetch
    // status beside them. The expected lines show the effect of the status: 304 reads as fresh,
    // 401 as stale rules in an incomplete cache, and 0 together with the refreshing flag as
    // refreshing.
    const auto rules_with_status = [](int status) {
        // The status is captured by value because the returned function runs later, in the loop
        // below, when the parameter is long gone.
        return [status](const fs::path& repo) {
            write_file(paths::rules_yaml(repo), "principles: {a: 1, b: 2, c: 3}\n");
            write_file(paths::config_yaml(repo), "cache:\n  fetch_status:\n    tavrinrules: " +
                                                     std::to_string(status) + "\n");
        };
    };
    const std::vector<Case> cases{
        {"nothing cached",
         [](const fs::path&) {},
         Value(),
         "",
         {"tavrin session context loaded", "  elements: 0", NOT_CACHED, "  specs: 0", EMPTY}},
        {"the project and agent shown",
         [](const fs::path&) {},
         42,
         "claude-code",
         {"tavrin session context loaded", "  project: 42", "  agent: claude-code", "  elements: 0",
          NOT_CACHED, "  specs: 0", EMPTY}},
        {"only a recent rules file confirmed by a 304",
         rules_with_status(304),
         Value(),
         "",
         {"tavrin session context loaded", "  elements: 0", "  rules: 3", "  specs: 0", FRESH}},
        {"a refused rules fetch",
         rules_with_status(401),
         Value(),
         "",
         {"tavrin session context loaded", "  elements: 0",
          "  rules: 3 (stale \u2014 last sync could not reach tavrin)", "  specs: 0",
          "  cache: incomplete \u2014 run 'tavrin sync' to refresh"}},
        {"one stale file outranks an incomplete cache",
         [&](const fs::path& repo) {
             // The first call builds the setup and the second runs it on this repository. On its
             // own it would give the "cache: incomplete" line of the case before; the aged state
             // file turns that into "cache: stale".
             rules_with_status(401)(repo);
             // The architecture is empty, so the file adds age to the cache but the elements line
             // stays at 0.
             write_file(paths::state_yaml(repo), "architecture: {}\n");
             age(paths::state_yaml(repo), 48h);
         },
         Value(),
         "",
         {"tavrin session context loaded", "  elements: 0",
          "  rules: 3 (stale \u2014 last sync could not reach tavrin)", "  specs: 0",
          "  cache: stale \u2014 run 'tavrin sync' to refresh"}},
        {"records waiting for the upload",
         [](const fs::path& repo) { write_file(paths::log_jsonl(repo), pending_lines(2)); },
         12,
         "",
         {"tavrin session context loaded", "  project: 12", "  elements: 0", NOT_CACHED,
          "  specs: 0", EMPTY, "  2 attestation(s) pending upload \u2014 run 'tavrin sync'"}},
        {"records waiting for a project",
         [](const fs::path& repo) { write_file(paths::log_jsonl(repo), pending_lines(2)); },
         "",
         "",
         {"tavrin session context loaded", "  elements: 0", NOT_CACHED, "  specs: 0", EMPTY,
          "  2 attestation(s) recorded locally, waiting for a project"}},
        // The session start dropped the answers as too long for it (status 0 recorded) and left
        // them to the sync in the background: nothing blames the network.
        {"a refresh in the background",
         rules_with_status(0),
         Value(),
         "",
         {"tavrin session context loaded", "  elements: 0", "  rules: 3 (refreshing)", "  specs: 0",
          REFRESHING},
         true},
        {"a refresh in the background of a cache never filled",
         [](const fs::path& repo) {
             // Only the status is recorded and no rules file is written, so there is no count to
             // show and the line reads "rules: refreshing" instead of "rules: 3 (refreshing)".
             write_file(paths::config_yaml(repo), "cache:\n  fetch_status:\n    tavrinrules: 0\n");
         },
         Value(),
         "",
         {"tavrin session context loaded", "  elements: 0", "  rules: refreshing", "  specs: 0",
          REFRESHING},
         true},
        {"cached spec domains are counted",
         [](const fs::path& repo) {
             // Two domain folders with a spec.md make 2; the notes.md lying directly in the specs
             // folder is not counted. The cache line still says empty, so spec files alone do not
             // count as a filled cache.
             write_file(paths::specs_dir(repo) / "auth" / "spec.md", "# Auth\n");
             write_file(paths::specs_dir(repo) / "billing" / "spec.md", "# Billing\n");
             write_file(paths::specs_dir(repo) / "notes.md", "not a domain\n");
         },
         Value(),
         "",
         {"tavrin session context loaded", "  elements: 0", NOT_CACHED, "  specs: 2", EMPTY}},
    };
    // Each case gets its own home and repository, so no cached file or recorded status leaks into
    // the next one.
    for (const Case& c : cases) {
        TempHome home;
        TempRepo repo;
        c.setup(repo.path());
        // Comparing the complete list also checks the order of the lines and that no unexpected
        // line appears.
        EXPECT_EQ(lines(generate_session_summary(RepositoryFiles(repo.path()), c.project, c.agent,
                                                 c.refreshing)),
                  c.expected)
            << c.what;
    }
}

// The elements line, whatever layout the state document has: the architecture member is cut
// out of a plain block document, and anything else is parsed whole.
TEST(SessionSummary, CountsTheArchitectureElementsThatAreMappings) {
    // Each document is paired with its expected count. In the first, a, b and c are mappings and d
    // is text, which makes 3. Without an elements member the members of architecture count
    // themselves, so x and y make 2 and the list z is passed over. A nested architecture does not
    // count, the later of two duplicates wins, an alias counts as the mapping it refers to, and a
    // document that cannot be parsed gives 0.
    const std::vector<std::pair<std::string, int>> documents{
        {"architecture:\n  elements:\n    a: {kind: service}\n    b:\n      kind: db\n"
         "    c: {}\n    d: just text\n",
         3},
        {"architecture:\n  x: {}\n  y: {kind: queue}\n  z: [1, 2]\n", 2},
        {"capabilities:\n  architecture:\n    a: {}\nother: 1\n", 0},
        {"meta: 1\narchitecture:\n  elements:\n    a: {}\n# a note\ndata_model:\n  b: {}\n", 1},
        {"architecture:\n  elements:\n  - a\n  - b\nnext:\n- 1\n", 0},
        {"{architecture: {elements: {a: {}, b: {}}}}\n", 2},
        {"\"architecture\":\n  a: {}\n", 1},
        {"architecture:\n  a: {}\narchitecture:\n  a: {}\n  b: {}\n", 2},
        {"base: &shared {k: 1}\narchitecture:\n  a: *shared\n", 1},
        {"architecture:\n  elements: null\n", 0},
        {"- architecture\n", 0},
        {"architecture: [unclosed\n", 0},
        {"\xff\xfe"
         "architecture:\n  a: {}\n",
         0},
    };
    TempHome home;
    TempRepo repo;
    // The repository is shared here because every pass writes the one file that matters anew.
    for (const auto& [document, count] : documents) {
        write_file(paths::state_yaml(repo.path()), document);
        // Without project and agent the elements line follows directly after the heading, hence
        // index 1. With at() a summary that is too short throws instead of being read past its
        // end.
        EXPECT_EQ(lines(generate_session_summary(RepositoryFiles(repo.path()), Value(), "")).at(1),
                  "  elements: " + std::to_string(count))
            << document;
    }
}

}  // namespace
}  // namespace tavrin::session_summary
