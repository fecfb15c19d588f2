// Every road from a commit to its record, end to end in a repository set up as a new user sets it
// up, signed in to the loopback service: through git's hooks, or with the hooks switched off (as
// Gemini CLI commits) and then a sync by hand, a session start or the hook's sync. However the
// syncs follow one another, each commit ends with one line in the log and one upload.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commands/set_up_repo.hpp"
#include "support/cli_runner.hpp"
#include "tavrin/services/commits/attestation_log.hpp"
#include "tavrin/services/commits/record_writer.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::test {
namespace {

using repository_files::RepositoryFiles;

namespace fs = std::filesystem;

enum class Step {
    attested_commit,                  // `tavrin attest`, then `git commit` through the hooks
    attested_commit_without_hooks,    // `tavrin attest`, then `git -c core.hooksPath= commit`
    unattested_commit_without_hooks,  // `git -c core.hooksPath= commit`, no attestation
    sync,                             // `tavrin sync`
    session_start,                    // `tavrin sync --session-start`
    hook_sync,                        // `tavrin sync --hook`, as the post-commit script runs it
};

struct Road {
    const char* name;
    std::vector<Step> steps;
};

// How many lines of the log, and how many uploaded records, each commit has.
std::map<std::string, int> logged(const SetUpRepo& repo) {
    std::map<std::string, int> lines;
    const std::string log = read_file(paths::log_jsonl(repo.root()));
    for (std::string_view line : text::splitlines(log))
        ++lines[json::parse(line)["commit"].as_string()];
    return lines;
}
std::map<std::string, int> uploaded(const SetUpRepo& repo) {
    std::map<std::string, int> records;
    for (const RecordedRequest& request : repo.service().requests())
        if (request.method == "POST" && request.path.ends_with("/attestations")) {
            const Value sent = request.json();
            for (const Value& record : sent["attestations"].as_list())
                ++records[record["commit"].as_string()];
        }
    return records;
}

class SyncRoads : public ::testing::Test {
  protected:
    // Runs one step; returns the commit it made, if any.
    std::optional<std::string> take(const SetUpRepo& repo, Step step) {
        const std::vector<std::string> hooks_off{"-c", "core.hooksPath="};
        switch (step) {
            case Step::attested_commit:
                return commit(repo, {}, /*attest=*/true);
            case Step::attested_commit_without_hooks:
                return commit(repo, hooks_off, /*attest=*/true);
            case Step::unattested_commit_without_hooks:
                return commit(repo, hooks_off, /*attest=*/false);
            case Step::sync:
                run(repo, {"sync"});
                break;
            case Step::session_start:
                run(repo, {"sync", "--session-start"});
                break;
            case Step::hook_sync:
                run(repo, {"sync", "--hook"});
                break;
        }
        return std::nullopt;
    }
    std::string commit(const SetUpRepo& repo, std::vector<std::string> git_args, bool attest) {
        const std::string work = "work " + std::to_string(++commits_);
        repo.repo().write("work.txt", work + "\n");
        EXPECT_EQ(repo.git({"add", "work.txt"}).exit_code, 0);
        if (attest) {
            const CliResult attested = repo.attest(work);
            EXPECT_EQ(attested.exit_code, 0) << attested.out << attested.err;
        }
        git_args.insert(git_args.end(), {"commit", "-q", "-m", work});
        const GitRun run = repo.git(git_args);
        EXPECT_EQ(run.exit_code, 0) << run.output;
        const std::string made = head(repo);
        if (attest) attested_.push_back(made);
        return made;
    }
    static void run(const SetUpRepo& repo, const std::vector<std::string>& args) {
        const CliResult result = repo.tavrin(args);
        EXPECT_EQ(result.exit_code, 0) << args.back() << result.out << result.err;
    }
    static std::string head(const SetUpRepo& repo) {
        return repo.repo().git({"rev-parse", "HEAD"}).substr(0, 40);
    }
    int commits_ = 0;
    std::vector<std::string> attested_;
};

TEST_F(SyncRoads, EveryCommitHasOneRecordAndOneUploadOnEveryRoad) {
    using enum Step;
    const Road roads[] = {
        {"through the hooks, then a sync", {attested_commit, sync}},
        {"hooks off, then a sync", {attested_commit_without_hooks, sync}},
        {"hooks off, then a session start and the hook's sync",
         {attested_commit_without_hooks, session_start, hook_sync}},
        {"hooks off, then a session start and a sync",
         {attested_commit_without_hooks, session_start, sync}},
        {"hooks off, then two syncs in a row", {attested_commit_without_hooks, sync, sync}},
        {"an unattested commit below an attested one, hooks off, then a sync",
         {unattested_commit_without_hooks, attested_commit_without_hooks, sync}},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        const SetUpRepo repo;
        ASSERT_EQ(repo.setup_run().exit_code, 0) << repo.setup_run().err;
        // The set-up committed through the gate, waived: a record of its own.
        ASSERT_EQ(repo.git({"add", "-A"}).exit_code, 0);
        const GitRun set_up =
            repo.git({"commit", "-q", "-m", "set up"}, {{"SKIP_ATTESTATION", "1"}});
        ASSERT_EQ(set_up.exit_code, 0) << set_up.output;
        std::vector<std::string> made{head(repo)};
        attested_.clear();
        for (const Step step : road.steps)
            if (auto commit = take(repo, step)) made.push_back(*commit);

        std::map<std::string, int> once;
        for (const std::string& commit : made) once[commit] = 1;
        EXPECT_EQ(logged(repo), once);
        EXPECT_EQ(uploaded(repo), once);
        EXPECT_FALSE(fs::exists(paths::commit_attestation(repo.root())));
        for (const std::string& commit : attested_) {
            const auto line = commits::logged_entry(RepositoryFiles(repo.root()), commit);
            ASSERT_TRUE(line) << commit;
            EXPECT_FALSE(line->contains("event")) << "the attested record is the one kept";
        }
        EXPECT_EQ(commits::read_attestation_log(RepositoryFiles(repo.root())).size(), 0u)
            << "everything went up";
    }
}

// ---- Beside a commit -------------------------------------------------------------------------

// A road started while `git commit` runs through the hooks, by a person or an agent.
struct BesideRoad {
    const char* name;
    std::vector<std::string> args;  // none: the MCP server's sync tool
};

CliResult take_beside(const SetUpRepo& repo, const BesideRoad& road) {
    if (road.args.empty()) return repo.sync_through_mcp();
    return run_tavrin(road.args, {.cwd = repo.root(), .env = repo.env()});
}

// The tries of one road: this many repositories side by side, this many attested commits in
// each, every commit with the road started beside it after a delay of its own that runs from
// at once to past the commit's hooks.
constexpr int REPOSITORIES = 5;
constexpr int TRIES_EACH = 5;
constexpr std::chrono::milliseconds DELAY_STEP{60};

struct Attested {
    std::string commit;
    std::string summary;
};

// The set-up committed (waived), then each try's change attested and committed beside the
// road; a sync by hand at the end sends what the hooks' budgets left.
std::vector<Attested> commit_beside(const SetUpRepo& repo, const BesideRoad& road, int first_try) {
    const CliOptions in_repo{.cwd = repo.root(), .env = repo.env()};
    EXPECT_EQ(repo.git({"add", "-A"}).exit_code, 0);
    EXPECT_EQ(repo.git({"commit", "-q", "-m", "set up"}, {{"SKIP_ATTESTATION", "1"}}).exit_code, 0);
    std::vector<Attested> made;
    for (int attempt = first_try; attempt < first_try + TRIES_EACH; ++attempt) {
        const std::string summary = "change " + std::to_string(attempt);
        repo.repo().write(summary + ".txt", summary + "\n");
        EXPECT_EQ(repo.git({"add", summary + ".txt"}).exit_code, 0);
        const CliResult attested = run_tavrin(repo.attest_args(summary), in_repo);
        EXPECT_EQ(attested.exit_code, 0) << attested.out << attested.err;
        CliResult beside;
        std::thread alongside([&, attempt] {
            std::this_thread::sleep_for(DELAY_STEP * attempt);
            beside = take_beside(repo, road);
        });
        const GitRun committed = repo.git({"commit", "-q", "-m", summary});
        alongside.join();
        EXPECT_EQ(committed.exit_code, 0) << committed.output;
        EXPECT_EQ(beside.exit_code, 0) << summary << beside.out << beside.err;
        made.push_back({repo.repo().git({"rev-parse", "HEAD"}).substr(0, 40), summary});
    }
    const CliResult last = run_tavrin({"sync"}, in_repo);
    EXPECT_EQ(last.exit_code, 0) << last.out << last.err;
    return made;
}

class SyncBesideACommit : public ::testing::TestWithParam<BesideRoad> {};

// However a road's filing, catch-up and upload interleave with those of the commit's own hooks,
// each commit ends with one line in the log, its own attestation archived under it and one
// upload.
TEST_P(SyncBesideACommit, EveryCommitHasOneRecordOfItsOwnAttestationAndOneUpload) {
    std::vector<std::unique_ptr<SetUpRepo>> repos;
    for (int n = 0; n < REPOSITORIES; ++n) {
        repos.push_back(std::make_unique<SetUpRepo>());
        ASSERT_EQ(repos.back()->setup_run().exit_code, 0) << repos.back()->setup_run().err;
    }
    std::vector<std::vector<Attested>> made(REPOSITORIES);
    std::vector<std::thread> workers;
    for (int n = 0; n < REPOSITORIES; ++n)
        workers.emplace_back(
            [&, n] { made[n] = commit_beside(*repos[n], GetParam(), n * TRIES_EACH); });
    for (std::thread& worker : workers) worker.join();

    for (int n = 0; n < REPOSITORIES; ++n) {
        const SetUpRepo& repo = *repos[n];
        const std::map<std::string, int> lines = logged(repo);
        const std::map<std::string, int> sent = uploaded(repo);
        for (const auto& [commit, count] : lines) EXPECT_EQ(count, 1) << commit;
        EXPECT_EQ(sent, lines) << "every recorded commit uploaded once";
        for (const Attested& attested : made[n]) {
            SCOPED_TRACE(attested.summary);
            const auto line = commits::logged_entry(RepositoryFiles(repo.root()), attested.commit);
            ASSERT_TRUE(line);
            EXPECT_FALSE(line->contains("event"));
            EXPECT_EQ((*line)["summary"], Value(attested.summary));
            const fs::path archived =
                commits::archive_file(paths::attestations_dir(repo.root()), attested.commit);
            EXPECT_EQ(yaml::load(read_file(archived))["summary"], Value(attested.summary));
        }
        EXPECT_FALSE(fs::exists(paths::commit_attestation(repo.root())));
    }
    // The environment each set-up changed is given back in the order it was changed.
    while (!repos.empty()) repos.pop_back();
}

INSTANTIATE_TEST_SUITE_P(Roads, SyncBesideACommit,
                         ::testing::Values(BesideRoad{"by_hand", {"sync"}},
                                           BesideRoad{"session_start", {"sync", "--session-start"}},
                                           BesideRoad{"hook_sync", {"sync", "--hook"}},
                                           BesideRoad{"background", {"sync", "--background"}},
                                           BesideRoad{"mcp_tool", {}}),
                         [](const ::testing::TestParamInfo<BesideRoad>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tavrin::test
