#include "tavrin/agents/claude_code_mentions.hpp"

#include <gtest/gtest.h>

#include "agents/claude_code_fixture.hpp"
#include "support/guarded.hpp"
#include "support/temp.hpp"
#include "tavrin/agents/claude_code_discovery.hpp"
#include "tavrin/agents/claude_code_transcript.hpp"

namespace tavrin::claude_code {
namespace {

using test::TempHome;
using test::TempRepo;
using test::claude::bash;
using test::claude::project_folder_name;
using test::claude::session_uuid;
using test::claude::set_mtime;
using test::claude::Transcript;
using test::claude::Usage;

// The fixture's lines are stamped 2025-07-14T10:00:SS; this is 10:01:00.
constexpr double COMMIT_TIME = 1752487260.0;

class ClaudeCodeMentions : public ::testing::Test {
  protected:
    ClaudeCodeMentions() {
        repo_.write("a.txt", "a");
        first_ = repo_.commit("First");
        repo_.write("b.txt", "b");
        second_ = repo_.commit("Second");
    }

    fs::path root() const { return fs::canonical(repo_.path()); }
    fs::path projects() const { return test::claude::projects_dir(home_.path()); }
    fs::path folder_for(const fs::path& launch_dir) const {
        return projects() / project_folder_name(launch_dir);
    }

    // A session launched in `cwd` whose git log output shows `mentioned`.
    fs::path mentioning(int n, const fs::path& cwd, const std::string& mentioned,
                        std::int64_t mtime = 2000) const {
        const fs::path path = Transcript(session_uuid(n), cwd.string())
                                  .response({bash("l" + std::to_string(n), "git log --oneline -1")},
                                            Usage{.input = 1})
                                  .tool_result("l" + std::to_string(n),
                                               mentioned.substr(0, 7) + " Fix the build", false)
                                  .write_to(folder_for(cwd));
        set_mtime(path, mtime);
        return path;
    }

    adapter::ShaSessions scan(std::optional<double> since = std::nullopt,
                              std::optional<adapter::CommitTimes> times = std::nullopt) const {
        return scan_sessions_mentioning(repo_.path(), {first_, second_}, since, times);
    }

    TempHome home_;
    TempRepo repo_;
    std::string first_;
    std::string second_;
};

TEST_F(ClaudeCodeMentions, SessionsOfThisRepositoryMentionOrProduceItsCommits) {
    mentioning(1, root(), first_);
    // Session 2 ran the commit that made `second_` a minute before its commit time.
    Transcript(session_uuid(2), root().string())
        .user("commit it")
        .response({bash("c1", "git commit -m 'Second'")}, Usage{.input = 1})
        .write_to(folder_for(root()));

    EXPECT_EQ(scan(std::nullopt, adapter::CommitTimes{{second_, COMMIT_TIME}}),
              (adapter::ShaSessions{{first_, {session_uuid(1)}}, {second_, {session_uuid(2)}}}));
    // Without commit times there is no producer evidence.
    EXPECT_EQ(scan(), (adapter::ShaSessions{{first_, {session_uuid(1)}}}));
}

TEST_F(ClaudeCodeMentions, SessionsOfOtherProjectsLendNoEvidence) {
    const fs::path own = mentioning(1, root(), first_);
    test::TempDir other_project;
    const fs::path foreign = mentioning(2, fs::canonical(other_project.path()), first_);
    // A sibling whose folder key extends this repository's is listed, but recorded elsewhere.
    const fs::path sibling_dir(root().string() + "-wt-sessions");
    fs::create_directories(sibling_dir);
    const fs::path sibling = mentioning(3, sibling_dir, first_);

    // Each transcript does mention the commit...
    const adapter::ShaMatcher matcher({first_});
    for (const fs::path& path : {own, foreign, sibling})
        EXPECT_EQ(
            matcher.scan_transcript(path, std::nullopt, commit_call_time, MAX_SESSION_BYTES).first,
            std::vector<std::string>{first_});
    // ...but only this repository's session is attached to it.
    EXPECT_EQ(scan(), (adapter::ShaSessions{{first_, {session_uuid(1)}}}));
    fs::remove_all(sibling_dir);
}

// A FIFO, a link to /dev/zero or a directory by a transcript's name is no session: discovery, the
// scan and the walk pass over it without waiting on it, reading it or taking it for the current
// session.
TEST_F(ClaudeCodeMentions, AnEntryThatIsNoRegularFileIsNoTranscript) {
    const fs::path own = mentioning(1, root(), first_, 1000);
    const fs::path hostile = folder_for(root()) / (session_uuid(2) + ".jsonl");
    for (const test::HostileEntry& entry : test::hostile_entries()) {
        if (entry.is_regular_file) continue;
        fs::remove_all(hostile);
        entry.make(hostile);  // newer than the real transcript
        const std::string outcome = test::run_guarded([&] {
            return resolve_session_file(repo_.path(), std::nullopt) == own &&
                   !resolve_session_file(repo_.path(), session_uuid(2)) &&
                   scan() == adapter::ShaSessions{{first_, {session_uuid(1)}}} &&
                   !walk_session(hostile) && !session_cwd(hostile);
        });
        EXPECT_EQ(outcome, "passed") << entry.kind;
    }
}

TEST_F(ClaudeCodeMentions, NothingToLookForOrNowhereToLook) {
    EXPECT_TRUE(scan().empty());  // no projects store
    mentioning(1, root(), first_);
    EXPECT_TRUE(scan_sessions_mentioning(repo_.path(), {}, std::nullopt, std::nullopt).empty());
    EXPECT_TRUE(
        scan_sessions_mentioning(repo_.path(), {"not-a-sha"}, std::nullopt, std::nullopt).empty());
}

TEST_F(ClaudeCodeMentions, TranscriptsOlderThanTheLowerBoundAreNotRead) {
    mentioning(1, root(), first_, 5000);
    EXPECT_EQ(scan(5000.0), (adapter::ShaSessions{{first_, {session_uuid(1)}}}));
    EXPECT_TRUE(scan(5001.0).empty());
}

TEST_F(ClaudeCodeMentions, OnlyTheNewestFiveHundredTranscriptsAreScanned) {
    for (int n = 1; n <= 600; ++n) mentioning(n, root(), first_, 10000 + n);
    const auto found = scan();
    ASSERT_EQ(found.size(), 1u);
    const std::vector<std::string>& sessions = found.at(first_);
    ASSERT_EQ(sessions.size(), MAX_SESSIONS_SCANNED);
    EXPECT_EQ(sessions.front(), session_uuid(600));
    EXPECT_EQ(sessions.back(), session_uuid(101));
}

TEST(ClaudeCodeOlderThan, ComparesTheModificationTime) {
    test::TempDir dir;
    const fs::path file = dir / "t.jsonl";
    test::write_file(file, "{}\n");
    set_mtime(file, 1000);
    EXPECT_FALSE(older_than(file, std::nullopt));
    EXPECT_FALSE(older_than(file, 1000.0));
    EXPECT_TRUE(older_than(file, 1000.5));
    EXPECT_FALSE(older_than(file, 999.0));
    EXPECT_TRUE(older_than(dir / "vanished.jsonl", 0.0));
}

}  // namespace
}  // namespace tavrin::claude_code
