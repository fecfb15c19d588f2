/*
 * Checks how the adapter registered as "aider" recognises a running aider and what it reports.
 * Each detection case sets up environment variables and a directory tree, enters that tree and
 * calls detect(), so the result depends on process-wide state that the scoped helpers hold for the
 * length of one case. The remaining tests cover the registration and the lack of a session id.
 */
#include "tavrin/agents/aider.hpp"

#include <gtest/gtest.h>

#include "support/temp.hpp"
#include "tavrin/agents/adapter_registry.hpp"

namespace tavrin::aider {
namespace {

using test::ScopedCwd;
using test::ScopedEnv;
using test::TempDir;
using test::TempHome;

const adapter::AgentAdapter& adapter() { return *adapter_registry::get_adapter_by_name("aider"); }

TEST(AiderAdapter, IsRegisteredWithTheBaseDefaults) {
    // The pointer form of dynamic_cast yields null on a mismatch, so another adapter type under
    // this name fails here instead of throwing.
    EXPECT_NE(dynamic_cast<const AiderAdapter*>(&adapter()), nullptr);
    EXPECT_EQ(adapter().provider(), "aider");
    EXPECT_TRUE(adapter().get_hook_configs().empty());
    EXPECT_FALSE(adapter().get_session_start_config());
}

TEST(AiderAdapter, DetectsAiderByItsVariablesOrAHistoryFileAbove) {
    enum History { none, here, grandparent, folder_here };
    const struct {
        const char* name;
        std::optional<std::string> model;
        std::optional<std::string> analytics;
        History history;
        bool detected;
    } cases[] = {
        {"nothing", std::nullopt, std::nullopt, none, false},
        {"empty model", "", std::nullopt, none, false},
        {"model", "gpt-4o", std::nullopt, none, true},
        {"analytics log", std::nullopt, "/tmp/aider.jsonl", none, true},
        {"history here", std::nullopt, std::nullopt, here, true},
        {"history in the grandparent", std::nullopt, std::nullopt, grandparent, true},
        {"a folder named like the history", std::nullopt, std::nullopt, folder_here, false},
    };
    for (const auto& c : cases) {
        TempHome home;
        TempDir top;
        // Two levels below top, so the grandparent case passes only if the search climbs past the
        // immediate parent.
        const fs::path cwd = top / "a" / "b";
        fs::create_directories(cwd);
        if (c.history == here) test::write_file(cwd / HISTORY_FILE, "# aider chat started\n");
        if (c.history == grandparent) test::write_file(top / HISTORY_FILE, "#\n");
        // Same name as the history but a directory, so a bare existence check would wrongly detect
        // aider.
        if (c.history == folder_here) fs::create_directories(cwd / HISTORY_FILE);
        const ScopedEnv model("AIDER_MODEL", c.model);
        const ScopedEnv analytics("AIDER_ANALYTICS_LOG", c.analytics);
        // Declared last and therefore destroyed first, before the directory tree it points into.
        const ScopedCwd in(cwd);
        EXPECT_EQ(adapter().detect(), c.detected) << c.name;
    }
}

TEST(AiderAdapter, AVanishedWorkingDirectoryIsNoAider) {
    TempHome home;
    TempDir top;
    // A history file sits in the parent, so the expected false comes from the missing working
    // directory and not from a lack of history.
    test::write_file(top / HISTORY_FILE, "#\n");
    fs::create_directories(top / "gone");
    const ScopedCwd in(top / "gone");
    fs::remove(top / "gone");
    EXPECT_FALSE(adapter().detect());
}

TEST(AiderAdapter, HasNoSessionId) {
    TempDir repo;
    test::write_file(repo / HISTORY_FILE, "#\n");
    // Even a directory that holds a history file yields no id.
    EXPECT_FALSE(adapter().get_session_id(repo.path()));
    EXPECT_FALSE(adapter().get_session_id("/no/such/folder"));
}

}  // namespace
}  // namespace tavrin::aider
