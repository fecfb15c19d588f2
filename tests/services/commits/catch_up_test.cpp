#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agents/scripted_adapter.hpp"
#include "support/temp.hpp"
#include "tavrin/agents/adapter_registry.hpp"
#include "tavrin/core/git_identity.hpp"
#include "tavrin/core/local_config.hpp"
#include "tavrin/services/commits/attestation_log.hpp"
#include "tavrin/services/commits/backfill.hpp"
#include "tavrin/services/commits/capture.hpp"
#include "tavrin/services/commits/filing.hpp"
#include "tavrin/services/commits/record_writer.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/time.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::commits {
namespace {

using repository_files::RepositoryFiles;

using test::read_file;
using test::ScopedEnv;
using test::ScriptedAdapter;
using test::TempRepo;
using test::write_file;

constexpr std::int64_t STAMP = 1714557600;  // 2024-05-01T10:00:00Z

std::vector<std::string> commits_of(const std::vector<BackfillResult>& results) {
    std::vector<std::string> commits;
    for (const auto& result : results) commits.push_back(result.commit);
    return commits;
}

double modified_second(const fs::path& file) {
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::seconds>(
            time::from_file_time(fs::last_write_time(file)).time_since_epoch())
            .count());
}

// A set-up repository, established (one commit recorded) unless a test clears the log, and two
// scripted agents, claude-code running here with a session of its own.
class CatchUp : public ::testing::Test {
  protected:
    RepositoryFiles files() const { return RepositoryFiles(root()); }
    CatchUp() {
        repo_.write(".gitignore", ".tavrin/\n");
        recorded_ = repo_.commit("ignore the tool's files");
        write_file(paths::config_yaml(root()), "project_name: demo\n");
        append_log_entry(files(), Map{{"commit", recorded_}, {"synced", false}});

        auto claude = std::make_unique<ScriptedAdapter>("claude-code", std::vector<std::string>{},
                                                        "anthropic");
        claude->detects = true;  // the agent whose session is starting
        claude->session = "cc-running";
        claude->telemetry_by_session["cc-running"] = {.tokens = Map{{"input", 1}}, .model = "a"};
        claude->telemetry_by_session["cc-1"] = {.tokens = Map{{"input", 7}}, .model = "opus"};
        claude_ = claude.get();
        auto codex = std::make_unique<ScriptedAdapter>("codex-cli");
        codex->telemetry_by_session["cx-1"] = {.tokens = Map{{"input", 9}}, .model = "gpt"};
        codex_ = codex.get();
        std::vector<std::unique_ptr<adapter::AgentAdapter>> adapters;
        adapters.push_back(std::move(claude));
        adapters.push_back(std::move(codex));
        registry_ = std::make_unique<adapter_registry::ScopedAdapterRegistry>(std::move(adapters));
    }

    const fs::path& root() const { return repo_.path(); }
    local_config::LocalConfig config() const { return local_config::load_local_config(root()); }
    std::string commit(const std::string& subject, std::optional<std::int64_t> when = {}) {
        ScopedEnv date("GIT_COMMITTER_DATE",
                       when ? std::optional("@" + std::to_string(*when) + " +0000") : std::nullopt);
        repo_.write("file.txt", subject);
        return repo_.commit(subject);
    }
    Map archived(const std::string& full) const {
        return yaml::load(read_file(archive_file(paths::attestations_dir(root()), full))).as_map();
    }
    std::vector<std::string> logged_commits() const {
        std::vector<std::string> commits;
        for (const Value& line : read_attestation_log(files()).pending)
            commits.push_back(line["commit"].as_string());
        return commits;
    }
    // A configuration without a set-up stamp, last written an hour from now (after every commit
    // of the fixture). Returns that time.
    std::int64_t configured_later() const {
        const auto later = fs::file_time_type::clock::now() + std::chrono::hours(1);
        fs::last_write_time(paths::config_yaml(root()), later);
        return std::chrono::duration_cast<std::chrono::seconds>(
                   time::from_file_time(later).time_since_epoch())
            .count();
    }

