// The command gate: the shell command an agent is about to run, searched with the built-in
// patterns and the cached process rules that carry an enforcement. The first rule found
// decides. Everything here is pure; the caller prints the answer.
//
// Patterns are read in PCRE2's dialect (Unicode-aware \w, \s and \b, as Python's re reads a
// text pattern). They come from the hosted service and run on every shell command, so a
// pattern this engine refuses, or a search that runs into the bounds below, counts as no
// match: the gate never hangs an agent and never fails because of one bad rule.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/commands/common/cached_views.hpp"
#include "tavrin/commands/rules/rules_cmd.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/regex.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::rules_cmd {

const std::array<EnforcementRuleDefault, 2> DEFAULT_ENFORCEMENT_RULES{{
    {"no-verify",
     "`--no-verify` skips the attestation/rules gate \u2014 confirm this is intentional before "
     "bypassing it.",
     "ask", R"(\bgit\b[^;|&]*\s--no-verify\b)"},
    {"skip-tests",
     "Skipping tests (SKIP_TESTS/SKIP=) bypasses verification \u2014 confirm this is "
     "intentional before committing without a full test run.",
     "ask", R"((?:^|[;&|]\s*|\s)(?:SKIP_TESTS=\S|SKIP=\S+.*\bgit\s+(?:commit|push)\b))"},
}};

namespace {

// One budget of matcher steps bounds the whole gate: every pattern's search, over every start
// position, and the compiling of every cached pattern (one unit per byte) are charged to it
// (all of it is about 0.3 s of one core). The built-in checks on a 4 MB command take about a third
// of it; a runaway or quadratic pattern cannot take more than what is left: its search fails, and
// it and every rule after it count as no match, named in one DEBUG line. The built-in checks come
// first, so they have answered by then.
constexpr std::uint64_t GATE_WORK_BUDGET = 20'000'000;
// Bounds on the search from one start position. A cached pattern that backtracks without end
// gives up within a fraction of the budget and the rules after it are still searched; the
// built-in forms scan a whole command from one start, so they get the engine's default.
constexpr std::uint32_t GATE_MATCH_LIMIT = 200'000;
constexpr std::uint32_t GATE_DEPTH_LIMIT = 10'000;
constexpr std::uint32_t GATE_HEAP_LIMIT_KIB = 8 * 1024;

// The built-in patterns as written backtrack over long commands: the no-verify one scans from
// every "git" word to the end of its command, the skip-tests one from every "SKIP=" to the end
// of its line. Each is searched in forms that find the same commands in one pass: once the
// first candidate of a command (or line) has failed, (*SKIP) moves on past it, since no later
// candidate of it can succeed. The command matches when any form matches. A cached rule that
// sets the same pattern text is searched the same way.
struct LinearForms {
    std::string_view pattern;
    std::array<std::string_view, 2> forms;  // an empty form is none
};
const std::array<LinearForms, 2> BUILT_IN_FORMS{{
    {DEFAULT_ENFORCEMENT_RULES[0].command_pattern,
     {R"(\bgit\b(?:[^;|&]*?\s--no-verify\b|[^;|&]*+(*SKIP)(*FAIL)))", ""}},
    {DEFAULT_ENFORCEMENT_RULES[1].command_pattern,
     {R"((?:^|[;&|]\s*|\s)SKIP_TESTS=\S)",
      R"((?:^|[;&|]\s*|\s)SKIP=\S(?:.*?\bgit\s+(?:commit|push)\b|.*+(*SKIP)(*FAIL)))"}},
}};

struct Searched {
    std::vector<std::string_view> forms;
    std::uint32_t match_limit = GATE_MATCH_LIMIT;
};

Searched searched_forms(std::string_view pattern) {
    for (const LinearForms& built_in : BUILT_IN_FORMS) {
        if (built_in.pattern != pattern) continue;
        Searched searched{.match_limit = regex::DEFAULT_MATCH_LIMIT};
        for (std::string_view form : built_in.forms)
            if (!form.empty()) searched.forms.push_back(form);
        return searched;
    }
    return {.forms = {pattern}};
}

constexpr std::string_view ADVISORY_PREFIX =
    "Tavrin advisory (this agent's PreToolUse cannot request confirmation): ";

Map default_rule(const EnforcementRuleDefault& rule) {
    return Map{{"description", Value(rule.description)},
               {"enforcement", Value(rule.enforcement)},
               {"command_pattern", Value(rule.command_pattern)}};
}

// A cached entry under a built-in slug refines only what it sets.
void refine(Map& rule, const Value& entry) {
    for (const std::string_view key : {"enforcement", "command_pattern", "description"})
        if (entry[key].truthy()) rule.set(std::string(key), entry[key]);
}

// An entry whose pattern is not text cannot be searched with; it skips itself alone.
bool readable_entry(const std::string& slug, const Value& entry) {
    const Value& pattern = entry["command_pattern"];
    if (!pattern.truthy() || pattern.is_string()) return true;
    skip_rules_entry("rules cache", "process", slug, "its command_pattern is not text");
    return false;
}

enum class Search { found, not_found, budget_spent };

// Whether one form is found in `command`. A form this engine refuses, or a search stopped by the
// match, depth or heap bound of one start, counts as not found.
Search form_found(std::string_view form, std::uint32_t match_limit, std::string_view command,
                  regex::WorkBudget& budget) {
    if (!budget.charge(form.size())) return Search::budget_spent;
    const auto compiled = regex::Regex::compile(form, {.match_limit = match_limit,
                                                       .depth_limit = GATE_DEPTH_LIMIT,
                                                       .heap_limit_kib = GATE_HEAP_LIMIT_KIB,
                                                       .jit = false,
                                                       .counted = true});
    if (!compiled) return Search::not_found;
    const auto found = compiled->search(command, budget);
    if (!found && found.error().kind == regex::ErrorKind::budget) return Search::budget_spent;
    return found && found->has_value() ? Search::found : Search::not_found;
}

Search pattern_found(const Value& pattern, std::string_view command, regex::WorkBudget& budget) {
    const Searched searched = searched_forms(pattern.as_string());
    for (std::string_view form : searched.forms) {
        const Search search = form_found(form, searched.match_limit, command, budget);
        if (search != Search::not_found) return search;
    }
    return Search::not_found;
}

}  // namespace

