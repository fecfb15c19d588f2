/*
 * Checks that a process counts as run by an agent exactly when a listed variable has a non-empty
 * value, starting each check from an environment with all of them unset.
 */
#include "tavrin/hooks/agent_environment.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/temp.hpp"

namespace tavrin::agent_environment {
namespace {

using test::ScopedEnv;

// Clears every agent variable for the test's lifetime, so the host's own session cannot leak in.
class NoAgentVariables {
  public:
    NoAgentVariables() {
        for (std::string_view name : AGENT_ENV_VARS)
            cleared_.push_back(std::make_unique<ScopedEnv>(std::string(name), std::nullopt));
    }

  private:
    // Held for the object's lifetime, since destroying a guard ends its override.
    std::vector<std::unique_ptr<ScopedEnv>> cleared_;
};

TEST(AgentEnvironment, FalseWithoutAnyAgentVariable) {
    NoAgentVariables clean;
    // This variable is not in the list, so its resemblance to a listed one must not count.
    ScopedEnv look_alike("CLAUDE_CODE_SESSION_ID", "abc");
    EXPECT_FALSE(is_agent_environment());
}

TEST(AgentEnvironment, AnyNonEmptyValueOfAnyListedVariableCounts) {
    for (std::string_view name : AGENT_ENV_VARS) {
        // Values are not interpreted: "0", "false" and a single space count like "1".
        for (const char* value : {"1", "0", "false", " "}) {
            NoAgentVariables clean;
            ScopedEnv set(std::string(name), value);
            EXPECT_TRUE(is_agent_environment()) << name << "=" << value;
        }
    }
}

TEST(AgentEnvironment, AnEmptyValueCountsAsAbsent) {
    NoAgentVariables clean;
    ScopedEnv empty("CODEX_ENV", "");
    EXPECT_FALSE(is_agent_environment());
}

}  // namespace
}  // namespace tavrin::agent_environment
