#pragma once
// The read side of the rules' development-cycle phases: folding a phase given on the command
// line into its canonical token, filtering rules by phase, and recognising the two gates
// (pre-commit and pre-push) by the git command an agent is about to run. Folding must give
// the same token as the hosted service for every input. Pure functions; nothing raises on a
// value of an unexpected type.

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "tavrin/utils/value.hpp"

namespace tavrin::phases {

struct PhaseAlias {
    std::string_view alias;
    std::string_view canonical;
};

inline constexpr std::array<PhaseAlias, 6> PHASE_ALIASES{{
    {"commit", "pre_commit"},
    {"push", "pre_push"},
    {"deploy", "pre_deploy"},
    {"release", "pre_deploy"},
    {"understand", "explore"},
    {"investigate", "explore"},
}};

struct GateCommands {
    std::string_view phase;
    std::span<const std::string_view> git_subcommands;
};

// The gate phases and, in order, the git subcommands that trigger each.
extern const std::array<GateCommands, 2> GATE_COMMAND_PATTERNS;

// The canonical token of `raw`: trimmed, lower-cased, each run of white space and hyphens
// made one "_", leading and trailing "_" removed, then one alias lookup. Anything that is not
// a string folds to "".
std::string fold_phase(const Value& raw);

// `phase` is a non-empty string whose folded form is a gate phase.
bool is_gate_phase(const Value& phase);

// `command` is a string that runs, somewhere in it, one of the git subcommands gating the
// folded `phase`: "git" at a word boundary, white space, the subcommand, then white space,
// the end, ";", "&" or "|". Options between "git" and the subcommand are not skipped.
bool command_matches_gate(const Value& command, const Value& phase);

// The rules (maps) that apply at `phase`, in order: those whose "applies_at" list is missing,
// not a list, empty, or holds the folded phase. A missing or empty `phase` keeps every
// element, maps or not; otherwise non-maps are dropped.
List filter_by_phase(const List& rules, const Value& phase);

}  // namespace tavrin::phases
