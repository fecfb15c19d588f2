#pragma once
// The two shapes of agents' hook configuration documents, and the installer's rows in them.
//
// Claude-shaped (Claude Code, Codex CLI, Gemini CLI, Devin): "hooks" maps an event to entries,
// each a "matcher" and a "hooks" array of hook objects. Cursor-shaped (Cursor): "version" 1 and
// "hooks" mapping an event to flat row objects. A row the installer writes carries its phase
// under "tavrinPhase": an install replaces the row of that phase wherever it stands, and a
// removal takes only rows recognised as the tool's (by that key, or by a command an earlier
// version wrote, character for character). Everything else in a document stays as it is.
//
// The apply and drop operations change a parsed document in memory only; their callers hold the
// file's lock through the configuration transaction.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "tavrin/agents/adapter.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::installer::detail {

namespace fs = std::filesystem;
using adapter::HookRow;

// Applies one row to a claude-shaped document: with a phase, the tool's rows of that phase go
// from every event and the row is appended as a new entry of its event; without one, it is
// appended unless its exact command already stands under its event. A "hooks" array of flat
// items is converted to the object form first.
void apply_claude_row(Map& settings, const HookRow& config);
// Removes the tool's rows of `phase` from every event of a claude-shaped "hooks" object; an
// entry or event goes only when this emptied it. True when anything was removed.
bool drop_phase_rows_from_json(Map& hooks, std::string_view phase);
// Removes the tool's rows from a claude-shaped file: those of `phase`, or without a phase the
// hooks whose command equals `command` exactly. A missing file is not created.
void remove_hook_command_from_json(const fs::path& settings_path, std::string_view command,
                                   const std::optional<std::string>& phase,
                                   const std::optional<fs::path>& confine_to);

// The cursor-shaped twins of the first three operations above.
void apply_cursor_row(Map& data, const HookRow& config);
bool drop_phase_rows_from_cursor(Map& hooks, std::string_view phase);
void remove_cursor_hook_command(const fs::path& hooks_path, std::string_view command,
                                const std::optional<std::string>& phase,
                                const std::optional<fs::path>& confine_to);

// The writer, phase sweeper and remover of one hook document shape.
struct ShapeWriter {
    void (*apply_row)(Map& document, const HookRow& row);
    bool (*drop_phase_rows)(Map& hooks, std::string_view phase);
    void (*remove_rows)(const fs::path& path, std::string_view command,
                        const std::optional<std::string>& phase,
                        const std::optional<fs::path>& confine_to);
};
// The operations of the document shape that files of hook type `htype` have.
const ShapeWriter& writer_for(std::string_view htype);

// Which installed hook (claude shape) or row (cursor shape) a removal takes.
using HookTest = std::function<bool(const Map& hook)>;
// Removes the hooks passing `test` from every entry of every event of a claude-shaped "hooks"
// object, and the cursor-shaped rows likewise. An entry or event goes only when this emptied it;
// items that are not objects stay. True when anything was removed.
bool remove_claude_hooks(Map& hooks, const HookTest& test);
bool remove_cursor_rows(Map& hooks, const HookTest& test);

}  // namespace tavrin::installer::detail
