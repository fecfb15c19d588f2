#include "tavrin/commands/common/hook_output.hpp"

#include <gtest/gtest.h>

#include "tavrin/utils/json.hpp"

namespace tavrin::hook_output {
namespace {

// The document as compact JSON text, so that key order is part of what is compared.
std::string rendered(std::string_view agent, std::string_view event, std::string_view text) {
    const auto document = render_hook_context(agent, event, text);
    if (!document) return "(none)";
    return json::dump(*document, {.layout = json::Layout::compact, .ensure_ascii = false});
}

// No agent is ever handed "permissionDecision": "allow", whatever event it answers: that
// would let a command that merely contains a gated git call skip the user's prompt.
TEST(HookContext, RendersEachAgentsNativeShapeWithoutAnyDecision) {
    struct Case {
        const char* agent;
        const char* event;
        const char* expected;
    };
    const Case cases[] = {
        {"claude-code", "SessionStart",
         R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"rules"}})"},
        {" \tClaude-CODE\n", "SessionStart",
         R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"rules"}})"},
        {"\xc2\xa0"
         "claude-code",  // a no-break space is white space too
         "SessionStart",
         R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"rules"}})"},
        {"claude-code", "PreToolUse",
         R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":"rules"}})"},
        {"gemini-cli", "PreToolUse",
         R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":"rules"}})"},
        {"codex-cli", "PreToolUse",
         R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":"rules"}})"},
        {"CURSOR", "PreToolUse", R"({"additional_context":"rules"})"},
        {"devin", "SessionStart", "(none)"},
        {"", "SessionStart", "(none)"},
        {"claude code", "SessionStart", "(none)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rendered(c.agent, c.event, "rules"), c.expected) << c.agent;
}

TEST(HookContext, CopiesEventAndTextUnchangedEvenWhenEmpty) {
    EXPECT_EQ(
        rendered("claude-code", " Not An Event ", ""),
        R"({"hookSpecificOutput":{"hookEventName":" Not An Event ","additionalContext":""}})");
    EXPECT_EQ(rendered("cursor", "x", "line 1\nline 2"),
              R"({"additional_context":"line 1\nline 2"})");
}

}  // namespace
}  // namespace tavrin::hook_output
