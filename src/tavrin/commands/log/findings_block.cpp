/*
 * Renders the findings and attestation of an analysis run as markup lines, and decides whether a
 * run's findings are severe enough to fail the command. For rendering, findings are grouped by
 * category, sorted by severity within each group and turned into one or two lines each; the print
 * functions only send such lines to the console. The gate works on the same answer but needs no
 * rendering: it looks at the summary counts first and then at the listed findings. Sorting and
 * gate share severity_rank, where a lower number is more severe.
 */
#include "tavrin/commands/log/findings_block.hpp"

#include <algorithm>
#include <map>

#include "tavrin/commands/log/change_answer.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/utils/saturating.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::log_cmd {

namespace {

using output::escape;

// Severities outside SEVERITY_ORDER sort after "info".
constexpr int UNRANKED = 99;

struct SeverityLook {
    std::string_view colour;
    std::string_view glyph;
};

// Expects a lower-cased severity. An unknown one shares the dot of "info" and differs from it by
// colour alone.
SeverityLook look_of(std::string_view severity) {
    if (severity == "error") return {"red", "✗"};
    if (severity == "warning") return {"yellow", "!"};
    if (severity == "info") return {"blue", "·"};
    return {"white", "·"};
}

// The ordering rank of a finding: its severity as sent, "info" when not given.
int sort_rank(const Value& finding) {
    const Value* severity = given(finding, "severity");
    // The dereference relies on "info" being an entry of SEVERITY_ORDER; removing it there would
    // break this line.
    if (severity == nullptr) return *severity_rank("info");
    return severity->is_string() ? severity_rank(severity->as_string()).value_or(UNRANKED)
                                 : UNRANKED;
}

std::optional<std::string> location_of(const Value& finding) {
    const Value* evidence = given(finding, "evidence");
    if (evidence == nullptr || !evidence->is_map()) return std::nullopt;
    const Value* file = given(*evidence, "file");
    if (file == nullptr) file = given(*evidence, "path");
    if (file == nullptr) return std::nullopt;
    const Value* line = given(*evidence, "line");
    return line != nullptr ? str(*file) + ":" + str(*line) : str(*file);
}

// The findings of a run grouped by category, in the sections' order.
std::vector<std::pair<std::string, std::vector<const Value*>>> sections_of(const List& findings) {
    // Holds pointers into the run's list, so the answer must stay alive and unchanged while the
    // sections are in use.
    std::map<std::string, std::vector<const Value*>> by_category;
    for (const Value& finding : findings) {
        if (finding.is_map())
            by_category[text_or(finding, "category", "unknown")].push_back(&finding);
    }
    std::vector<std::pair<std::string, std::vector<const Value*>>> sections;
    for (const std::string_view category : FINDING_CATEGORIES) {
        const auto found = by_category.find(std::string(category));
        if (found == by_category.end()) continue;
        sections.emplace_back(std::move(*found));
        // Taking out each known category leaves only the others for the loop below, so none is
        // listed twice. The map's key order then puts those in text order.
        by_category.erase(found);
    }
    for (auto& rest : by_category) sections.emplace_back(std::move(rest));
    return sections;
}

void print_lines(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) output::console().print(line);
}

// Whether a run's summary counts reach `limit`: keys as written, zero counts skipped.
bool summary_blocks(const Value& run, int limit) {
    const Map* summary = given_map(run, "findings_summary");
    if (summary == nullptr) return false;
    for (const auto& [category, counts] : *summary) {
        if (!counts.is_map()) continue;
        for (const auto& [severity, count] : counts.as_map()) {
            // A category may list a severity with a count of 0, which must not fail the gate.
            if (count_of(count) == 0) continue;
            const auto rank = severity_rank(severity);
            // Ranks grow as severity falls: with a limit of 1 for "warning", "error" at 0 and
            // "warning" at 1 both block, and "info" at 2 does not.
            if (rank && *rank <= limit) return true;
        }
    }
    return false;
}

bool listed_finding_blocks(const Value& run, int limit) {
    const List* findings = given_list(run, "findings");
    if (findings == nullptr) return false;
    for (const Value& finding : *findings) {
        if (!finding.is_map()) continue;
        // A finding without a severity becomes an empty text, which has no rank and so never
        // blocks.
        const auto rank = severity_rank(text::lower(text_or(finding, "severity", "")));
        if (rank && *rank <= limit) return true;
    }
    return false;
}

}  // namespace

