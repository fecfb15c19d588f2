#include "tavrin/commands/ploven.hpp"

#include <gtest/gtest.h>

#include "tavrin/utils/json.hpp"

namespace tavrin::ploven {
namespace {

// The document as compact JSON text, so that key order is part of what is compared.
std::string rendered(std::string_view agent, std::string_view event, std::string_view text,
                     bool gate) {
    const auto document = render_hook_context(agent, event, text, {.gate = gate});
    if (!document) return "(none)";
    return json::dump(*document, {.layout = json::Layout::compact, .ensure_ascii = false});
}

TEST(HookContext, RendersEachAgentsNativeShape) {
    struct Case {
        const char* agent;
        bool gate;
        const char* expected;
    };
    const Case cases[] = {
        {"claude-code", false,
         R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"rules"}})"},
        {" \tClaude-CODE\n", false,
         R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"rules"}})"},
        {"\xc2\xa0"
         "claude-code",
         false,  // a no-break space is white space too
         R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"rules"}})"},
        {"claude-code", true,
         R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"rules","permissionDecision":"allow"}})"},
        {"gemini-cli", true,
         R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"rules","permissionDecision":"allow"}})"},
        {"codex-cli", true,
         R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"rules"}})"},
        {"CURSOR", true, R"({"additional_context":"rules"})"},
        {"devin", false, "(none)"},
        {"", false, "(none)"},
        {"claude code", false, "(none)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rendered(c.agent, "SessionStart", "rules", c.gate), c.expected) << c.agent;
}

TEST(HookContext, CopiesEventAndTextUnchangedEvenWhenEmpty) {
    EXPECT_EQ(
        rendered("claude-code", " Not An Event ", "", false),
        R"({"hookSpecificOutput":{"hookEventName":" Not An Event ","additionalContext":""}})");
    EXPECT_EQ(rendered("cursor", "x", "line 1\nline 2", false),
              R"({"additional_context":"line 1\nline 2"})");
}

}  // namespace
}  // namespace tavrin::ploven
