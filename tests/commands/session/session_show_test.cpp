/*
 * Checks how the record of a session is gathered: which archived records count as its shipped
 * commits, which process ledger is summarised for it, and how both join the adapter's facts in one
 * view. The tests write real files into a temporary repository, call the gathering functions on it
 * and compare the results, often as compact JSON text. The last test runs the whole show command
 * inside a deleted folder, to see that a failure ends as a message and not as an exception.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/scripted_adapter.hpp"
#include "support/temp.hpp"
#include "tavrin/commands/session/session_cmd.hpp"
#include "tavrin/services/process_ledger/process_ledger.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;
using session_cmd::detail::gather_session_view;
using session_cmd::detail::process_summary;
using session_cmd::detail::shipped_commits;

// Expected strings hold a whole record on one line, so a changed key order, a missing key or an
// extra one fails the comparison. With ensure_ascii set, non-ASCII text would come out as escapes.
std::string compact(const Value& value) {
    return json::dump(value, {.layout = json::Layout::compact, .ensure_ascii = true});
}

class ShippedCommits : public ::testing::Test {
  protected:
    fs::path archive() const { return paths::attestations_dir(repo_.path()); }
    // An archived record as the record writer lays it out.
    void archive_record(const std::string& name, const Map& record) const {
        // Key order stays as given in the map, because sorting is off. The extension is added
        // here, so callers pass the bare name that later returns as the sha.
        write_file(archive() / (name + ".yaml"), yaml::dump(record, {.sort_keys = false}));
    }
    void archive_text(const std::string& name, const std::string& text) const {
        write_file(archive() / name, text);
    }
    std::vector<std::string> shas(const std::string& session_id) const {
        std::vector<std::string> found;
        for (const Value& row : shipped_commits(repo_.path(), session_id))
            found.push_back(row["sha"].as_string());
        return found;
    }

    TempHome home_;
    TempRepo repo_;
};

// The match is made on a whole line of text. Indentation, trailing blanks and a carriage return
// are tolerated, but sess-10 does not match sess-1 and a comment after the id spoils the match.
// The quoted sess-1 is not found, since an id that needs no quotes is looked for without them.
TEST_F(ShippedCommits, ASessionsLineDecidesMembershipAndQuotedIdsAreFoundAsWritten) {
    const struct {
        const char* name;
        std::string text;
        bool listed;
    } cases[] = {
        {"plain", "summary: s\nagent_session_id: sess-1\n", true},
        {"indented under a key", "telemetry:\n  agent_session_id: sess-1\n", true},
        {"trailing blanks", "agent_session_id: sess-1   \n", true},
        {"crlf line ends", "summary: s\r\nagent_session_id: sess-1\r\n", true},
        {"quoted", "agent_session_id: 'sess-1'\n", false},
        {"a comment after", "agent_session_id: sess-1  # mine\n", false},
        {"no blank after the colon", "agent_session_id:sess-1\n", false},
        {"another session", "agent_session_id: sess-10\n", false},
        {"another key", "agent_session: sess-1\n", false},
    };
    for (const auto& c : cases) {
        fs::remove_all(archive());
        archive_text("abc.yaml", c.text);
        EXPECT_EQ(shas("sess-1").size(), c.listed ? 1u : 0u) << c.name;
    }
    // Ids that YAML must quote are found in the form the writer gives them.
    for (const std::string id : {"123", "true", "a: b", "#7", "it's", "null"}) {
        fs::remove_all(archive());
        // Written plain, 123 would read back as a number and null as no value, so the dump quotes
        // them. The lookup must quote the id in the same way, or the line would not match.
        archive_record("c0ffee", Map{{"summary", "quoted"}, {"agent_session_id", id}});
        EXPECT_EQ(shas(id), std::vector<std::string>{"c0ffee"}) << id;
    }
}

TEST_F(ShippedCommits, RowsComeNewestFirstAndBadFilesOnlySkipThemselves) {
    archive_record("older", Map{{"agent_session_id", "s"},
                                {"summary", "first"},
                                {"timestamp", "2026-01-01T10:00:00Z"}});
    // A null summary comes out as an empty string, while the slug that the other two listed
    // records lack comes out as null.
    archive_record("newer", Map{{"agent_session_id", "s"},
                                {"slug", "feat-x"},
                                {"summary", nullptr},
                                {"timestamp", "2026-01-02T10:00:00Z"}});
    archive_record("undated", Map{{"agent_session_id", "s"}, {"summary", "no time"}});
    // Has the latest time of all, so it would head the list if the session filter let it through.
    archive_record("other", Map{{"agent_session_id", "t"}, {"timestamp", "2027-01-01T00:00:00Z"}});
    // Belongs to the session and is valid YAML, yet no row is expected for it: the file name
    // x.loop.1.yaml is enough to leave it out.
    archive_record("x.loop.1", Map{{"agent_session_id", "s"}});
    archive_text("bad-yaml.yaml", "agent_session_id: s\nsummary: [unclosed\n");
    // The byte E9 followed by a line end is not valid UTF-8, so this text cannot be decoded,
    // although its session line matches.
    archive_text("latin1.yaml", "agent_session_id: s\nsummary: caf\xe9\n");
    archive_text("a-list.yaml", "- agent_session_id: s\n");
    archive_text("empty-doc.yaml", "agent_session_id: s\n---\n");  // two documents: invalid
    archive_text("segment.ledger.jsonl", "agent_session_id: s\n");
    fs::create_directories(archive() / "folder.yaml");

    // Rows go from the latest timestamp down. The undated record has an empty string there, which
    // is lower than any date text and so lands last.
    const List rows = shipped_commits(repo_.path(), "s");
    EXPECT_EQ(compact(rows),
              R"([{"sha":"newer","slug":"feat-x","summary":"","timestamp":"2026-01-02T10:00:00Z"},)"
              R"({"sha":"older","slug":null,"summary":"first","timestamp":"2026-01-01T10:00:00Z"},)"
              R"({"sha":"undated","slug":null,"summary":"no time","timestamp":""}])");
}

TEST_F(ShippedCommits, EqualTimesKeepTheListingOrderAndNoSessionOrArchiveListsNothing) {
    for (const char* name : {"a", "b", "c", "d"})
        archive_record(name, Map{{"agent_session_id", "s"}, {"timestamp", "2026-01-01"}});
    // The order of a directory listing is unspecified, so the expected order is read from the same
    // folder and not assumed to be a, b, c, d. With four equal timestamps, only a stable sort
    // keeps it.
    std::vector<std::string> listed;
    for (const auto& entry : fs::directory_iterator(archive()))
        listed.push_back(entry.path().stem().string());
    EXPECT_EQ(shas("s"), listed);

    EXPECT_TRUE(shipped_commits(repo_.path(), std::nullopt).empty());
    EXPECT_TRUE(shipped_commits(repo_.path(), "").empty());
    fs::remove_all(archive());
    EXPECT_TRUE(shipped_commits(repo_.path(), "s").empty());
}

// ---- process summary -------------------------------------------------------------------------

class ProcessSummary : public ::testing::Test {
  protected:
    std::string summary(const std::string& session_id) const {
        const std::optional<Map> found = process_summary(repo_.path(), "claude-code", session_id);
        return found ? compact(*found) : "null";
    }

    TempHome home_;
    TempRepo repo_;
};

TEST_F(ProcessSummary, OnlyThePointerOfThisSessionCounts) {
    EXPECT_EQ(summary("s-1"), "null");  // no pointer at all

    // A change in flight and a default pointer belong to nobody in particular.
    process_ledger::mark_milestone(repo_.path(), "shared-change",
                                   process_ledger::KIND_SPEC_APPROVED);
    process_ledger::detail::write_pointer(repo_.path(), process_ledger::DEFAULT_POINTER_KEY,
                                          "shared-change", std::nullopt);
    // The repository now has a ledger and a default pointer, and still nothing is shown: there is
    // no fallback from the session to the default.
    EXPECT_EQ(summary("s-1"), "null");

    // Bound, but nothing recorded yet.
    const auto slug = process_ledger::bind_session_slug(repo_.path(), "s-1", "claude-code");
    ASSERT_TRUE(slug);
    EXPECT_EQ(summary("s-1"), R"({"slug":")" + *slug + R"(","milestones":[]})");

    process_ledger::mark_milestone(repo_.path(), *slug, process_ledger::KIND_SPEC_APPROVED);
    EXPECT_EQ(summary("s-1"),
              compact(*process_ledger::derive_process_section(repo_.path(), *slug)));

    // A ledger that cannot be read leaves the view without a process, and says why at DEBUG.
    fs::remove(paths::ledger_jsonl(repo_.path(), *slug));
    // A folder in place of the ledger file makes reading fail whoever runs the test, which removed
    // read permission would not do for root.
    fs::create_directories(paths::ledger_jsonl(repo_.path(), *slug));
    log::set_verbose(true);
    testing::internal::CaptureStderr();
    EXPECT_EQ(summary("s-1"), "null");
    const std::string debug_log = testing::internal::GetCapturedStderr();
    log::set_verbose(false);
    EXPECT_NE(debug_log.find("Ledger summary unavailable for the session view"), std::string::npos)
        << debug_log;
}

// ---- the three shapes of the record ------------------------------------------------------------

TEST(GatherSessionView, TheRecordTakesOneOfThreeShapes) {
    TempHome home;
    TempRepo repo;
    const current_session::ResolvedSession bound{"bound-id", "bound"};
    // Without an adapter the agent is null and the reason is no-agent. Unused parts stay in the
    // record as null or as an empty list.
    EXPECT_EQ(compact(gather_session_view(nullptr, repo.path(), {std::nullopt, "unresolved"})),
              R"({"available":false,"agent":null,"session_id":null,"session_source":"unresolved",)"
              R"("facts":null,"process":null,"shipped":[],"impact":null,"reason":"no-agent"})");

    ScriptedAdapter missing_store("claude-code");
    missing_store.failure_reason = [] { return std::string("store-missing"); };
    EXPECT_EQ(compact(gather_session_view(&missing_store, repo.path(), bound)),
              R"({"available":false,"agent":"claude-code","session_id":"bound-id",)"
              R"("session_source":"bound","facts":null,"process":null,"shipped":[],)"
              R"("impact":null,"reason":"store-missing"})");
    ScriptedAdapter no_reason("claude-code");
    // An empty reason is replaced with session-missing, so the record does not carry a blank one.
    no_reason.failure_reason = [] { return std::string(); };
    EXPECT_EQ(compact(gather_session_view(&no_reason, repo.path(), {std::nullopt, "unresolved"})),
              R"({"available":false,"agent":"claude-code","session_id":null,)"
              R"("session_source":"unresolved","facts":null,"process":null,"shipped":[],)"
              R"("impact":null,"reason":"session-missing"})");

    // The facts' own id wins over the resolved one, for the record and for every lookup.
    write_file(paths::attestations_dir(repo.path()) / "feed.yaml",
               "agent_session_id: own-id\nsummary: shipped\n");
    // Matches the resolved id. It would appear in the shipped rows if the lookup used bound-id
    // instead of the id in the facts.
    write_file(paths::attestations_dir(repo.path()) / "beef.yaml",
               "agent_session_id: bound-id\nsummary: not this session\n");
    ScriptedAdapter with_facts("claude-code");
    with_facts.facts = session_facts::SessionFacts::empty("own-id");
    const json_contract::Model shown = gather_session_view(&with_facts, repo.path(), bound);
    EXPECT_TRUE(shown["available"].as_bool());
    EXPECT_EQ(shown["session_id"].as_string(), "own-id");
    EXPECT_EQ(shown["session_source"].as_string(), "bound");
    EXPECT_EQ(compact(shown["facts"]),
              compact(session_facts::SessionFacts::empty("own-id").to_dict()));
    EXPECT_EQ(compact(shown["shipped"]),
              R"([{"sha":"feed","slug":null,"summary":"shipped","timestamp":""}])");
    EXPECT_TRUE(shown["process"].is_null());
    EXPECT_TRUE(shown["impact"].is_null());  // nothing staged
    EXPECT_TRUE(shown["reason"].is_null());

    // Facts without an id of their own keep the resolved one.
    with_facts.facts = session_facts::SessionFacts::empty();
    EXPECT_EQ(gather_session_view(&with_facts, repo.path(), bound)["session_id"].as_string(),
              "bound-id");
}

TEST(SessionShow, AnErrorLeftWhileGatheringIsOneLineOnStandardErrorAndNoPartOfALine) {
    TempHome home;
    TempDir gone;
    // Declared after the folder, so it is destroyed first. The folder must be entered before it is
    // removed, which Linux allows for a working directory.
    ScopedCwd in_gone(gone.path());
    fs::remove(gone.path());  // neither a repository nor a working folder can be found
    for (const bool as_json : {true, false}) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_NO_THROW(session_cmd::show(as_json));
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(out, "");
        EXPECT_TRUE(err.starts_with("session show failed: ")) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
}

}  // namespace
}  // namespace tavrin::test
