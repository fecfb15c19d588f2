/*
 * Checks how a session id is resolved tier by tier: the bound TAVRIN_SESSION_ID, then the
 * adapter's own variables in their listed order, then what the adapter detects, and otherwise
 * unresolved. ScriptedAdapter plays the agent, and ScopedEnv fixes the variables for the length of
 * a scope. native_session_id is checked separately, since it finds the agent by name in the
 * registry and uses neither the bound id nor detection.
 */
#include "tavrin/agents/current_session.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "agents/scripted_adapter.hpp"
#include "support/temp.hpp"
#include "tavrin/agents/adapter_registry.hpp"
#include "tavrin/utils/log.hpp"

namespace tavrin::current_session {
namespace {

using test::ScopedEnv;
using test::ScriptedAdapter;

struct ChainCase {
    std::optional<std::string> bound;       // TAVRIN_SESSION_ID
    std::optional<std::string> first_var;   // the adapter's first own variable
    std::optional<std::string> second_var;  // the adapter's second own variable
    std::optional<std::string> detected;    // get_session_id's answer
    ResolvedSession expected;
};

TEST(ResolveSession, StrongestTierAnswersAndSaysWhichItWas) {
    // Values from the environment are trimmed, and a blank one passes on to the next tier. A
    // detected id is taken as it stands, so "guess " keeps its blank, while an empty one counts as
    // none.
    const std::vector<ChainCase> cases = {
        {"  abc-123 ", "own", std::nullopt, "guess", {"abc-123", "bound"}},
        {"", std::nullopt, "  second ", "guess", {"second", "agent-env"}},
        {"   ", "", "second", std::nullopt, {"second", "agent-env"}},
        {std::nullopt, "first", "second", "guess", {"first", "agent-env"}},
        {std::nullopt, std::nullopt, std::nullopt, "guess ", {"guess ", "detected"}},
        {std::nullopt, std::nullopt, std::nullopt, "", {std::nullopt, "unresolved"}},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, {std::nullopt, "unresolved"}},
    };
    test::TempHome home;
    for (const auto& c : cases) {
        ScopedEnv bound("TAVRIN_SESSION_ID", c.bound);
        ScopedEnv first("AGENT_ONE_ID", c.first_var);
        ScopedEnv second("AGENT_TWO_ID", c.second_var);
        ScriptedAdapter adapter("agent", {"AGENT_ONE_ID", "AGENT_TWO_ID"});
        adapter.session = c.detected;
        EXPECT_EQ(resolve_session(&adapter, home.path()), c.expected)
            << c.bound.value_or("-") << "|" << c.first_var.value_or("-") << "|"
            << c.detected.value_or("-");
    }
}

// The bound id is the strongest tier, yet it is not consulted without an adapter.
TEST(ResolveSession, NoAdapterIsUnresolvedEvenWithABoundId) {
    test::TempHome home;
    ScopedEnv bound("TAVRIN_SESSION_ID", "abc");
    EXPECT_EQ(resolve_session(nullptr, home.path()), (ResolvedSession{std::nullopt, "unresolved"}));
}

TEST(ResolveSession, AFailingStoreLookupEndsUnresolvedWithOneDebugLine) {
    test::TempHome home;
    ScriptedAdapter adapter("devin");
    adapter.session_error = true;
    // Verbose mode is global state, so it is switched on just around the call whose debug line is
    // captured.
    log::set_verbose(true);
    testing::internal::CaptureStderr();
    const auto resolved = resolve_session(&adapter, home.path());
    const std::string err = testing::internal::GetCapturedStderr();
    log::set_verbose(false);
    EXPECT_EQ(resolved, (ResolvedSession{std::nullopt, "unresolved"}));
    EXPECT_NE(err.find("Adapter devin failed to detect a session id"), std::string::npos) << err;
    EXPECT_NE(err.find("store unreadable"), std::string::npos) << err;
}

TEST(NativeSessionId, ReadsOnlyTheAgentsOwnVariables) {
    test::TempHome home;
    std::vector<std::unique_ptr<adapter::AgentAdapter>> adapters;
    adapters.push_back(std::make_unique<ScriptedAdapter>(
        "codex-cli", std::vector<std::string>{"CODEX_THREAD_ID"}));
    auto devin = std::make_unique<ScriptedAdapter>("devin");
    // resolve_session would report this id as detected. native_session_id has to return none,
    // because devin lists no variable of its own.
    devin->session = "from-store";
    adapters.push_back(std::move(devin));
    adapter_registry::ScopedAdapterRegistry registry(std::move(adapters));
    ScopedEnv bound("TAVRIN_SESSION_ID", "bound-id");
    ScopedEnv thread("CODEX_THREAD_ID", " thread-7 ");

    EXPECT_EQ(native_session_id("codex-cli"), "thread-7");
    EXPECT_EQ(native_session_id("devin"), std::nullopt);
    EXPECT_EQ(native_session_id("no-such-agent"), std::nullopt);
}

}  // namespace
}  // namespace tavrin::current_session
