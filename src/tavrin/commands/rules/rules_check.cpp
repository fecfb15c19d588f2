// `rules check`: the cached and personal constraints evaluated against the staged changes, then
// the reminder of the rules that no automatic check can verify. A clean constraint result never
// stands for full coverage, so the reminder follows whatever the outcome.

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "tavrin/commands/common/cached_views.hpp"
#include "tavrin/commands/rules/rules_cmd.hpp"
#include "tavrin/config/personal_tree.hpp"
#include "tavrin/core/invocation_context.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/services/constraint_evaluator.hpp"
#include "tavrin/services/context_refresh/refresh_result.hpp"
#include "tavrin/services/personal_merge.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/tools/git_tools.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::rules_cmd {

namespace fs = std::filesystem;

namespace {

using output::GLINT;

constexpr std::size_t LABEL_MAX_CHARS = 60;

// The diff is read in one fixed form whatever the user's git configuration says: plain a/ and
// b/ prefixes, no colour, no external or text-conversion driver, and names as written. Any
// other form hides added lines from the checks, which would then report "No added lines".
const std::vector<std::string> STAGED_DIFF{"-c",
                                           "core.quotePath=false",
                                           "diff",
                                           "--staged",
                                           "--no-color",
                                           "--no-ext-diff",
                                           "--no-textconv",
                                           "--src-prefix=a/",
                                           "--dst-prefix=b/"};
const std::vector<std::string> STAGED_NAMES{"-c", "core.quotePath=false", "diff", "--staged",
                                            "--name-only"};

// The cached rules document; one that exists but cannot be read or parsed ends the command,
// since its constraints would otherwise go unchecked without a word.
Map repository_rules(const repository_files::RepositoryFiles& files) {
    bool unreadable = false;
    Map rules = best_effort::guarded([&] { return read_rules_cache(files).value_or(Map{}); },
                                     [&](const std::exception&) {
                                         unreadable = true;
                                         return Map{};
                                     });
    if (unreadable)
        throw errors::CommandError(
            errors::FailureLine::console,
            "Rules cache is unreadable. Run [bold]tavrin sync[/bold] to repair it.");
    return rules;
}

// Why there is nothing to check: the cache's own state tells a broken sync from an empty project.
[[noreturn]] void report_no_rules(const repository_files::RepositoryFiles& files) {
    const context_refresh::RulesCacheState state = context_refresh::read_rules_cache_state(files);
    auto& console = output::console();
    if (state.unreadable) {
        output::error("Rules cache is unreadable. Run [bold]tavrin sync[/bold] to repair it.");
    } else if (state.fetch_failed()) {
        output::error(
            "Rules unavailable \u2014 the last sync could not reach tavrin, so this is not a "
            "statement that the project has no rules.");
        console.print(
            "  [dim]Check your API key and network, then run [bold]tavrin sync[/bold].[/dim]");
    } else if (state.count == 0) {
        output::error("This project has no rules to check against.");
        console.print("  [dim]Add one with [bold]tavrin rules add[/bold].[/dim]");
    } else {
        output::error(
            "No rules cached. Run [bold]tavrin sync[/bold] first, or add one with [bold]tavrin "
            "rules add[/bold].");
    }
    throw errors::Exit(1);
}

// The constraints by rule key: the legacy section first, then the current one, whose entry
// replaces a legacy entry of the same key in its place.
Map constraint_set(const Map& merged) {
    Map constraints;
    for (const std::string_view section : {"guardrails", "constraints"}) {
        const Value* entries = merged.find(section);
        if (!entries || !entries->is_map()) continue;
        for (const auto& [key, entry] : entries->as_map()) constraints.set(key, entry);
    }
    return constraints;
}

// What the evaluator reads of one constraint. Only an absent key takes the default: a present
// null is passed on. An entry that is not a map has no configuration and shows as unevaluated.
Value evaluator_record(const std::string& key, const Value& entry) {
    const auto present = [&](std::string_view name) { return entry.get(name); };
    const Value* condition = present("condition");
    if (!condition) condition = present("config");
    if (!condition) condition = present("check_type");
    const Value* description = present("description");
    const Value* status = present("status");
    return Map{{"ruleType", "constraint"},
               {"name", key},
               {"description", description ? *description : Value("")},
               {"status", status ? *status : Value("active")},
               {"invariantCondition", condition ? *condition : Value("{}")}};
}

std::vector<std::string> staged_names(const fs::path& repo_root) {
    const auto out = git_tools::git_stdout(repo_root, STAGED_NAMES);
    if (!out) return {};
    const std::string decoded = text::decode_replacing(*out);
    std::vector<std::string> names;
    for (std::string_view line : text::split(text::strip(decoded), "\n")) {
        const std::string_view name = text::strip(line);
        if (!name.empty()) names.emplace_back(name);
    }
    return names;
}

// The summary of a check that found a constraint of severity "error" broken; the counts are its
// only digits.
std::string broken_summary(std::size_t errors, std::size_t warnings, std::size_t passed) {
    const std::string glint(GLINT);
    return std::to_string(errors) + " error(s) " + glint + " " + std::to_string(warnings) +
           " warning(s) " + glint + " " + std::to_string(passed) + " passed";
}

// `line` with every run of digits in it read as one "0".
std::string without_counts(std::string_view line) {
    std::string kept;
    for (std::size_t at = 0; at < line.size(); ++at) {
        if (std::isdigit(static_cast<unsigned char>(line[at])) == 0) {
            kept.push_back(line[at]);
            continue;
        }
        kept.push_back('0');
        while (at + 1 < line.size() && std::isdigit(static_cast<unsigned char>(line[at + 1]))) ++at;
    }
    return kept;
}

std::string detail_markup(const constraint_evaluator::ConstraintResult& result) {
    return output::escape(result.slug) + " [dim]" + std::string(GLINT) + " " +
           output::escape(result.message) + "[/dim]";
}

// One line per constraint and the summary; 1 when a constraint of severity "error" failed.
int report(const std::vector<constraint_evaluator::ConstraintResult>& results) {
    std::size_t passed = 0, failed = 0, errors = 0, unevaluated = 0;
    for (const auto& result : results) {
        if (result.unevaluated) {
            ++unevaluated;
        } else if (result.passed) {
            ++passed;
        } else {
            ++failed;
            if (result.severity == "error") ++errors;
        }
    }
    for (const auto& result : results)
        if (!result.unevaluated && result.passed) output::success(output::escape(result.slug));
    for (const auto& result : results) {
        if (result.unevaluated || result.passed) continue;
        if (result.severity == "error")
            output::error(detail_markup(result));
        else
            output::warning(detail_markup(result));
    }
    const std::string glint(GLINT);
    for (const auto& result : results)
        if (result.unevaluated)
            output::warning(output::escape(result.slug) + " [dim]" + glint + " unevaluated " +
                            glint + " " + output::escape(result.message) + "[/dim]");
    auto& console = output::console();
    if (unevaluated)
        console.print("  [dim]" + std::to_string(unevaluated) +
                      " unevaluated \u2014 not counted as passed[/dim]");
    if (failed && errors) {
        console.print();
        console.print("  [dim]" + broken_summary(errors, failed - errors, passed) + "[/dim]");
        return 1;
    }
    if (failed) {
        console.print();
        console.print("  [dim]" + std::to_string(failed) + " warning(s) " + glint + " " +
                      std::to_string(passed) + " passed[/dim]");
    } else if (unevaluated) {
        output::info(std::to_string(passed) + " constraint(s) passed; " +
                     std::to_string(unevaluated) + " unevaluated (see above)");
    } else {
        output::success("All " + std::to_string(passed) + " constraints passed");
    }
    return 0;
}

int evaluate_constraints(const fs::path& repo_root, const Map& guardrails) {
    const auto diff = git_tools::git_stdout(repo_root, STAGED_DIFF);
    if (!diff)
        throw errors::CommandError(errors::FailureLine::console, "Failed to get staged diff.");
    // Line ends stay as git wrote them: the evaluator splits CR LF and lone CR itself, and a
    // lone CR inside an added line must not cut the text after it off its "+".
    const std::string diff_text = text::decode_replacing(*diff);
    if (text::strip(diff_text).empty()) {
        output::info("No staged changes to check.");
        return 0;
    }
    const std::vector<std::string> changed_files = staged_names(repo_root);
    List records;
    records.reserve(guardrails.size());
    for (const auto& [key, entry] : guardrails) records.push_back(evaluator_record(key, entry));
    return report(
        constraint_evaluator::evaluate_guardrails(records, diff_text, changed_files, repo_root));
}

void print_attestation_reminder(const std::vector<cached_views::SemanticRule>& rules) {
    if (rules.empty()) return;
    auto& console = output::console();
    console.print();
    output::warning(
        "These rules need judgment in your attestation (not covered by constraint checks):");
    for (std::size_t i = 0; i < std::min(rules.size(), REMINDER_LIMIT); ++i) {
        const auto& rule = rules[i];
        const std::string suffix =
            rule.label.empty()
                ? std::string()
                : " [dim]" + std::string(GLINT) + " " +
                      output::escape(text::first_code_points(rule.label, LABEL_MAX_CHARS)) +
                      "[/dim]";
        console.print("    [dim]\u00b7[/dim] " + output::escape(rule.slug) + " [dim](" +
                      output::escape(rule.rtype) + ")[/dim]" + suffix);
    }
    if (rules.size() > REMINDER_LIMIT)
        console.print("    [dim]\u2026 and " + std::to_string(rules.size() - REMINDER_LIMIT) +
                      " more (tavrin rules show)[/dim]");
}

}  // namespace

void check() {
    const repository_files::RepositoryFiles files(invocation_context::require_repository_root());
    const fs::path& repo_root = files.root();
    const Map merged = personal_merge::merge_rule_sections(personal_tree::load_personal_rules(),
                                                           repository_rules(files));
    if (merged.empty()) report_no_rules(files);
    const auto semantic_rules = cached_views::collect_semantic_rules(merged);
    const Map guardrails = constraint_set(merged);
    int exit_code = 0;
    if (!guardrails.empty()) {
        exit_code = evaluate_constraints(repo_root, guardrails);
    } else {
        output::info("No constraints configured.");
    }
    print_attestation_reminder(semantic_rules);
    if (exit_code != 0) throw errors::Exit(exit_code);
}

bool reports_broken_constraint(std::string_view printed) {
    const std::string summary = broken_summary(0, 0, 0);
    for (std::string_view line : text::splitlines(printed))
        if (without_counts(text::strip(line)) == summary) return true;
    return false;
}

}  // namespace tavrin::rules_cmd