    test::TempHome home_;
    TempRepo repo_{false};
    std::string recorded_;
    ScriptedAdapter* claude_ = nullptr;
    ScriptedAdapter* codex_ = nullptr;
    std::unique_ptr<adapter_registry::ScopedAdapterRegistry> registry_;
};

TEST_F(CatchUp, RecordsTheBacklogNewestFirstEachOnce) {
    const std::string first = commit("feat: one"), second = commit("two"), third = commit("three");
    write_file(paths::commit_attestation(root()), "summary: written before a commit\n");

    const auto results = catch_up_commits(files(), config());
    EXPECT_EQ(commits_of(results), (std::vector<std::string>{third, second, first}));
    for (const auto& result : results) EXPECT_TRUE(result.written) << result.reason;
    EXPECT_EQ(logged_commits(), (std::vector<std::string>{recorded_, third, second, first}));
    EXPECT_EQ(claude_->scans, 1);
    EXPECT_EQ(codex_->scans, 1);

    // Nobody named a session: the running agent is not credited, the author is the developer.
    const Map record = archived(first);
    EXPECT_EQ(record.find("agent")->as_string(), "unknown");
    EXPECT_EQ(record.find("source")->as_string(), "catch_up");
    EXPECT_EQ(record.find("task_type")->as_string(), "feature");
    EXPECT_FALSE(record.contains("telemetry"));
    EXPECT_EQ((*record.find("developer"))["git_author_name"].as_string(), "Test User");
    EXPECT_EQ((*logged_entry(files(), first))["event"].as_string(), "commit_unattested");
    // The pending attestation belongs to the commit still to come.
    EXPECT_TRUE(fs::exists(paths::commit_attestation(root())));

    // Nothing left: no adapter is asked again.
    EXPECT_TRUE(catch_up_commits(files(), config()).empty());
    EXPECT_EQ(claude_->scans, 1);
}

// The commit the pending attestation describes is its filing's, which may be under way: the walk
// records the others and leaves that one alone, and the filing then gives it its one line,
// attested. A pending attestation of a commit still to come leaves every commit to the walk.
TEST_F(CatchUp, LeavesTheCommitThePendingAttestationDescribesToItsFiling) {
    const std::string below = commit("below");
    repo_.write("file.txt", "described");
    repo_.git({"add", "file.txt"});
    const std::string hash = git_identity::diff_hash(repo_.git({"diff", "--staged"}));
    const std::string described = repo_.commit("described");
    write_file(paths::commit_attestation(root()),
               "staged_diff_hash: " + hash + "\nsummary: attested\n");

    EXPECT_EQ(commits_of(catch_up_commits(files(), config())), std::vector<std::string>{below});
    EXPECT_FALSE(logged_entry(files(), described));
    ASSERT_EQ(process_pending_attestation(files()).matched_commit, described);
    EXPECT_EQ((*logged_entry(files(), described))["summary"], Value("attested"));
    EXPECT_FALSE(logged_entry(files(), described)->contains("event"));
    EXPECT_TRUE(catch_up_commits(files(), config()).empty());
}

TEST_F(CatchUp, LooksAtNoMoreThanTheLimit) {
    std::vector<std::string> made;
    for (int n = 0; n < 5; ++n) made.push_back(commit("change " + std::to_string(n)));
    EXPECT_EQ(catch_up_commits(files(), config(), {.limit = 3}).size(), 3u);
    // The next walk looks at the same three, all recorded now: the two below stay for a walk
    // that reaches them.
    EXPECT_TRUE(catch_up_commits(files(), config(), {.limit = 3}).empty());
    EXPECT_EQ(commits_of(catch_up_commits(files(), config(), {.limit = 6})),
              (std::vector<std::string>{made[1], made[0]}));
}

