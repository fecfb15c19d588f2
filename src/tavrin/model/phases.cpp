/*
 * Maps free-form phase names to canonical tokens and uses those tokens to pick rules and recognise
 * gating git commands. Folding is the common first step: the gate checks look its result up in the
 * gate table, and filter_by_phase compares it with the entries of each rule. The command check
 * then searches the text with patterns compiled once from the same table, so a subcommand added
 * there gets its pattern too.
 */
#include "tavrin/model/phases.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "tavrin/utils/codepoint.hpp"
#include "tavrin/utils/regex.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::phases {
namespace {

constexpr std::string_view PRE_COMMIT_SUBCOMMANDS[] = {"commit", "add"};
constexpr std::string_view PRE_PUSH_SUBCOMMANDS[] = {"push"};

// Lower-cased text with each run of white space and hyphens replaced by one "_".
std::string joined_with_underscores(std::string_view lowered) {
    std::string out;
    // Remembers that the current run already gave its underscore, so " - " yields one "_" rather
    // than three.
    bool in_run = false;
    for (std::size_t pos = 0; pos < lowered.size();) {
        const std::size_t start = pos;
        const char32_t cp = codepoint::next(lowered, pos);
        if (cp == U'-' || text::is_space(cp)) {
            if (!in_run) out += '_';
            in_run = true;
        } else {
            out.append(lowered.substr(start, pos - start));
            in_run = false;
        }
    }
    return out;
}

// Expects a folded phase; the comparison is exact, and null means the phase is no gate.
const GateCommands* gate_of(std::string_view folded) {
    for (const GateCommands& gate : GATE_COMMAND_PATTERNS)
        if (gate.phase == folded) return &gate;
    return nullptr;
}

// One compiled search per git subcommand, built on first use.
const regex::Regex& invocation_pattern(std::string_view subcommand) {
    struct Compiled {
        std::string_view subcommand;
        regex::Regex pattern;
    };
    // The lookahead after the subcommand keeps longer words out: "git commit -m x" and "git
    // add;ls" match, "git commit-tree" does not.
    static const std::vector<Compiled> compiled = [] {
        std::vector<Compiled> all;
        for (const GateCommands& gate : GATE_COMMAND_PATTERNS)
            for (std::string_view sub : gate.git_subcommands)
                all.push_back({sub, regex::Regex::compile("\\bgit\\s+" + std::string(sub) +
                                                          "(?=\\s|$|;|&|\\|)")
                                        .value()});
        return all;
    }();
    // The result is dereferenced without a check, so the subcommand has to come from
    // GATE_COMMAND_PATTERNS.
    return std::find_if(compiled.begin(), compiled.end(),
                        [&](const Compiled& c) { return c.subcommand == subcommand; })
        ->pattern;
}

bool searches_to_a_match(const regex::Regex& pattern, std::string_view subject) {
    const auto found = pattern.search(subject);
    // Both layers of the optional have to be filled; an empty one at either level counts as no
    // match.
    return found.has_value() && found->has_value();
}

bool is_missing_or_empty(const Value& phase) {
    return phase.is_null() || (phase.is_string() && phase.as_string().empty());
}

bool applies_at(const Value& rule, std::string_view folded) {
    // Entries are compared as written: only the requested phase is folded, so an entry
    // "Pre-Commit" is not found by "pre_commit".
    const Value* phases = rule.get("applies_at");
    if (phases == nullptr || !phases->is_list() || phases->as_list().empty()) return true;
    const List& list = phases->as_list();
    return std::any_of(list.begin(), list.end(), [&](const Value& entry) {
        return entry.is_string() && entry.as_string() == folded;
    });
}

}  // namespace

const std::array<GateCommands, 2> GATE_COMMAND_PATTERNS{{
    {"pre_commit", PRE_COMMIT_SUBCOMMANDS},
    {"pre_push", PRE_PUSH_SUBCOMMANDS},
}};

std::string fold_phase(const Value& raw) {
    if (!raw.is_string()) return "";
    // " Pre - Commit " becomes "pre - commit", then "pre_commit"; "--push" becomes "_push", then
    // "push", which the alias turns into "pre_push". Edge underscores have to go before the
    // lookup, which matches exactly.
    const std::string joined = joined_with_underscores(text::lower(text::strip(raw.as_string())));
    const std::string_view folded = text::strip(joined, "_");
    for (const PhaseAlias& alias : PHASE_ALIASES)
        if (alias.alias == folded) return std::string(alias.canonical);
    return std::string(folded);
}

bool is_gate_phase(const Value& phase) {
    if (is_missing_or_empty(phase)) return false;
    return gate_of(fold_phase(phase)) != nullptr;
}

bool command_matches_gate(const Value& command, const Value& phase) {
    const GateCommands* gate = gate_of(fold_phase(phase));
    if (gate == nullptr || !command.is_string()) return false;
    return std::any_of(gate->git_subcommands.begin(), gate->git_subcommands.end(),
                       [&](std::string_view sub) {
                           return searches_to_a_match(invocation_pattern(sub), command.as_string());
                       });
}

List filter_by_phase(const List& rules, const Value& phase) {
    // Tested on the value as given, before folding, so a phase made of blanks alone still filters
    // the rules.
    if (is_missing_or_empty(phase)) return rules;
    const std::string folded = fold_phase(phase);
    List chosen;
    for (const Value& rule : rules)
        if (rule.is_map() && applies_at(rule, folded)) chosen.push_back(rule);
    return chosen;
}

}  // namespace tavrin::phases
