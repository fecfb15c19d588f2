// The command gate: the shell command an agent is about to run, searched with the built-in
// patterns and the cached process rules that carry an enforcement. The first rule found
// decides. Everything here is pure; the caller prints the answer.
//
// Patterns are read in PCRE2's dialect (Unicode-aware \w, \s and \b, as Python's re reads a
// text pattern). They come from the hosted service and run on every shell command, so a
// pattern this engine refuses, or a search that runs into the limits below, counts as no
// match: the gate never hangs an agent and never fails because of one bad rule.

#include <cstdint>
#include <string>

#include "tavrin/commands/common/cached_views.hpp"
#include "tavrin/commands/rules/rules_cmd.hpp"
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

// Bounds on one search: a runaway pattern gives up within a few milliseconds. Each pattern is
// searched once, in one command, so it is interpreted rather than compiled to machine code.
constexpr std::uint32_t GATE_MATCH_LIMIT = 200'000;
constexpr std::uint32_t GATE_DEPTH_LIMIT = 10'000;
constexpr std::uint32_t GATE_HEAP_LIMIT_KIB = 8 * 1024;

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

bool pattern_found(const Value& pattern, std::string_view command) {
    // A pattern that is not text is a malformed cache, which silences the whole answer.
    const std::string& text = pattern.as_string();
    const auto compiled = regex::Regex::compile(text, {.match_limit = GATE_MATCH_LIMIT,
                                                       .depth_limit = GATE_DEPTH_LIMIT,
                                                       .heap_limit_kib = GATE_HEAP_LIMIT_KIB,
                                                       .jit = false});
    if (!compiled) return false;
    const auto found = compiled->search(command);
    return found && found->has_value();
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
        if (!entry.is_map()) continue;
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
                                                                    const Map& enforcement_rules) {
    for (const auto& [slug, rule] : enforcement_rules) {
        const Value& pattern = rule["command_pattern"];
        if (!pattern.truthy()) continue;
        if (pattern_found(pattern, command)) return std::pair{slug, rule.as_map()};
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
                                       const Map& local_config, std::string_view agent) {
    const Value* harness = local_config.find("harness");
    const Map no_harness;
    // A harness that is not a map is a malformed configuration: as_map raises, nothing prints.
    const Map& settings = harness ? harness->as_map() : no_harness;
    const Value* switch_value = settings.find("enforcement");
    if (switch_value && switch_value->is_bool() && !switch_value->as_bool()) return std::nullopt;

    const auto matched =
        detail::matched_enforcement_rule(command, detail::effective_enforcement_rules(cache));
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