// Git run with its hooks off (as Gemini CLI runs it) leaves commits below one that a hook
// recorded; a walk cut short leaves its older part below the records it wrote. The walk goes
// past every recorded commit, back to the set-up stamp, which holds however much is recorded.
TEST_F(CatchUp, WalksPastRecordedCommitsBackToTheSetUp) {
    write_file(paths::config_yaml(root()), "installed_at: '2024-05-01T10:00:00Z'\n");  // STAMP
    commit("before the set-up", STAMP - 100);
    const std::string same_second = commit("same second", STAMP);
    const std::string hooks_off = commit("hooks off", STAMP + 10);
    const std::string by_hook = commit("recorded by its hook", STAMP + 20);
    append_log_entry(files(), Map{{"commit", by_hook}, {"synced", false}});
    const std::string above = commit("above", STAMP + 30);
    commit("skewed clock", STAMP - 50);  // listed first
    EXPECT_EQ(commits_of(catch_up_commits(files(), config())),
              (std::vector<std::string>{above, hooks_off, same_second}));
    EXPECT_EQ(logged_commits(),
              (std::vector<std::string>{recorded_, by_hook, above, hooks_off, same_second}));
    EXPECT_TRUE(catch_up_commits(files(), config()).empty());
}

TEST_F(CatchUp, OnlyASessionThatAloneNamesACommitAttributesIt) {
    const std::string by_claude = commit("claude's"), by_two = commit("two sessions"),
                      by_two_agents = commit("two agents"), by_codex = commit("codex's"),
                      unnamed = commit("nobody's");
    claude_->sessions_by_sha = {
        {by_claude, {"cc-1"}}, {by_two, {"cc-1", "cc-2"}}, {by_two_agents, {"cc-1"}}};
    codex_->sessions_by_sha = {{by_two_agents, {"cx-1"}}, {by_codex, {"cx-1"}}};

    const auto results = catch_up_commits(files(), config());
    ASSERT_EQ(results.size(), 5u);
    EXPECT_EQ(archived(by_claude).find("agent")->as_string(), "claude-code");
    EXPECT_EQ(archived(by_claude).find("agent_session_id")->as_string(), "cc-1");
    EXPECT_EQ(archived(by_claude).find("agent_model")->as_string(), "opus");
    EXPECT_TRUE(results[4].tokens);
    EXPECT_EQ(archived(by_codex).find("agent")->as_string(), "codex-cli");
    for (const std::string& commit : {by_two, by_two_agents, unnamed}) {
        EXPECT_EQ(archived(commit).find("agent")->as_string(), "unknown");
        EXPECT_FALSE(archived(commit).contains("agent_session_id"));
    }
}

TEST_F(CatchUp, AFailingAdapterCostsOnlyItsOwnMatches) {
    const std::string by_codex = commit("codex's");
    claude_->scan_error = true;
    codex_->sessions_by_sha = {{by_codex, {"cx-1"}}};
    ASSERT_EQ(catch_up_commits(files(), config()).size(), 1u);
    EXPECT_EQ(archived(by_codex).find("agent")->as_string(), "codex-cli");
}

TEST_F(CatchUp, DoesNothingWhereTheToolWasNeverSetUp) {
    TempRepo bare;
    bare.commit("work");
    EXPECT_TRUE(
        catch_up_commits(RepositoryFiles(bare.path()), local_config::load_local_config(bare.path()))
            .empty());
    EXPECT_FALSE(fs::exists(paths::repo_dir(bare.path())));
}

// A configuration never saved with a stamp is as old as its file; the walk stops there on a
// first run as on every later one, so the history before it is never recorded.
TEST_F(CatchUp, WithoutAStampTheConfigurationFileDatesTheSetUp) {
    const std::int64_t set_up = configured_later();
    commit("before", set_up - 100);
    const std::string same_second = commit("same second", set_up);
    const std::string after = commit("after", set_up + 100);
    commit("skewed clock", set_up - 50);  // listed first
    EXPECT_EQ(commits_of(catch_up_commits(files(), config())),
              (std::vector<std::string>{after, same_second}));
    fs::remove(paths::log_jsonl(root()));
    fs::remove_all(paths::attestations_dir(root()));
    EXPECT_EQ(commits_of(catch_up_commits(files(), config())),
              (std::vector<std::string>{after, same_second}));
}

