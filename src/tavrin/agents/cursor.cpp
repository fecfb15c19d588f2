#include "tavrin/agents/cursor.hpp"

#include <array>
#include <cstdlib>

#include "tavrin/agents/cursor_chats.hpp"
#include "tavrin/agents/cursor_store.hpp"

namespace tavrin::cursor {
namespace {

adapter::AdapterTraits cursor_traits() {
    return adapter::AdapterTraits{
        .name = "cursor",
        .provider = "anysphere",
        .session_facts_capabilities = Map{{"tokens", false},
                                          {"trace", true},
                                          {"writes", false},
                                          {"steps", true},
                                          {"makeup", false}},
    };
}

// The failure reason raises what locating the chats raises; the adapter base guards it.
constexpr adapter::SessionReaders SESSION_READERS{
    .lookup_session_id = find_session_id,
    .collect_telemetry = extract_session_telemetry,
    .collect_session_facts = build_session_facts,
    .session_facts_failure_reason = session_facts_failure_reason,
};

// The command text is also how the hook installer recognises a row installed without a phase
// key, so it stays exactly as it is, though it needs a POSIX shell.
constexpr std::array<adapter::HookRowSpec, 1> HOOK_ROWS{{
    {"sessionStart", std::nullopt, std::nullopt,
     "tavrin sync --session-start >/dev/null 2>&1; tavrin rules context --phase session_start "
     "--agent cursor",
     "session_start"},
}};

}  // namespace

CursorAdapter::CursorAdapter() : AgentAdapter(cursor_traits(), SESSION_READERS) {}

bool CursorAdapter::detect_session() const { return adapter::env_is_set("CURSOR_TRACE_ID"); }

std::vector<adapter::HookRow> CursorAdapter::get_hook_configs() const {
    return adapter::make_hook_rows("cursor-hook", HOOK_ROWS);
}

std::unique_ptr<adapter::AgentAdapter> make_cursor_adapter() {
    return std::make_unique<CursorAdapter>();
}

}  // namespace tavrin::cursor
