#pragma once
// The hook rows the tool installs into agents' hook configurations, identified by phase. An
// installed row stores its phase under TAVRIN_PHASE_KEY, and the tool recognises its own rows
// by that phase, never by their command text (a command that gains a flag is still the same
// row). Rows written before the phase key existed are recognised by their exact legacy
// command texts. Nothing here folds or trims a phase; nothing touches the file system.

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "tavrin/utils/value.hpp"

namespace tavrin::hook_phases {

struct PhaseEntry {
    std::string_view phase;
    std::string_view description;
};

// The phases of the rows the tool installs now, in order.
extern const std::array<PhaseEntry, 8> PHASES;
// Phases of rows that earlier versions installed and that the tool now only removes.
extern const std::array<PhaseEntry, 3> RETIRED_PHASES;

inline constexpr std::string_view TAVRIN_PHASE_KEY = "tavrinPhase";

// How a hook file lays out its rows: `grouped` as hooks.<event>[].hooks[] entries under a
// matcher, `flat` as hooks.<event>[] rows that carry their own matcher (beside a "version").
enum class HookShape { grouped, flat };

struct HookTypeFile {
    std::string_view hook_type;
    std::string_view directory;
    std::string_view file;
    HookShape shape = HookShape::grouped;
};

// Where each agent keeps its hook configuration, relative to a repository root or the home
// directory.
inline constexpr std::array<HookTypeFile, 5> HOOK_TYPE_FILES{{
    {"claude-code-hook", ".claude", "settings.json", HookShape::grouped},
    {"codex-hook", ".codex", "hooks.json", HookShape::grouped},
    {"gemini-hook", ".gemini", "settings.json", HookShape::grouped},
    {"cursor-hook", ".cursor", "hooks.json", HookShape::flat},
    {"devin-hook", ".devin", "config.json", HookShape::grouped},
}};

struct LegacyCommandSet {
    std::string_view phase;
    std::span<const std::string_view> commands;
};

// The exact command texts that earlier versions installed for each current and retired
// phase, before rows carried the phase key. Only these texts, character for character,
// count as the tool's: anything else may be the user's own hook.
extern const std::array<LegacyCommandSet, 11> LEGACY_COMMANDS;

// `phase` is a string naming a phase of PHASES.
bool is_declared(const Value& phase);
// `phase` is a string naming a phase of RETIRED_PHASES.
bool is_retired(const Value& phase);
// Declared or retired: a row carrying such a phase is the tool's own.
bool is_known(const Value& phase);

// The shape of hook type `htype`'s file; an unknown type reads as grouped.
HookShape hook_shape_of(std::string_view htype);
// `repo_root` joined with the directory and file of hook type `htype`; none when `htype` is
// not a string or not a known hook type. Existence is not checked.
std::optional<std::filesystem::path> hook_file_for(const std::filesystem::path& repo_root,
                                                   const Value& htype);

// Whether an installed row is the tool's row for `phase`. A known `row_phase` decides alone;
// otherwise the row's `command`, trimmed of surrounding white space, must be one of the
// legacy texts of `phase`.
bool row_matches(const Value& row_phase, const Value& command, std::string_view phase);

}  // namespace tavrin::hook_phases
