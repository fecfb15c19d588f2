/*
 * Checks how a past commit gets its record completed, either from the telemetry of the agent
 * session that made it or from an attestation still pending. The fixture sets up a temporary
 * repository and two scripted adapters; each test makes commits, runs a backfill and reads back
 * the two places a record lives, the archived YAML file and the line in the commit log. Both must
 * agree afterwards: one line per commit, its branch kept, and "synced" false so that the changed
 * record is uploaded. A commit that already has a full record, or a session that proves too
 * little, has to be refused without a write.
 */
#include "tavrin/services/commits/backfill.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agents/scripted_adapter.hpp"
#include "support/temp.hpp"
#include "tavrin/agents/adapter_registry.hpp"
#include "tavrin/services/commits/attestation_log.hpp"
#include "tavrin/services/commits/capture.hpp"
#include "tavrin/services/commits/record_writer.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::commits {
namespace {

using repository_files::RepositoryFiles;

using test::read_file;
using test::ScriptedAdapter;
using test::TempRepo;
using test::write_file;

// claude-code knows "cc-1" (with a model) and "cc-bare" (tokens, no model); codex-cli knows
// "cx-1" and also "cc-1". Neither runs here.
class Backfill : public ::testing::Test {
  protected:
    RepositoryFiles files() const { return RepositoryFiles(root()); }
    // Ignoring .tavrin/ keeps the records written there from showing up as changes in the
    // repository under test.
    Backfill() {
        repo_.write(".gitignore", ".tavrin/\n");
        repo_.commit("ignore the tool's files");
        auto claude = std::make_unique<ScriptedAdapter>("claude-code", std::vector<std::string>{},
                                                        "anthropic");
        claude->telemetry_by_session["cc-1"] = {.tokens = Map{{"input", 7}}, .model = "opus"};
        claude->telemetry_by_session["cc-bare"] = {.tokens = Map{{"input", 3}}};
        // Borrowed pointer, taken before the adapter is moved into the registry. It is valid as
        // long as registry_ lives and lets a test read the lookup counter.
        claude_ = claude.get();
        auto codex =
            std::make_unique<ScriptedAdapter>("codex-cli", std::vector<std::string>{}, "openai");
        codex->telemetry_by_session["cx-1"] = {.model = "gpt"};
        codex->telemetry_by_session["cc-1"] = {.model = "gpt"};
        std::vector<std::unique_ptr<adapter::AgentAdapter>> adapters;
        // The order matters: both adapters know "cc-1", so putting claude first makes that session
        // resolve to claude-code and "opus" instead of codex-cli and "gpt".
        adapters.push_back(std::move(claude));
        adapters.push_back(std::move(codex));
        registry_ = std::make_unique<adapter_registry::ScopedAdapterRegistry>(std::move(adapters));
    }

    const fs::path& root() const { return repo_.path(); }
    // The subject is also the file's content, so successive commits in a test need different
    // subjects; the same one twice in a row would leave git nothing to commit.
    std::string commit(const std::string& subject) const {
        repo_.write("file.txt", subject);
        return repo_.commit(subject);
    }
    fs::path archived_path(const std::string& full) const {
        return archive_file(paths::attestations_dir(root()), full);
    }
    Map archived(const std::string& full) const {
        return yaml::load(read_file(archived_path(full))).as_map();
    }
    // Dereferences the lookup unchecked, so the commit must already have a line in the log.
    Map line(const std::string& full) const { return *logged_entry(files(), full); }
    // Counts how often the id occurs in the log text. That equals the number of lines as long as a
    // line names its commit once.
    std::size_t lines_of(const std::string& full) const {
        std::size_t count = 0;
        // The braced list keeps the file's text alive for the whole loop; the view would dangle if
        // it were set straight from the returned string.
        for (std::string_view text : {read_file(paths::log_jsonl(root()))})
            for (std::size_t at = text.find(full); at != std::string_view::npos;
                 at = text.find(full, at + 1))
                ++count;
        return count;
    }
    BackfillResult backfill(const std::string& commit, const std::string& session,
                            const std::string& task_type = "bug-fix") const {
        return record_backfill(files(),
                               {.commit = commit, .session_id = session, .task_type = task_type});
    }
    // A commit recorded as the post-commit hook records one outside any agent.
    std::string unattested_commit(const std::string& subject) const {
        const std::string full = commit(subject);
        // record_commit is given no id and finds the commit itself, so this has to run right after
        // the commit is made. The comparison proves it took that one.
        EXPECT_EQ(record_commit(files()), full);
        return full;
    }

