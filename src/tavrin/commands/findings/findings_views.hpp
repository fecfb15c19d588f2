#pragma once
// The two views of the hosted service's check findings: the table of `findings list`, sorted
// by severity, category and creation time, and the detail of `findings show`. A finding is
// read as the service sent it (camelCase keys, the snake_case form as fallback for the slug and
// the creation time); a missing, null, false, zero or empty member is not given. Every value
// from a finding is escaped before it goes into markup; items that are not objects are skipped.

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/utils/value.hpp"

namespace tavrin::findings_cmd {

// The sort rank of a severity as sent; every other value (an absent one too) ranks UNRANKED.
inline constexpr std::array<std::pair<std::string_view, int>, 3> SEVERITY_RANK = {{
    {"error", 0},
    {"warning", 1},
    {"info", 2},
}};
inline constexpr int UNRANKED = 99;

// Titles longer than this are cut in the table to TITLE_KEPT code points and "...".
inline constexpr std::size_t TITLE_WIDTH = 90;
inline constexpr std::size_t TITLE_KEPT = 87;
// The detail view shows the first this many evidence items.
inline constexpr std::size_t EVIDENCE_SHOWN = 10;

// The table's lines (markup) for `rows` and the drift count the service reported; none when no
// row is an object.
std::vector<std::string> table_lines(const List& rows, const Value& synthetic_drift_count);
// The detail view's lines (markup) of one finding.
std::vector<std::string> detail_lines(const Value& finding);

// The same views printed on the shared console; an empty table is the one success line
// "No findings.".
void render_table(const List& rows, const Value& synthetic_drift_count);
void render_detail(const Value& finding);

}  // namespace tavrin::findings_cmd
