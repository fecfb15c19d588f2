#pragma once
// The change log's timeline for a person at a terminal: a header naming the project or system,
// the window and the applied filters; the commit groups, each a run of consecutive change rows
// of one commit (and, in system mode, one project) on one date, with a count line and, as the
// scope flags ask, change lines, a findings block and an attestation block; then the count
// footer and, in compact mode, a hint. Every text from the answer is escaped before it goes
// into markup.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tavrin/commands/log/change_lines.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::log_cmd {

// Primitive types left out of the stream in compact mode.
inline constexpr std::array<std::string_view, 1> HIDDEN_IN_COMPACT = {"rule"};

// Plural labels of the primitive types whose plural is not the type with "s" appended.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 8> PLURALS = {{
    {"capability", "capabilities"},
    {"surface_entry", "surface entries"},
    {"tech_stack_entry", "tech stack entries"},
    {"data_entity", "data entities"},
    {"data_flow", "data flows"},
    {"external_service", "external services"},
    {"element", "elements"},
    {"connection", "connections"},
}};

struct ScopeFlags {
    bool show_findings = false;
    bool show_changes = false;
    bool show_attestations = false;

    // Compact mode: none of the three is set.
    bool compact() const { return !show_findings && !show_changes && !show_attestations; }
};

// Writes the whole timeline of `response` on the shared console. `id` is the project's id, or
// in system mode (a `project_map` given, even an empty one) the system's; `project_name` is
// shown beside a project id when non-empty.
void render(const Value& response, std::int64_t id, const std::optional<std::string>& project_name,
            const ScopeFlags& flags, const ProjectMap* project_map = nullptr);

// The header block: an empty line, the PROJECT or SYSTEM line (in system mode followed by the
// projects' surface lines), the WINDOW and FILTERS lines when there is something to show, an
// empty line.
void print_header(const Value& response, std::int64_t id,
                  const std::optional<std::string>& project_name,
                  const ProjectMap* project_map = nullptr);

// An empty line, then how many of the change rows were shown, or that more exist.
void print_footer(const List& changes, bool truncated);

// The answer's applied filters as "type=a,b · element=x ...", empty when none is active.
std::string format_filters(const Value& response);

// The label of `count` items of the primitive type `ptype` ("1 data flow", "3 rules").
std::string plural(std::string_view ptype, std::int64_t count);

}  // namespace tavrin::log_cmd
