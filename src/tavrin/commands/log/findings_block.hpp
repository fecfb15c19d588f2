#pragma once
// The change log's view of a commit's analysis run: the compact findings counter, the findings
// block (one section per category, most severe first), the attestation line, and the severity
// gate behind a failing CI run. Every text from the answer is escaped before it goes into
// markup; a run, finding, summary value, evidence or attestation of another shape than a
// mapping counts as not given, so neither rendering nor the gate fails on it.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/utils/value.hpp"

namespace tavrin::log_cmd {

// The order of the findings block's sections; other categories follow in text order.
inline constexpr std::array<std::string_view, 6> FINDING_CATEGORIES = {
    "rules", "security", "architecture", "capabilities", "impact", "quality"};
// Most severe first: a severity's rank is its position here.
inline constexpr std::array<std::string_view, 3> SEVERITY_ORDER = {"error", "warning", "info"};

// The rank of `severity` exactly as written (no case folding); none outside SEVERITY_ORDER.
std::optional<int> severity_rank(std::string_view severity);

// The counter cell of a commit's summary line: "[red]<n>E[/red]" and "[yellow]<n>W[/yellow]",
// each only when not 0; "—" for no run, an empty one, or no error or warning counts.
std::string format_findings_counter(const Value* run);

// The markup lines of a run's findings block / of one finding (the finding line, then its
// suggestion) / of a run's attestation, and their printing on the shared console.
std::vector<std::string> findings_block_lines(const Value& run);
std::vector<std::string> finding_lines(const Value& finding);
std::optional<std::string> attestation_line(const Value& run);
void print_findings_block(const Value& run);
void print_attestation_block(const Value& run);

// True when a run of `response` reports (in its summary counts) or lists a finding at least as
// severe as `threshold`; a threshold outside SEVERITY_ORDER counts as "error". Summary keys are
// matched as written, finding severities lower-cased. Stops at the first hit.
bool has_blocking_finding(const Value& response, std::string_view threshold);

}  // namespace tavrin::log_cmd
