/*
 * Turns findings, held as loosely typed values, into lines of console markup: a table of many or
 * the detail of one. For the table, rows that are not objects are dropped, the rest are sorted
 * through pointers into the caller's list, and each becomes a row with its id below. The detail is
 * a heading followed by optional blocks. Building the lines is kept apart from printing them, so
 * the text can be had without a console. Text taken from a finding is escaped last, after padding
 * or cutting, just before it joins the markup.
 */
#include "tavrin/commands/findings/findings_views.hpp"

#include <algorithm>
#include <tuple>

#include "tavrin/commands/log/change_answer.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::findings_cmd {

namespace {

using log_cmd::given;
using log_cmd::text_or;
using output::escape;

// Minimum column widths, not limits: "error" gets two spaces to match the seven letters of
// "warning", and "architecture", at twelve letters, gets one. A longer category is shown whole and
// pushes its title right.
constexpr std::size_t SEVERITY_WIDTH = 7;
constexpr std::size_t CATEGORY_WIDTH = 13;
constexpr std::string_view SYNTHETIC_NOTE =
    "  [dim]synthetic drift finding (computed from primitive_change_log classification)[/dim]";

// Looks up the severity as sent, without the "info" that coloured_severity shows for a missing
// one. A text that SEVERITY_RANK does not list gives UNRANKED, so such a row can look like an info
// finding yet sort elsewhere.
int severity_rank(const Value& finding) {
    const Value* severity = finding.get("severity");
    const std::string text = str(severity != nullptr ? *severity : Value());
    for (const auto& [name, rank] : SEVERITY_RANK)
        if (name == text) return rank;
    return UNRANKED;
}

std::string_view colour_of(std::string_view severity) {
    if (severity == "error") return "red";
    if (severity == "warning") return "yellow";
    if (severity == "info") return "cyan";
    return "dim";
}

// The first of the two spellings that is given, as text; empty when neither is.
std::string either(const Value& finding, std::string_view camel, std::string_view snake) {
    if (const Value* value = given(finding, camel)) return str(*value);
    return text_or(finding, snake, "");
}

// Counts code points, not bytes: "é" takes two bytes in UTF-8 but fills one place. Width 0 leaves
// the text as it is.
std::string padded(std::string text, std::size_t width) {
    const std::size_t length = text::code_point_count(text);
    if (length < width) text.append(width - length, ' ');
    return text;
}

// A title of exactly TITLE_WIDTH code points stays whole; one more and it is cut to TITLE_KEPT
// plus three dots. Cutting by code points never splits a UTF-8 character.
std::string cut_title(std::string title) {
    if (text::code_point_count(title) <= TITLE_WIDTH) return title;
    return std::string(text::first_code_points(title, TITLE_KEPT)) + "...";
}

// "[colour]text[/colour]" with the colour of the severity shown.
std::string coloured_severity(const Value& finding, std::size_t width) {
    const std::string severity = text_or(finding, "severity", "info");
    const std::string colour(colour_of(severity));
    // Padding comes before escaping, so characters the escape adds do not count towards the width.
    return "[" + colour + "]" + escape(padded(severity, width)) + "[/" + colour + "]";
}

std::vector<const Value*> sorted_findings(const List& rows) {
    std::vector<const Value*> findings;
    for (const Value& row : rows)
        if (row.is_map()) findings.push_back(&row);
    // Severity rank decides first, then category, then creation time compared as text: of two
    // errors, the one in "architecture" precedes the one in "security" whichever is older. The
    // stable sort leaves rows with equal keys in the order they arrived.
    const auto key = [](const Value* finding) {
        return std::tuple(severity_rank(*finding), text_or(*finding, "category", ""),
                          either(*finding, "createdAt", "created_at"));
    };
    std::ranges::stable_sort(findings,
                             [&](const Value* a, const Value* b) { return key(a) < key(b); });
    return findings;
}

std::string table_row(const Value& finding) {
    const std::string slug = either(finding, "featureSlug", "feature_slug");
    return "  " + coloured_severity(finding, SEVERITY_WIDTH) + "  [bold]" +
           escape(padded(text_or(finding, "category", ""), CATEGORY_WIDTH)) + "[/bold]  " +
           escape(cut_title(text_or(finding, "title", "(untitled)"))) +
           (slug.empty() ? "" : "  [dim]" + escape(slug) + "[/dim]");
}

// The detail, suggestion and evidence blocks, each closed by an empty line.
void append_blocks(const Value& finding, std::vector<std::string>& lines) {
    if (const Value* detail = given(finding, "detail")) {
        lines.push_back(escape(str(*detail)));
        lines.emplace_back();
    }
    if (const Value* suggestion = given(finding, "suggestion")) {
        lines.push_back("  [bold]Suggestion:[/bold] " + escape(str(*suggestion)));
        lines.emplace_back();
    }
    const List* evidence = log_cmd::given_list(finding, "evidence");
    if (evidence == nullptr) return;
    lines.emplace_back("  [bold]Evidence:[/bold]");
    for (std::size_t i = 0; i < evidence->size() && i < EVIDENCE_SHOWN; ++i)
        lines.push_back("    - " + escape(str((*evidence)[i])));
    lines.emplace_back();
}

}  // namespace

