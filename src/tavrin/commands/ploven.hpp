#pragma once
// The document through which a hook command hands advisory text to a coding agent, in that
// agent's own hook-output shape.

#include <optional>
#include <string_view>

#include "tavrin/utils/value.hpp"

namespace tavrin::ploven {

struct HookContextOptions {
    // The caller answers a gate (the agent waits for a permission decision): agents that
    // take one get "permissionDecision": "allow" with the text.
    bool gate = false;
};

// The document for `agent` (trimmed and lower-cased first): "claude-code", "gemini-cli" and
// "codex-cli" get {"hookSpecificOutput": {"hookEventName": event, "additionalContext": text}}
// ("codex-cli" never with a decision), "cursor" gets {"additional_context": text}; any other
// agent none. `event` and `text` are copied unchanged. Does no I/O.
std::optional<Map> render_hook_context(std::string_view agent, std::string_view event,
                                       std::string_view text, HookContextOptions options = {});

}  // namespace tavrin::ploven