std::optional<int> severity_rank(std::string_view severity) {
    const auto found = std::ranges::find(SEVERITY_ORDER, severity);
    if (found == SEVERITY_ORDER.end()) return std::nullopt;
    return static_cast<int>(found - SEVERITY_ORDER.begin());
}

// Adds up the counts over all categories: 2 errors in one and 1 in another, with 4 warnings, show
// as "3E 4W". Other severities are left out of the cell.
std::string format_findings_counter(const Value* run) {
    if (run == nullptr || !run->is_map()) return std::string(MISSING);
    std::int64_t errors = 0;
    std::int64_t warnings = 0;
    if (const Map* summary = given_map(*run, "findings_summary")) {
        for (const auto& [category, counts] : *summary) {
            if (!counts.is_map()) continue;
            // The counts come from the answer, so a saturating sum stops at the limit where a
            // plain one could overflow.
            errors = saturating::add(errors, count_of(counts["error"]));
            warnings = saturating::add(warnings, count_of(counts["warning"]));
        }
    }
    std::vector<std::string> parts;
    if (errors != 0) parts.push_back("[red]" + std::to_string(errors) + "E[/red]");
    if (warnings != 0) parts.push_back("[yellow]" + std::to_string(warnings) + "W[/yellow]");
    if (parts.empty()) return std::string(MISSING);
    return parts.size() == 1 ? parts[0] : parts[0] + " " + parts[1];
}

std::vector<std::string> findings_block_lines(const Value& run) {
    std::vector<std::string> lines;
    const List* findings = given_list(run, "findings");
    if (findings == nullptr) return lines;
    for (auto& [category, members] : sections_of(*findings)) {
        // Stable, so findings of equal rank keep the order in which the service sent them.
        std::ranges::stable_sort(members, {}, [](const Value* f) { return sort_rank(*f); });
        lines.push_back("    [bold]" + escape(category) + "[/bold]");
        for (const Value* finding : members)
            std::ranges::move(finding_lines(*finding), std::back_inserter(lines));
    }
    if (given(run, "findings_truncated") != nullptr)
        lines.push_back(
            "    [dim](finding list truncated by server — re-query with tighter "
            "filters to see more)[/dim]");
    return lines;
}

std::vector<std::string> finding_lines(const Value& finding) {
    const SeverityLook look = look_of(text::lower(text_or(finding, "severity", "info")));
    const std::string colour(look.colour);
    std::string title = text_or(finding, "title", "");
    // Covers both a title that is not given and one sent as an empty text.
    if (title.empty()) title = text_or(finding, "rule_name", "(untitled finding)");
    std::string line =
        "      [" + colour + "]" + std::string(look.glyph) + "[/" + colour + "] " + escape(title);
    if (const auto location = location_of(finding))
        line += "  [dim]" + escape(*location) + "[/dim]";
    std::vector<std::string> lines{std::move(line)};
    if (const Value* suggestion = given(finding, "suggestion"))
        lines.push_back("        [dim]→ " + escape(str(*suggestion)) + "[/dim]");
    return lines;
}

std::optional<std::string> attestation_line(const Value& run) {
    const Value* attestation = given(run, "attestation");
    if (attestation == nullptr || !attestation->is_map()) return std::nullopt;
    // A field that is not given shows as the missing mark, so the line keeps its shape with a
    // partial attestation.
    const auto field = [&](std::string_view key) {
        return escape(text_or(*attestation, key, MISSING));
    };
    return "    [dim]attestation:[/dim] [cyan]" + field("git_author_email") + "[/cyan] · " +
           field("agent") + " (" + field("agent_provider") + "/" + field("agent_model") + ")";
}

void print_findings_block(const Value& run) { print_lines(findings_block_lines(run)); }

void print_attestation_block(const Value& run) {
    if (const auto line = attestation_line(run)) output::console().print(*line);
}

bool has_blocking_finding(const Value& response, std::string_view threshold) {
    // An unknown threshold becomes "error" with rank 0, the narrowest gate.
    const int limit = severity_rank(threshold).value_or(*severity_rank("error"));
    for (const Value& run : runs(response)) {
        if (!run.is_map()) continue;
        // Either source is enough, so a run that carries only counts, or only a list, can still
        // block.
        if (summary_blocks(run, limit) || listed_finding_blocks(run, limit)) return true;
    }
    return false;
}

}  // namespace tavrin::log_cmd
