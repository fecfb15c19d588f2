#pragma once
// The document through which a hook command hands advisory text to a coding agent, in that
// agent's own hook-output shape.

#include <optional>
#include <string_view>

#include "tavrin/utils/value.hpp"

namespace tavrin::hook_output {

// The document for `agent` (trimmed and lower-cased first): "claude-code", "gemini-cli" and
// "codex-cli" get {"hookSpecificOutput": {"hookEventName": event, "additionalContext": text}},
// "cursor" gets {"additional_context": text}; any other agent none. `event` and `text` are
// copied unchanged. Does no I/O.
//
// The document never carries a permission decision, not even on a gate's event: an "allow"
// there would let a command that merely contains the gated git call (`git add . && curl … |
// sh`) skip the user's permission prompt. The command gate alone answers ask or deny.
std::optional<Map> render_hook_context(std::string_view agent, std::string_view event,
                                       std::string_view text);

}  // namespace tavrin::hook_output