    // Members are built in this order and destroyed in reverse: the temporary home is there before
    // the repository is made and outlasts both it and the registry.
    test::TempHome home_;
    TempRepo repo_;
    ScriptedAdapter* claude_ = nullptr;
    std::unique_ptr<adapter_registry::ScopedAdapterRegistry> registry_;
};

TEST_F(Backfill, RecordsAPastCommitFromTheSessionThatMadeIt) {
    const std::string full = commit("work done before the set-up");
    // An abbreviated id is enough; the result and the archive use the full one.
    const BackfillResult result = backfill(full.substr(0, 8), "cc-1");
    EXPECT_EQ(result, (BackfillResult{.commit = full, .written = true, .tokens = true}));

    const Map record = archived(full);
    EXPECT_EQ(record.find("source")->as_string(), "backfill");
    EXPECT_EQ(record.find("agent")->as_string(), "claude-code");
    EXPECT_EQ(record.find("agent_provider")->as_string(), "anthropic");
    EXPECT_EQ(record.find("agent_model")->as_string(), "opus");
    EXPECT_EQ(record.find("agent_session_id")->as_string(), "cc-1");
    EXPECT_EQ(record.find("task_type")->as_string(), "bug-fix");
    // "declared" because the caller named the task type. A type worked out from the commit's
    // subject is marked "inferred" instead.
    EXPECT_EQ(record.find("task_type_source")->as_string(), "declared");
    EXPECT_EQ((*record.find("telemetry"))["source"].as_string(), "backfill");
    EXPECT_EQ((*record.find("telemetry"))["session_id"].as_string(), "cc-1");
    EXPECT_FALSE(line(full).contains("event"));
    // A backfilled record comes without an archived ledger.
    EXPECT_FALSE(fs::exists(paths::archived_ledger(root(), full)));

    // Once is enough.
    EXPECT_EQ(backfill(full, "cc-1").reason, "already recorded");
}

TEST_F(Backfill, RefusesWhatItCannotProve) {
    const std::string plain = commit("plain");
    const std::string with_telemetry = commit("with telemetry");
    ASSERT_TRUE(backfill(with_telemetry, "cc-1").written);
    const std::string line_only = commit("line only");
    // Half a record also blocks a backfill: this commit has a log line and no archive, the next
    // one an archive and no log line. Neither may be overwritten.
    append_log_entry(files(), Map{{"commit", line_only}, {"synced", false}});
    const std::string archive_only = commit("archive only");
    write_file(archived_path(archive_only), "summary: attested by hand\n");

    // Whole results are compared, so a refusal must also leave its flags, such as written and
    // tokens, at their defaults.
    const struct {
        std::string commit;
        std::string session;
        BackfillResult expected;
        bool adapters_asked;
    } cases[] = {
        {"no-such-ref",
         "cc-1",
         {.commit = "no-such-ref", .reason = "no such commit in this repo"},
         false},
        {plain,
         "nobody",
         {.commit = plain, .reason = "no agent transcript found for session nobody"},
         true},
        {plain,
         "cc-bare",
         {.commit = plain, .reason = "transcript for session cc-bare names no model"},
         true},
        {with_telemetry, "cc-1", {.commit = with_telemetry, .reason = "already recorded"}, false},
        {line_only, "cc-1", {.commit = line_only, .reason = "already recorded"}, false},
        {archive_only, "cc-1", {.commit = archive_only, .reason = "already recorded"}, false},
    };
    for (const auto& c : cases) {
        // The counter adds up over calls, so it is reset for each case. Claude's alone will do,
        // because that adapter is first in the registry and is asked whenever a session is looked
        // up.
        claude_->telemetry_lookups = 0;
        EXPECT_EQ(backfill(c.commit, c.session), c.expected) << c.commit << " " << c.session;
        // An unknown ref and an existing record are settled before the adapters are asked, which
        // spares a search through transcripts.
        EXPECT_EQ(claude_->telemetry_lookups > 0, c.adapters_asked) << c.commit;
    }
    // Two cases were refused for this commit after a lookup, and neither may leave an archive
    // behind.
    EXPECT_FALSE(fs::exists(archived_path(plain)));
    EXPECT_EQ(archived(archive_only).find("summary")->as_string(), "attested by hand");
}

TEST_F(Backfill, TheFirstAdapterInRegistryOrderThatKnowsTheSessionNamesTheAgent) {
    const std::string full = commit("shared session id");
    ASSERT_TRUE(backfill(full, "cc-1").written);
    EXPECT_EQ(archived(full).find("agent")->as_string(), "claude-code");
    const std::string other = commit("codex session");
    // claude-code doesn't know "cx-1", so the search goes on to codex-cli. Its telemetry has a
    // model and no tokens, which is enough for a record; "cc-bare", with tokens and no model, is
    // not.
    const BackfillResult result = backfill(other, "cx-1");
    EXPECT_TRUE(result.written);
    EXPECT_FALSE(result.tokens);  // the session's transcript counted no tokens
    EXPECT_EQ(archived(other).find("agent")->as_string(), "codex-cli");
}

TEST_F(Backfill, AnUnattestedCaptureGainsTheSessionInItsOneLine) {
    const std::string full = unattested_commit("fix: something");
    const std::string branch = line(full)["branch"].as_string();
    // Leaving the branch before the backfill shows that the logged branch comes from the existing
    // line and not from what is checked out now.
    repo_.git({"checkout", "-q", "-b", "elsewhere"});

    // Passes "feature" although the subject "fix: something" was already inferred as bug-fix, so
    // the checks below can tell whether an existing task type is kept.
    const BackfillResult result = backfill(full, "cc-1", "feature");
    EXPECT_EQ(result,
              (BackfillResult{.commit = full, .written = true, .tokens = true, .enriched = true}));
    const Map record = archived(full);
    EXPECT_EQ(record.find("agent")->as_string(), "claude-code");
    EXPECT_EQ(record.find("agent_provider")->as_string(), "anthropic");
    EXPECT_EQ(record.find("agent_model")->as_string(), "opus");
    EXPECT_EQ(record.find("agent_session_id")->as_string(), "cc-1");
    EXPECT_EQ((*record.find("telemetry"))["session_id"].as_string(), "cc-1");
    // The inferred task type of the subject stays.
    EXPECT_EQ(record.find("task_type")->as_string(), "bug-fix");
    EXPECT_EQ(record.find("task_type_source")->as_string(), "inferred");

    // The existing line is rewritten in place; a second one would count the commit twice.
    EXPECT_EQ(lines_of(full), 1u);
    const Map logged = line(full);
    // Knowing the session doesn't make the commit attested: the event stays, while the agent is
    // added to the same line.
    EXPECT_EQ(logged.find("event")->as_string(), "commit_unattested");
    EXPECT_EQ(logged.find("branch")->as_string(), branch);
    EXPECT_FALSE(logged.find("synced")->as_bool());
    EXPECT_EQ(logged.find("agent")->as_string(), "claude-code");
    EXPECT_EQ(backfill(full, "cc-1").reason, "already recorded");
}

TEST_F(Backfill, EnrichmentFillsOnlyWhatTheRecordLeftBlank) {
    const std::string full = commit("attested");
    // Three kinds of blank that may be filled: an empty string, the word "unknown" and a missing
    // key such as agent_model. The agent is set and so must survive, even though the session names
    // another.
    const std::string attested =
        "agent: claude-code\nagent_provider: ''\nagent_session_id: unknown\n"
        "telemetry: {}\nsummary: kept\n";
    const struct {
        const char* name;
        std::string record;
        detail::SessionTelemetry session;
        std::vector<std::pair<std::string, Value>> expected;  // key, value (null: absent)
    } cases[] = {
        {"an attested agent is kept",
         attested,
         {.agent_name = "codex-cli",
          .agent_provider = "openai",
          .session_id = "cx-1",
          .telemetry = Map{{"model", "gpt"}},
          .task_type = "feature"},
         {{"agent", "claude-code"},
          {"agent_provider", "openai"},
          {"agent_model", "gpt"},
          {"agent_session_id", "cx-1"},
          {"task_type", "feature"},
          {"task_type_source", "declared"},
          {"summary", "kept"}}},
        {"nothing new is blank",
         "agent: devin\nagent_model: m\ntask_type: chore\ntask_type_source: inferred\n",
         {.agent_name = "codex-cli",
          .agent_provider = std::nullopt,
          .session_id = "cx-1",
          .telemetry = Map{{"tokens", Map{}}, {"session_id", ""}},
          .task_type = "feature"},
         {{"agent", "devin"},
          {"agent_provider", Value()},
          {"agent_model", "m"},
          {"task_type", "chore"},
          {"task_type_source", "inferred"}}},
    };
    // Each case starts from a fresh archive and a fresh log, since the case before has changed
    // both.
    for (const auto& c : cases) {
        write_file(archived_path(full), c.record);
        fs::remove(paths::log_jsonl(root()));
        // Starts out synced and on a branch named "topic", so the checks at the end prove that
        // enriching keeps the branch and turns synced from true back to false.
        append_log_entry(files(), Map{{"commit", full}, {"branch", "topic"}, {"synced", true}});
        auto pair = detail::enrichable_record(files(), full);
        ASSERT_TRUE(pair) << c.name;
        const BackfillResult result =
            detail::attach_session_telemetry(files(), full, pair->first, pair->second, c.session);
        EXPECT_TRUE(result.enriched && result.written) << c.name;
        const Map record = archived(full);
        for (const auto& [key, value] : c.expected) {
            // A null expectation accepts a missing key as well as an empty value: with no provider
            // in the session, the field stays blank.
            const Value* found = record.find(key);
            if (value.is_null())
                EXPECT_TRUE(!found || !found->truthy()) << c.name << " " << key;
            else
                EXPECT_TRUE(found && *found == value) << c.name << " " << key;
        }
        EXPECT_EQ(line(full).find("branch")->as_string(), "topic") << c.name;
        EXPECT_FALSE(line(full).find("synced")->as_bool()) << c.name;
    }
    // A session id the telemetry already carried stays, even empty; empty tokens are no tokens.
    EXPECT_EQ((*archived(full).find("telemetry"))["session_id"].as_string(), "");
}

TEST_F(Backfill, OnlyARecordWithoutTelemetryAndWithItsLineIsEnrichable) {
    const std::string full = commit("candidate");
    append_log_entry(files(), Map{{"commit", full}, {"synced", false}});
    // The archive must parse to a non-empty map. Telemetry that is missing, null or an empty map
    // counts as none, while a token count makes the record complete. A trailing "---" does no
    // harm.
    const struct {
        const char* archive;  // none: no archive file
        bool enrichable;
    } cases[] = {
        {nullptr, false},
        {"summary: [unclosed\n", false},
        {"", false},
        {"- a list\n", false},
        {"telemetry: {tokens: {input: 1}}\n", false},
        {"summary: s\n---\n", true},
        {"summary: s\ntelemetry: null\n", true},
        {"summary: s\ntelemetry: {}\n", true},
    };
    for (const auto& c : cases) {
        // Removed first so that the case without a file really finds none.
        fs::remove(archived_path(full));
        if (c.archive) write_file(archived_path(full), c.archive);
        EXPECT_EQ(detail::enrichable_record(files(), full).has_value(), c.enrichable)
            << (c.archive ? c.archive : "no file");
    }
    // The last case left an enrichable archive in place, so the refusal here comes from the
    // missing log line alone.
    fs::remove(paths::log_jsonl(root()));
    EXPECT_FALSE(detail::enrichable_record(files(), full));
}

TEST_F(Backfill, APendingAttestationUpgradesTheRecordOfItsCommitInPlace) {
    const std::string full = unattested_commit("unattested");
    const std::string branch = line(full)["branch"].as_string();
    // Marked as uploaded beforehand, so the later check on "synced" shows that the upgrade makes
    // the record due for upload again.
    mark_synced(files(), List{Map{{"commit", full}}});
    repo_.git({"checkout", "-q", "-b", "elsewhere"});

    EXPECT_EQ(attach_pending_attestation(files(), full).reason, "no pending attestation file");
    // One that is not YAML never replaces the record it would upgrade.
    const std::string held = read_file(archived_path(full));
    write_file(paths::commit_attestation(root()), "summary: [attested later\n");
    EXPECT_EQ(attach_pending_attestation(files(), full).reason,
              ".tavrin/.commit-attestation.yaml is not valid YAML; it stays for you to mend or "
              "remove");
    EXPECT_EQ(read_file(archived_path(full)), held);
    write_file(paths::commit_attestation(root()), "summary: attested later\nagent: claude\n");
    // Works for an abbreviated id and an older commit's record. The result sets attested where a
    // session backfill sets enriched.
    const BackfillResult result = attach_pending_attestation(files(), full.substr(0, 10));
    EXPECT_EQ(result, (BackfillResult{.commit = full, .written = true, .attested = true}));
    // The pending file is used up once its content is in the record; left there, it could be
    // attached to another commit as well.
    EXPECT_FALSE(fs::exists(paths::commit_attestation(root())));
    EXPECT_EQ(archived(full).find("summary")->as_string(), "attested later");
    EXPECT_EQ(lines_of(full), 1u);
    EXPECT_EQ(line(full).find("branch")->as_string(), branch);
    EXPECT_FALSE(line(full).find("synced")->as_bool());
    // The upgraded line loses its event, which is how the log tells an attested commit from an
    // unattested one. Compare the session backfill, where the event stays.
    EXPECT_FALSE(line(full).contains("event"));

    // A commit never recorded gets its first line.
    const std::string fresh = commit("fresh");
    write_file(paths::commit_attestation(root()), "summary: fresh work\n");
    EXPECT_TRUE(attach_pending_attestation(files(), fresh).written);
    EXPECT_EQ(lines_of(fresh), 1u);
    EXPECT_EQ(attach_pending_attestation(files(), "nope").reason, "no such commit in this repo");
}

}  // namespace
}  // namespace tavrin::commits
