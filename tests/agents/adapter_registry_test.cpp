/*
 * Checks how agent names are folded to canonical ones and how adapters are looked up and detected
 * through the registry. The lookup and detection tests install their own adapters with
 * ScopedAdapterRegistry, which holds for the enclosing scope, so the results do not depend on the
 * machine. The descriptor test installs nothing and walks the registry as it stands.
 */
#include "tavrin/agents/adapter_registry.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "agents/scripted_adapter.hpp"
#include "tavrin/core/agent_descriptors.hpp"

namespace tavrin::adapter_registry {
namespace {

using test::ScriptedAdapter;

TEST(NormalizeAgentName, FoldsSpellingsOntoCanonicalNames) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"claude-code", "claude-code"},
        {"Claude-Code", "claude-code"},
        {" Claude Code ", "claude-code"},
        {"claude_code", "claude-code"},
        {"claude", "claude-code"},
        {"codex", "codex-cli"},
        {"Codex CLI", "codex-cli"},
        {"codex-cli", "codex-cli"},
        {"gemini", "gemini-cli"},
        {"cursor-agent", "cursor"},
        {"devin", "devin"},
        {"Windsurf", "windsurf"},
        {"", ""},
    };
    // Streaming the raw spelling names the failing row, since all of them share one assertion.
    for (const auto& [raw, canonical] : cases)
        EXPECT_EQ(normalize_agent_name(raw), canonical) << raw;
}

TEST(AdapterRegistry, EveryBuiltinAdapterIsNamedByADescriptorRow) {
    for (const AgentAdapter* adapter : iter_adapters())
        EXPECT_NE(agent_descriptors::by_name(adapter->name()), nullptr) << adapter->name();
}

// Builds scripted adapters in the order given, which becomes the registry order. The flag sets
// what each adapter's detection answers.
std::vector<std::unique_ptr<AgentAdapter>> adapters(
    std::vector<std::pair<std::string, bool>> names_and_detection) {
    std::vector<std::unique_ptr<AgentAdapter>> result;
    for (const auto& [name, detects] : names_and_detection) {
        auto adapter = std::make_unique<ScriptedAdapter>(name);
        adapter->detects = detects;
        result.push_back(std::move(adapter));
    }
    return result;
}

TEST(AdapterRegistry, ReturnsAdaptersByAnyKnownSpellingOfTheirName) {
    ScopedAdapterRegistry registry(adapters({{"claude-code", false}, {"codex-cli", false}}));
    ASSERT_NE(get_adapter_by_name("claude-code"), nullptr);
    EXPECT_EQ(get_adapter_by_name("claude-code")->name(), "claude-code");
    EXPECT_EQ(get_adapter_by_name("codex"), get_adapter_by_name("codex-cli"));
    // Needed beside the comparison above, which would also hold if both lookups returned null.
    EXPECT_NE(get_adapter_by_name("codex"), nullptr);
    // A known name without a registered adapter gives null, just like an unknown or empty one.
    EXPECT_EQ(get_adapter_by_name("windsurf"), nullptr);
    EXPECT_EQ(get_adapter_by_name("aider"), nullptr);
    EXPECT_EQ(get_adapter_by_name(""), nullptr);
}

TEST(AdapterRegistry, IteratesAndDetectsInRegistryOrder) {
    {
        ScopedAdapterRegistry registry(
            adapters({{"claude-code", false}, {"codex-cli", true}, {"devin", true}}));
        std::vector<std::string> names;
        for (const AgentAdapter* adapter : iter_adapters()) names.push_back(adapter->name());
        EXPECT_EQ(names, (std::vector<std::string>{"claude-code", "codex-cli", "devin"}));
        // Two adapters detect here, and the earlier one in the registry wins over "devin".
        EXPECT_EQ(detect_active_agent()->name(), "codex-cli");
        EXPECT_EQ(detect_source_agent_name(), "codex-cli");
        {
            // The inner registry hides the outer one completely: no outer adapter is consulted,
            // and its own does not detect.
            ScopedAdapterRegistry inner(adapters({{"devin", false}}));
            EXPECT_EQ(detect_active_agent(), nullptr);
            EXPECT_EQ(detect_source_agent_name(), "unknown");
        }
        // With the inner scope closed, the outer adapters must be back in place.
        EXPECT_EQ(detect_active_agent()->name(), "codex-cli");
    }
}

}  // namespace
}  // namespace tavrin::adapter_registry
