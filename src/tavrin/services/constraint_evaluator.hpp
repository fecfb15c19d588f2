#pragma once
// The constraint evaluator: decides, without git and without the network, whether the project's
// deterministic constraint rules hold for a staged diff, its changed files and the working tree.
// A constraint it cannot check (no usable configuration, no or an unknown check kind, a value of
// the wrong kind, a search that runs out of its match budget) is reported as unevaluated, never
// as passed and never dropped, so a shrinking result list can never read as "all passed".

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::constraint_evaluator {

// Patterns longer than this (in code points) are never searched by diff_must_not_contain.
inline constexpr std::size_t MAX_PATTERN_LEN = 1000;
// The line limit of max_file_lines when its configuration names none.
inline constexpr std::int64_t DEFAULT_MAX_LINES = 500;
// The largest changed file max_file_lines measures: a larger one is generated output or data,
// no text a line limit is meant for, and is not measured, as a binary file is not.
inline constexpr std::size_t MEASURED_FILE_MAX_BYTES = 64 * bounded_file::MIB;

// What one check kind concludes about one constraint.
struct CheckOutcome {
    bool passed = false;
    bool unevaluated = false;
    std::string message;
};

// One evaluated constraint.
struct ConstraintResult {
    std::string slug;
    bool passed = false;
    bool unevaluated = false;
    std::string severity;
    std::string message;
};

// One result per rule of type "constraint" (or the legacy "guardrail") whose status is
// "active" or "accepted", in the order of `rules`. `diff_text` is the staged unified diff,
// `changed_files` the staged repository paths and `codebase_path` the repository root.
std::vector<ConstraintResult> evaluate_guardrails(const List& rules, std::string_view diff_text,
                                                  const std::vector<std::string>& changed_files,
                                                  const std::filesystem::path& codebase_path);

namespace detail {

// The rule's configuration: its decoded checkCondition (else invariantCondition) when that is
// JSON text of an object or a mapping, else its defaultConfig; none when nothing usable.
std::optional<Map> parse_config(const Map& rule);

// The added lines of a diff without their "+", joined by LF. Lines end at LF, CR LF and a lone
// CR only, so text after any other separator stays in its line and is searched.
std::string added_lines(std::string_view diff_text);
// The same, restricted to the changed files that match one of `file_patterns`.
std::string added_lines_for_files(std::string_view diff_text,
                                  const std::vector<std::string>& changed_files,
                                  const std::vector<std::string>& file_patterns);

// The line count of the repository's `file` read as strict UTF-8 (LF, CR LF and a lone CR each
// end a line); none for anything that is not a readable regular file of valid UTF-8 of at most
// MEASURED_FILE_MAX_BYTES reached without a link (a link is left alone, never read).
std::optional<std::size_t> count_file_lines(const repository_files::RepositoryFiles& files,
                                            const std::filesystem::path& file);

}  // namespace detail
}  // namespace tavrin::constraint_evaluator