// The hooks were installed before the configuration was first saved (setup without a key,
// commits with the hooks off, then a sign-in whose sync writes the configuration): every commit
// since the install is caught up, none from before it.
TEST_F(CatchUp, TheFloorIsWhenTheGitHooksWereFirstInstalled) {
    configured_later();
    repo_.git({"config", "tavrin.hooksInstalledAt", "2024-05-01T10:00:00Z"});
    commit("before the install", STAMP - 100);
    const std::string hooks_off = commit("hooks off", STAMP + 100);
    const std::string later = commit("later", STAMP + 200);
    EXPECT_EQ(detail::catch_up_floor(files(), config()), STAMP);
    EXPECT_EQ(commits_of(catch_up_commits(files(), config())),
              (std::vector<std::string>{later, hooks_off}));
}

// Hooks installed by an earlier version left no stamp: a record of the log older than the
// configuration shows the tool was at work before it, and the floor goes down to it.
TEST_F(CatchUp, WithoutTheInstallStampTheOldestRecordOfTheLogCanLowerTheFloor) {
    const std::int64_t set_up = configured_later();
    append_log_entry(files(), Map{{"commit", std::string(40, 'b')},
                                  {"timestamp", "2024-05-01T10:00:00Z"},
                                  {"synced", true}});
    EXPECT_EQ(detail::oldest_record(files()), STAMP);
    EXPECT_EQ(detail::catch_up_floor(files(), config()), STAMP);
    fs::remove(paths::log_jsonl(root()));
    EXPECT_EQ(detail::catch_up_floor(files(), config()), set_up);
}

// A log git tracks came with the clone: its records are another developer's, and however old
// they are they never lower the floor.
TEST_F(CatchUp, ALogGitTracksNeverLowersTheFloor) {
    const std::int64_t set_up = configured_later();
    append_log_entry(files(), Map{{"commit", std::string(40, 'b')},
                                  {"timestamp", "2024-05-01T10:00:00Z"},
                                  {"synced", true}});
    repo_.git({"add", "-f", ".tavrin/.platform/log.jsonl"});
    repo_.git({"commit", "-q", "-m", "carried log"});
    EXPECT_EQ(detail::catch_up_floor(files(), config()), set_up);
    commit("before the set-up", set_up - 100);
    EXPECT_TRUE(commits_of(catch_up_commits(files(), config())).empty());

    // Untracked, the log is this machine's again.
    repo_.git({"rm", "-q", "--cached", ".tavrin/.platform/log.jsonl"});
    EXPECT_EQ(detail::catch_up_floor(files(), config()), STAMP);
}

TEST_F(CatchUp, TheSetUpTimeIsTheStampElseTheConfigurationFilesAge) {
    const fs::path canonical = paths::config_yaml(root());
    const struct {
        const char* stamp_line;
        std::optional<double> installed;  // none: the file's modification time serves
    } cases[] = {
        {"installed_at: '2024-05-01T10:00:00Z'\n", STAMP},
        {"installed_at: 2024-05-01T10:00:00Z\n", STAMP},  // a YAML timestamp
        {"installed_at: '2024-05-01T12:00:00.75+02:00'\n", STAMP},
        {"installed_at: '2024-05-01T10:00:00'\n", STAMP},  // no zone: UTC
        {"installed_at: '2024-05-01'\n", STAMP - 36000},   // a quoted date: its midnight
        {"installed_at: 2024-05-01\n", std::nullopt},      // a date value has no time
        {"installed_at: soon\n", std::nullopt},
        {"project_name: demo\n", std::nullopt},
    };
    for (const auto& c : cases) {
        write_file(canonical, c.stamp_line);
        EXPECT_EQ(detail::installed_at(config()), c.installed) << c.stamp_line;
        EXPECT_EQ(detail::config_anchor(root(), config()),
                  c.installed.value_or(modified_second(canonical)))
            << c.stamp_line;
    }

    // Without a stamp, a legacy config.json anchors; without any file there is no floor.
    fs::remove_all(paths::repo_dir(root()));
    const fs::path legacy_json = paths::legacy_dir(root()) / "config.json";
    write_file(legacy_json, "{}");
    const double legacy_modified = modified_second(legacy_json);
    EXPECT_EQ(detail::config_anchor(root(), config()), legacy_modified);
    // Reading the anchor converts nothing: the legacy file stays where it is.
    EXPECT_TRUE(fs::exists(legacy_json));
    fs::remove_all(paths::repo_dir(root()));
    EXPECT_EQ(detail::config_anchor(root(), config()), std::nullopt);
}

