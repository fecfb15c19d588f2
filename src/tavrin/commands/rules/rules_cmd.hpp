#pragma once
// View and manage project rules (principles, ADRs, checks, constraints): the `rules` group, the
// one conversion of a raw rule into its public record, and what the agents' hooks get from
// `rules context` — the rules that apply at a phase of their session, or an ask or deny
// decision on a shell command they are about to run.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/commands/common/context_scope.hpp"
#include "tavrin/commands/common/json_contract.hpp"
#include "tavrin/core/local_config.hpp"
#include "tavrin/utils/regex.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/value.hpp"

namespace CLI {
class App;
}  // namespace CLI

namespace tavrin::rules_cmd {

// The budget, in code points, of the header and rule entries of one injected block.
inline constexpr std::size_t PHASE_CONTEXT_MAX_CHARS = 9000;

// What opens every session-start block, rules or not.
inline constexpr std::string_view SESSION_START_CONTEXT_INTRO =
    "tavrin is the shared memory and rules for every coding agent on this team.\n"
    "Read `tavrin memory show` before you rediscover something; save what you learn\n"
    "with `tavrin memory add`. `tavrin rules show` lists what applies here.";

// ---- Rule records ----------------------------------------------------------------------------

// The public RuleItem of a raw rule in either key style (the files' snake_case, the service's
// camelCase; camelCase wins, an empty value falls through). `default_scope` and
// `default_scope_id` name the scope the caller read from. Pure; a value the record refuses
// raises json_contract::ValidationError.
json_contract::Model public_rule(const Map& raw, std::string_view default_scope,
                                 const Value& default_scope_id);

// ---- The command gate --------------------------------------------------------------------------

struct EnforcementRuleDefault {
    std::string_view slug;
    std::string_view description;
    std::string_view enforcement;
    std::string_view command_pattern;
};

// The built-in gate rules, in matching order. A cached process rule of the same slug refines
// or retires one.
extern const std::array<EnforcementRuleDefault, 2> DEFAULT_ENFORCEMENT_RULES;

// The document that answers an agent's shell command (agent already trimmed and lower-cased),
// or none when the command may run unremarked. The gate is off when the configuration's
// `harness.enforcement` is the boolean false. An entry that cannot be read (a pattern that is
// not text, a `harness` that is not a map) is passed over with one DEBUG line naming it, as is
// an invalid pattern; the other rules and the built-in checks still answer.
std::optional<Map> enforcement_payload(std::string_view command, const Map* cache,
                                       const local_config::LocalConfig& config,
                                       std::string_view agent);

// ---- The rules cache ------------------------------------------------------------------------

// How the rules cache treats bytes that are not UTF-8: the whole file refused, or (for the
// hooks, where one bad entry must not silence the rest) only the entries that hold them
// skipped, each named in one DEBUG line.
enum class UndecodableEntries { refuse_file, skip };

// The repository's cached rules document: none without a file or when its root is not a map.
// A file that cannot be read or parsed raises, and so does one that cannot be decoded unless
// its undecodable bytes all lie inside entries that `skip` drops.
std::optional<Map> read_rules_cache(
    const repository_files::RepositoryFiles& files,
    UndecodableEntries undecodable = UndecodableEntries::refuse_file);

// How a reader passes over one entry of a rules document (`document`: "rules cache" or
// "personal rules") that it cannot use: the entry alone is skipped, named with `reason` in one
// DEBUG line, and the reader goes on with the rest.
void skip_rules_entry(std::string_view document, std::string_view section, std::string_view key,
                      std::string_view reason);

// ---- rules show and rules add ---------------------------------------------------------------

using context_scope::ScopeOptions;

struct ShowOptions : ScopeOptions {
    std::optional<std::string> rule_id;
    std::optional<std::string> category;
    std::optional<std::string> status;
};

struct AddOptions : ScopeOptions {
    std::string rule_type = "check";
    std::string name;
    std::string description;
    std::optional<std::string> rationale;
    std::string status = "active";
    std::optional<std::string> command_pattern;
    std::optional<std::string> enforcement;
    std::vector<std::string> applies_at;
    bool force = false;
};

// The body of `rules show`: the cached and personal rules of the repository, or the rules of
// one explicit scope, as a listing, a category, one rule, or with `as_json` one contract line.
void show(const ShowOptions& options);

// The body of `rules add`: one rule written to a hosted scope or to the personal rules file.
void add(const AddOptions& options);

// ---- rules check -----------------------------------------------------------------------------

// Judgment rules listed one by one in the reminder that closes `rules check`.
inline constexpr std::size_t REMINDER_LIMIT = 8;

// The body of `rules check`: evaluates the cached and personal constraints against the staged
// changes and reminds the reader of the rules that need judgment. Ends the run with status 1
// when a constraint of severity "error" failed or the check cannot run at all.
void check();

// Whether `printed`, what `rules check` printed on standard output, reports a constraint of
// severity "error" that failed: its status 1 then says what the check found, not that it could
// not check.
bool reports_broken_constraint(std::string_view printed);

// ---- rules context ---------------------------------------------------------------------------

struct ContextOptions {
    std::optional<std::string> phase;  // none or empty: the command gate only
    std::string event = "SessionStart";
    std::string agent = "claude-code";
    bool user_level = false;  // a user-level row: stands down beside the repository's own
};

// The body of `rules context`: prints at most one JSON document line on standard output and
// nothing else, whatever goes wrong; interrupts pass through.
void context(const ContextOptions& options);

namespace detail {

// Public rule records regrouped by section and keyed by slug (else id), for the human views.
Map rules_sections(const List& items);
// A sectioned document back to public records, section by section in the fixed reading order.
// An entry whose record refuses one of its values is skipped (`skip_rules_entry`) and removed
// from `data`, so that no view of the document shows it.
List flatten_rule_sections(Map& data, std::string_view default_scope,
                           const Value& default_scope_id);

// The unqualified listing's merged document (none when nothing is listed; any message is
// printed already unless `quiet`) and the repository-local configuration.
struct AutoRules {
    std::optional<Map> document;
    local_config::LocalConfig config;
};
AutoRules legacy_auto_rules(bool quiet);

// The in-force rules of a cache as flattened records {name, rule_type, description,
// applies_at}, in section order, each (rule type, key) once.
List flatten_cached_rules(const Map& data);
// The text block of the given flattened rules, within PHASE_CONTEXT_MAX_CHARS.
std::string render_phase_context(const List& rules_for_phase, bool session_start = false);

// The gate's rules by slug, in matching order: the built-in ones refined or retired by the
// cache's process rules, then the cached enforcement rules.
Map effective_enforcement_rules(const Map* cache);
// The first rule whose pattern is found in `command`, with its slug; every search is charged to
// `budget`, and once it is spent the rules not yet searched count as no match.
std::optional<std::pair<std::string, Map>> matched_enforcement_rule(std::string_view command,
                                                                    const Map& enforcement_rules,
                                                                    regex::WorkBudget& budget);
// The decision document ("ask" or "deny") for the agent; an ask becomes advisory context for
// agents whose hook cannot ask the user.
Map render_enforcement_decision(std::string_view decision, std::string_view reason,
                                std::string_view agent);

}  // namespace detail
// Adds the `rules` group to the command-line root.
void register_group(CLI::App& root);

}  // namespace tavrin::rules_cmd
