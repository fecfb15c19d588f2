/*
 * Turns a hook's event and text into the map an agent reads, picking the shape by the normalised
 * agent name.
 */
#include "tavrin/commands/ploven.hpp"

#include <string>

#include "tavrin/utils/text.hpp"

namespace tavrin::ploven {

std::optional<Map> render_hook_context(std::string_view agent, std::string_view event,
                                       std::string_view text, HookContextOptions options) {
    const std::string key = text::lower(text::strip(agent));
    if (key == "cursor") return Map{{"additional_context", Value(text)}};
    if (key != "claude-code" && key != "codex-cli" && key != "gemini-cli") return std::nullopt;
    Map inner{{"hookEventName", Value(event)}, {"additionalContext", Value(text)}};
    // The decision belongs inside the inner map, so it is set before that map is moved into the
    // result.
    if (options.gate && key != "codex-cli") inner.set("permissionDecision", "allow");
    return Map{{"hookSpecificOutput", std::move(inner)}};
}

}  // namespace tavrin::ploven