namespace detail {

Map effective_enforcement_rules(const Map* cache) {
    Map rules;
    for (const EnforcementRuleDefault& rule : DEFAULT_ENFORCEMENT_RULES)
        rules.set(std::string(rule.slug), default_rule(rule));
    const Value* process = cache ? cache->find("process") : nullptr;
    if (process == nullptr || !process->is_map()) return rules;
    for (const auto& [slug, entry] : process->as_map()) {
        if (!entry.is_map() || !readable_entry(slug, entry)) continue;
        if (cached_views::has_inactive_status(entry)) {
            rules.erase(slug);
            continue;
        }
        if (Value* existing = rules.find(slug)) {
            refine(existing->as_map(), entry);
        } else if (entry["enforcement"].truthy() && entry["command_pattern"].truthy()) {
            rules.set(slug, Map{{"description",
                                 entry["description"].truthy() ? entry["description"] : Value("")},
                                {"enforcement", entry["enforcement"]},
                                {"command_pattern", entry["command_pattern"]}});
        }
    }
    return rules;
}

std::optional<std::pair<std::string, Map>> matched_enforcement_rule(std::string_view command,
                                                                    const Map& enforcement_rules,
                                                                    regex::WorkBudget& budget) {
    for (const auto& [slug, rule] : enforcement_rules) {
        const Value& pattern = rule["command_pattern"];
        if (!pattern.truthy()) continue;
        switch (pattern_found(pattern, command, budget)) {
            case Search::found:
                return std::pair{slug, rule.as_map()};
            case Search::not_found:
                continue;
            case Search::budget_spent:
                log::debug("The command gate's work budget ran out at the rule " + slug +
                           "; it and the rules after it count as no match");
                return std::nullopt;
        }
    }
    return std::nullopt;
}

Map render_enforcement_decision(std::string_view decision, std::string_view reason,
                                std::string_view agent) {
    if ((agent == "codex-cli" || agent == "devin") && decision == "ask") {
        return Map{{"hookSpecificOutput", Map{{"hookEventName", "PreToolUse"},
                                              {"additionalContext", std::string(ADVISORY_PREFIX) +
                                                                        std::string(reason)}}}};
    }
    return Map{{"hookSpecificOutput", Map{{"hookEventName", "PreToolUse"},
                                          {"permissionDecision", Value(decision)},
                                          {"permissionDecisionReason", Value(reason)}}}};
}

}  // namespace detail

std::optional<Map> enforcement_payload(std::string_view command, const Map* cache,
                                       const local_config::LocalConfig& config,
                                       std::string_view agent) {
    // A harness that is not a map says nothing about the gate, which stays on.
    if (const Value* harness = config.find(local_config::Key::harness);
        harness && !harness->is_map())
        log::debug("The configuration's harness is not a map; the command gate stays on");
    if (config.enforcement_switch() == false) return std::nullopt;

    regex::WorkBudget budget{.remaining = GATE_WORK_BUDGET};
    const auto matched = detail::matched_enforcement_rule(
        command, detail::effective_enforcement_rules(cache), budget);
    if (!matched) return std::nullopt;
    const std::string& slug = matched->first;
    const Value rule(matched->second);
    const Value& configured = rule["enforcement"];
    const std::string enforcement = text::lower(configured.truthy() ? str(configured) : "ask");
    if (enforcement != "ask" && enforcement != "block") return std::nullopt;
    const std::string reason = "tavrin rule [" + slug + "]: " + str(rule["description"]);
    return detail::render_enforcement_decision(enforcement == "block" ? "deny" : "ask", reason,
                                               agent);
}

}  // namespace tavrin::rules_cmd
