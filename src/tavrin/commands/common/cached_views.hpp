#pragma once
// What the commands that show a project's cached or hosted views share: which project the
// repository-local configuration links, the guard that tells the user when none is, the one
// check for a linked project and a usable key, and how a sectioned rules document is read: its
// sections with their rule types, the statuses that retire a rule, and the rules that need a
// person's judgment.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/core/invocation_context.hpp"
#include "tavrin/core/local_config.hpp"
#include "tavrin/protocol/api_client.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::cached_views {

// A project id as a link reads it: a non-zero integer, or text that spells one (sign and
// blanks around allowed), or a float with no fraction. Anything else, zero included, links
// nothing.
std::optional<std::int64_t> linked_project_number(const Value& project_id);
// The configuration's linked project, read so.
std::optional<std::int64_t> local_project_id(const local_config::LocalConfig& config);

// Ends the command, in the console's error line, when the configuration is one that must be left
// as it is: no project is linked until the file is mended or gone, and the usual remedies
// (`tavrin setup`, `tavrin project create`) refuse it. The line names the file and what to do.
void require_readable_config(const local_config::LocalConfig& config);

// The linked project's id; when there is none, says so on the console and gives none, or
// with `fatal` ends the command with status 1 after saying so.
std::optional<std::int64_t> require_project(const local_config::LocalConfig& config,
                                            bool fatal = false);

// How a command ends over a missing precondition: the line, and where it goes.
struct Refusal {
    std::string_view message;
    errors::FailureLine line;
};

// The endpoint of the context when it holds a key; otherwise the command ends with `no_key`.
// With `trim_url` the base URL loses its trailing slashes.
api_client::Endpoint require_endpoint(const invocation_context::SessionContext& context,
                                      const Refusal& no_key, bool trim_url = false);

struct LinkedChecks {
    Refusal no_key;
    bool key_first = false;  // which missing thing the user hears of first
    bool trim_url = false;
};

struct LinkedEndpoint {
    std::int64_t project_id;
    api_client::Endpoint endpoint;
};

// The linked project (without one the command ends as require_project's fatal form does) and
// a usable key (require_endpoint), checked in the order `checks` gives.
LinkedEndpoint require_linked_endpoint(const invocation_context::SessionContext& context,
                                       const LinkedChecks& checks);

struct RuleSection {
    std::string_view section;
    std::string_view rule_type;
};

// The sections of a rules document with the rule type each implies, in reading order: a rule
// key is taken from the first section that holds it, so a legacy section ("invariants",
// "guardrails") only adds what its current twin lacks.
inline constexpr std::array<RuleSection, 7> RULE_SECTION_ORDER{{
    {"principles", "principle"},
    {"process", "process"},
    {"adrs", "adr"},
    {"checks", "check"},
    {"invariants", "check"},
    {"constraints", "constraint"},
    {"guardrails", "constraint"},
}};

// Calls `visit(stem, text)` for each "*.md" entry directly in `directory` (dot names included),
// in byte order of the file names; the stem is the name without its last extension. Each text
// is the whole file, at most a document's size, with its line ends made "\n". An entry that is
// no regular file, cannot be read or is not valid UTF-8 is passed over. False when `directory`
// is not a directory. Reads only: the caches the commands show are never changed by a view.
using MarkdownVisitor = std::function<void(const std::string& stem, std::string text)>;
bool for_each_markdown_file(const std::filesystem::path& directory, const MarkdownVisitor& visit);

// Lower-case statuses that retire a rule from phase context and enforcement.
inline constexpr std::array<std::string_view, 3> INACTIVE_RULE_STATUSES{"deprecated", "superseded",
                                                                        "rejected"};

// Whether a rule entry's `status` (absent reads as "active"), as text and lower-cased, retires
// the rule. `entry` may be any value; only a map carries a status.
bool has_inactive_status(const Value& entry);

// One rule that a person has to judge (no check can decide it).
struct SemanticRule {
    std::string slug;   // the rule's key in its section
    std::string rtype;  // its section's rule type
    std::string label;  // description, else title, else the key; plain text, not markup
};

// The in-force principles, ADRs and checks (the legacy "invariants" too) of a rules document,
// in section order and then stored order, each rule key once per rule type. A section that is
// not a map holds none; an entry that is not a map is listed under its key.
std::vector<SemanticRule> collect_semantic_rules(const Map& rules);

// A sectioned rules document as console markup: each rule section that holds rules, in reading
// order (a section of another name lists nothing), titled with its
// count, then one line per rule (its key and its title or description). Exactly
// "No rules defined." when no section holds a rule. Every outside text is escaped.
std::string format_declarative_rules(const Map& rules);

// The full body of one rule as console markup: its title, type, status and the fields a person
// reads. `entry` may be any value; one that is not a map is read as its description.
std::string render_rule_detail(std::string_view rule_type, std::string_view key,
                               const Value& entry);

}  // namespace tavrin::cached_views
