// The catch-up as a user meets it, through the built tool in a real repository: commits that no
// hook recorded, whether they stand above or below a recorded one, and syncs killed part-way.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "hooks/hook_repo.hpp"
#include "support/cli_runner.hpp"
#include "support/temp.hpp"
#include "tavrin/services/commits/record_writer.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/subprocess.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

// Git with its hooks switched off, as Gemini CLI runs it.
const Env HOOKS_OFF{{"GIT_CONFIG_COUNT", "1"},
                    {"GIT_CONFIG_KEY_0", "core.hooksPath"},
                    {"GIT_CONFIG_VALUE_0", "/dev/null"}};

std::vector<std::string> every_commit(const TempRepo& repo) {
    std::vector<std::string> commits;
    const std::string listing = repo.git({"rev-list", "HEAD"});
    for (std::string_view line : text::splitlines(listing))
        if (!line.empty()) commits.emplace_back(line);
    return commits;
}

// How many lines the log holds for each commit.
std::map<std::string, int> log_lines_per_commit(const fs::path& root) {
    std::map<std::string, int> counts;
    const fs::path log = paths::log_jsonl(root);
    if (!fs::exists(log)) return counts;
    const std::string lines = read_file(log);
    for (std::string_view line : text::splitlines(lines))
        if (const auto entry = json::try_parse(line)) ++counts[(*entry)["commit"].string_or("")];
    return counts;
}

// Set up before every commit of a test, its repository's first included.
constexpr const char* SET_UP_EARLIER = "installed_at: '2000-01-01T00:00:00Z'\n";

// Every commit of the repository has one line in the log and its archived record.
void expect_each_commit_recorded_once(const TempRepo& repo) {
    std::map<std::string, int> expected;
    for (const std::string& commit : every_commit(repo)) {
        expected[commit] = 1;
        EXPECT_TRUE(fs::exists(commits::archive_file(paths::attestations_dir(repo.path()), commit)))
            << commit;
    }
    EXPECT_EQ(log_lines_per_commit(repo.path()), expected);
}

std::vector<fs::path> temporaries_below(const fs::path& root) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.path().filename().string().ends_with(".tmp")) found.push_back(entry.path());
    return found;
}

TEST(CatchUpBySync, CommitsMadeWithHooksOffBelowARecordedOneAreRecordedAtTheNextSessionStart) {
    const TempHome home;
    HookRepo repo;
    repo.install_capture();
    repo.use_real_tool();
    repo.write_config(SET_UP_EARLIER);
    ASSERT_EQ(repo.commit(HOOKS_OFF).exit_code, 0);
    ASSERT_EQ(repo.commit(HOOKS_OFF).exit_code, 0);
    ASSERT_EQ(repo.commit().exit_code, 0);
    ASSERT_EQ(log_lines_per_commit(repo.repo().path()),
              (std::map<std::string, int>{{repo.head(), 1}}))
        << "only the ordinary commit's hook recorded it";

    const CliResult started =
        run_tavrin({"sync", "--session-start"}, {.cwd = repo.repo().path(), .env = home.env()});
    EXPECT_EQ(started.exit_code, 0) << started.err;
    expect_each_commit_recorded_once(repo.repo());

    const CliResult synced = run_tavrin({"sync"}, {.cwd = repo.repo().path(), .env = home.env()});
    EXPECT_EQ(synced.exit_code, 0) << synced.out << synced.err;
    expect_each_commit_recorded_once(repo.repo());
}

// Set up without a key (hooks in, no configuration yet), two commits with the hooks off and one
// ordinary one, then the configuration the first linked sync writes, stamped later than all of
// them: the catch-up still records every commit since the hooks went in, and none from before.
TEST(CatchUpBySync, EveryCommitSinceTheHooksWentInIsCaughtUpHoweverLateTheConfiguration) {
    const TempHome home;
    HookRepo repo;
    repo.use_real_tool();
    const std::vector<std::string> before = every_commit(repo.repo());
    const CliResult wired = run_tavrin({"setup", "ensure", "--agent", "claude-code"},
                                       {.cwd = repo.repo().path(), .env = home.env()});
    ASSERT_EQ(wired.exit_code, 0) << wired.out << wired.err;
    ASSERT_FALSE(fs::exists(paths::config_yaml(repo.repo().path())));
    repo.repo().git({"add", "-A"});
    ASSERT_EQ(repo.commit(HOOKS_OFF).exit_code, 0);
    ASSERT_EQ(repo.commit(HOOKS_OFF).exit_code, 0);
    ASSERT_EQ(repo.commit().exit_code, 0);
    const auto an_hour_later = std::chrono::system_clock::to_time_t(
        std::chrono::system_clock::now() + std::chrono::hours(1));
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&an_hour_later));
    repo.write_config("project_name: demo\ninstalled_at: '" + std::string(stamp) + "'\n");

    const CliResult started =
        run_tavrin({"sync", "--session-start"}, {.cwd = repo.repo().path(), .env = home.env()});
    EXPECT_EQ(started.exit_code, 0) << started.err;
    std::map<std::string, int> expected;
    for (const std::string& commit : every_commit(repo.repo()))
        if (std::ranges::find(before, commit) == before.end()) expected[commit] = 1;
    EXPECT_EQ(expected.size(), 3u);
    EXPECT_EQ(log_lines_per_commit(repo.repo().path()), expected);
}

// A sync killed at any moment, its catch-up half-way through a backlog or in the middle of one
// record, leaves nothing the next sync cannot finish: each commit ends with one record and no
// temporary file stays behind.
TEST(CatchUpBySync, ASyncKilledAtAnyMomentLeavesOnlyWorkTheNextOneFinds) {
    const TempHome home;
    const TempRepo repo(false);
    repo.write(".gitignore", ".tavrin/\n");
    repo.commit("ignore the tool's files");
    write_file(paths::config_yaml(repo.path()), SET_UP_EARLIER);

    int change = 0;
    const auto commit_backlog = [&] {
        for (int n = 0; n < 8; ++n) {
            repo.write("work.txt", std::to_string(++change));
            repo.git({"add", "work.txt"});
            repo.git({"-c", "core.hooksPath=/dev/null", "commit", "-q", "-m",
                      "change " + std::to_string(change)});
        }
    };
    const auto sync_for = [&](std::chrono::milliseconds limit) {
        const auto run = subprocess::run({tavrin_binary().string(), "sync"},
                                         {.cwd = repo.path(), .env = home.env(), .timeout = limit});
        EXPECT_TRUE(run);
    };
    // How long a whole sync of such a backlog takes on this machine now: the kills below land
    // at moments spread over it, most of them inside the catch-up.
    commit_backlog();
    const auto started = std::chrono::steady_clock::now();
    sync_for(std::chrono::seconds(60));
    const auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);

    std::mt19937 random(20261219);
    std::uniform_real_distribution<double> moment(0.2, 0.95);
    for (int round = 0; round < 5; ++round) {
        commit_backlog();
        sync_for(std::chrono::milliseconds(
            static_cast<std::int64_t>(moment(random) * static_cast<double>(whole.count()))));
    }

    const CliResult last = run_tavrin({"sync"}, {.cwd = repo.path(), .env = home.env()});
    EXPECT_EQ(last.exit_code, 0) << last.out << last.err;
    expect_each_commit_recorded_once(repo);
    EXPECT_EQ(temporaries_below(repo.path()), std::vector<fs::path>{});
}

}  // namespace
}  // namespace tavrin::test