// Gemini CLI runs git with hooks switched off: the catch-up finds its commit in the chat that ran
// it (the chat recorded from Gemini CLI, with the commit of each case in place of its own) and
// records it with that session. A commit the user's own message names is nobody's.
TEST(CatchUpOfAgents, AGeminiCommitIsRecordedWithTheSessionWhoseChatRanIt) {
    const std::string recorded = read_file(fs::path(TAVRIN_SOURCE_DIR) /
                                           "tests/fixtures/agents/gemini/"
                                           "session-2026-12-18T02-50-a96523d6.jsonl");
    const std::string header = recorded.substr(0, recorded.find('\n') + 1);
    const std::string recorded_commit = "874dbb4";
    constexpr std::int64_t RECORDED_CALL = 1797562256;  // 2026-12-18T02:50:56Z, the commit call
    const struct {
        const char* name;
        bool output_names_the_commit;
        std::optional<std::int64_t> committed_at;
        bool user_names_it;
        std::string agent;
    } cases[] = {
        {"the tool's output names the commit", true, std::nullopt, false, "gemini-cli"},
        {"its shell call ran git commit just then", false, RECORDED_CALL, false, "gemini-cli"},
        {"the user's message names the commit", false, std::nullopt, true, "unknown"},
        {"the chat shows neither", false, std::nullopt, false, "unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test::TempHome home;
        const TempRepo repo(false);
        repo.write(".gitignore", ".tavrin/\n");
        const std::string earlier = repo.commit("ignore the tool's files");
        // Set up before the recorded session's commit call.
        write_file(paths::config_yaml(repo.path()), "installed_at: '2026-12-18T00:00:00Z'\n");
        append_log_entry(repository_files::RepositoryFiles(repo.path()),
                         Map{{"commit", earlier}, {"synced", false}});
        repo.write("notes.txt", "hello\n");
        std::string full;
        {
            const ScopedEnv date(
                "GIT_COMMITTER_DATE",
                c.committed_at ? std::optional("@" + std::to_string(*c.committed_at) + " +0000")
                               : std::nullopt);
            full = repo.commit("Add notes");
        }
        std::string chat = recorded;
        if (c.output_names_the_commit)
            for (std::size_t at = chat.find(recorded_commit); at != std::string::npos;
                 at = chat.find(recorded_commit, at))
                chat.replace(at, recorded_commit.size(), full.substr(0, 7));
        if (c.user_names_it)
            chat = header +
                   R"({"id":"u1","timestamp":"2026-12-18T02:50:54.707Z","type":"user",)"
                   R"("content":[{"text":"Look at )" +
                   full.substr(0, 7) + R"("}]})" + "\n";
        const fs::path project = home.path() / ".gemini/tmp/repo";
        write_file(project / ".project_root", repo.path().string());
        write_file(project / "chats/session-2026-12-18T02-50-a96523d6.jsonl", chat);

        const auto results = catch_up_commits(RepositoryFiles(repo.path()),
                                              local_config::load_local_config(repo.path()));
        ASSERT_EQ(commits_of(results), std::vector<std::string>{full});
        const Map record =
            yaml::load(read_file(archive_file(paths::attestations_dir(repo.path()), full)))
                .as_map();
        ASSERT_EQ(record.find("agent")->as_string(), c.agent);
        if (c.agent == "gemini-cli") {
            EXPECT_EQ(record.find("agent_session_id")->as_string(),
                      "a96523d6-17ec-4257-95f3-a088c684ca41");
        }
    }
}

}  // namespace
}  // namespace tavrin::commits
