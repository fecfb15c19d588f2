/*
 * Wraps advisory text in the hook document of a coding agent, with the shape chosen by the agent's
 * normalised name.
 */
#include "tavrin/commands/common/hook_output.hpp"

#include <string>

#include "tavrin/utils/text.hpp"

namespace tavrin::hook_output {

std::optional<Map> render_hook_context(std::string_view agent, std::string_view event,
                                       std::string_view text) {
    const std::string key = text::lower(text::strip(agent));
    if (key == "cursor") return Map{{"additional_context", Value(text)}};
    // Cursor was answered above, so a name that is not listed here gets no document.
    if (key != "claude-code" && key != "codex-cli" && key != "gemini-cli") return std::nullopt;
    return Map{{"hookSpecificOutput",
                Map{{"hookEventName", Value(event)}, {"additionalContext", Value(text)}}}};
}

}  // namespace tavrin::hook_output
