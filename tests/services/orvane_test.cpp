/*
 * Checks that git queries answer for the directory they are given, with a quiet fallback on
 * failure, and that telemetry from a scripted adapter comes back complete or not at all.
 */
#include "tavrin/services/orvane.hpp"

#include <gtest/gtest.h>

#include "agents/scripted_adapter.hpp"
#include "support/temp.hpp"

namespace tavrin::orvane {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::TempRepo;

TEST(GitHelpers, AnswerAboutTheGivenRepositoryOrNothing) {
    TempRepo repo;
    TempDir elsewhere;
    // Keeps the 40 hex digits of the commit id and drops whatever follows, such as a newline.
    const std::string head = repo.git({"rev-parse", "HEAD"}).substr(0, 40);
    {
        // As inside a git hook of another repository: the variables must not redirect git.
        TempRepo other;
        ScopedEnv dir("GIT_DIR", (other / ".git").string());
        ScopedEnv index("GIT_INDEX_FILE", (other / ".git/index").string());
        EXPECT_EQ(git_rev_parse(repo.path(), {"HEAD"}), head);
    }
    EXPECT_EQ(git_rev_parse(elsewhere.path(), {"HEAD"}), "unknown");
    EXPECT_EQ(git(elsewhere / "missing", {"status"}), "");
    EXPECT_EQ(git_output(repo.path(), {"no-such-command"}), std::nullopt);
    // The format pads the subject with two spaces on each side, so the bare text shows that the
    // output is trimmed at both ends.
    EXPECT_EQ(git(repo.path(), {"log", "-1", "--format=  %s  "}), "initial commit");
}

TEST(AdapterTelemetry, IsTheUploadShapeOrNothing) {
    test::ScriptedAdapter adapter("claude-code");
    adapter.telemetry_by_session["s"] = {.tokens = Map{{"input", 1}}, .model = "m"};
    TempDir root;
    auto telemetry = adapter_telemetry(adapter, root.path(), "s", "harness");
    ASSERT_TRUE(telemetry);
    std::vector<std::string> keys;
    for (const auto& [key, value] : *telemetry) keys.push_back(key);
    ASSERT_GE(keys.size(), 2u);
    // Only the tail is compared: source and agent_runtime have to come last, in that order.
    EXPECT_EQ(std::vector<std::string>(keys.end() - 2, keys.end()),
              (std::vector<std::string>{"source", "agent_runtime"}));
    EXPECT_EQ((*telemetry)["model"].as_string(), "m");
    EXPECT_EQ((*telemetry)["agent_runtime"].as_string(), "claude-code");

    EXPECT_FALSE(adapter_telemetry(adapter, root.path(), "other", "harness"));
    // Session "s" still has its telemetry here, so the empty result comes from the error flag
    // alone.
    adapter.telemetry_error = true;
    EXPECT_FALSE(adapter_telemetry(adapter, root.path(), "s", "harness"));
}

}  // namespace
}  // namespace tavrin::orvane