// The total counts the rows that are objects: three rows, one of them a plain text, give "(2
// total)". An empty result means there is nothing to show, which render_table turns into its own
// message.
std::vector<std::string> table_lines(const List& rows, const Value& synthetic_drift_count) {
    const std::vector<const Value*> findings = sorted_findings(rows);
    if (findings.empty()) return {};
    std::string header =
        "  [bold]Findings[/bold]  [dim](" + std::to_string(findings.size()) + " total)[/dim]";
    if (synthetic_drift_count.truthy())
        header += "  [dim](" + escape(str(synthetic_drift_count)) + " synthetic drift)[/dim]";
    std::vector<std::string> lines{"", header, ""};
    for (const Value* finding : findings) {
        lines.push_back(table_row(*finding));
        if (const std::string id = text_or(*finding, "id", ""); !id.empty())
            lines.push_back("            [dim]id: " + escape(id) + "[/dim]");
    }
    lines.emplace_back();
    return lines;
}

std::vector<std::string> detail_lines(const Value& finding) {
    std::vector<std::string> lines{
        "", "  [bold]" + escape(text_or(finding, "title", "(untitled)")) + "[/bold]",
        "  " + coloured_severity(finding, 0) + "  [bold]" +
            escape(text_or(finding, "category", "")) +
            "[/bold]  [dim]source=" + escape(text_or(finding, "source", "(unknown)")) + "[/dim]"};
    if (const std::string slug = either(finding, "featureSlug", "feature_slug"); !slug.empty())
        lines.push_back("  [dim]feature_slug: " + escape(slug) + "[/dim]");
    const Value* primitive_type = given(finding, "primitiveType");
    const Value* primitive_id = given(finding, "primitiveId");
    // The type and the id are shown as a pair; with just one of them given, the line is left out.
    if (primitive_type != nullptr && primitive_id != nullptr)
        lines.push_back("  [dim]primitive: " + escape(str(*primitive_type)) + " / " +
                        escape(str(*primitive_id)) + "[/dim]");
    if (given(finding, "synthetic") != nullptr) lines.emplace_back(SYNTHETIC_NOTE);
    lines.emplace_back();
    append_blocks(finding, lines);
    return lines;
}

void render_table(const List& rows, const Value& synthetic_drift_count) {
    const std::vector<std::string> lines = table_lines(rows, synthetic_drift_count);
    if (lines.empty()) return output::success("No findings.");
    for (const std::string& line : lines) output::console().print(line);
}

void render_detail(const Value& finding) {
    for (const std::string& line : detail_lines(finding)) output::console().print(line);
}

}  // namespace tavrin::findings_cmd
