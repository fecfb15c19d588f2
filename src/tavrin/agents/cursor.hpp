#pragma once
// The Cursor adapter, for Cursor's command-line agent: tells whether the process runs inside a
// Cursor agent session, names the repository's newest Cursor chat, measures a chat from its
// store for commit capture and the session commands, and declares Cursor's one session-start
// hook row. Other modules never name it: they ask the adapter registry for "cursor". Cursor's
// chats are only read; the adapter writes nothing.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/agents/adapter.hpp"

namespace tavrin::cursor {

namespace fs = std::filesystem;

class CursorAdapter final : public adapter::AgentAdapter {
  public:
    CursorAdapter();

    // Whether CURSOR_TRACE_ID, which Cursor hands every process it runs, is set and not empty.
    bool detect_session() const override;
    // One row that runs the session-start sync with its output discarded, then the emitter:
    // Cursor shows gate text only when it denies a command, so it gets no gate rows.
    std::vector<adapter::HookRow> get_hook_configs() const override;
};

// The factory the adapter registry creates the adapter with.
std::unique_ptr<adapter::AgentAdapter> make_cursor_adapter();

}  // namespace tavrin::cursor
