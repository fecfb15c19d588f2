#pragma once
// The change log's commit header and change lines, the label a change line shows for a
// primitive whose identifier may arrive as a plain identifier, as an object, as the JSON text
// of one or as such text cut short, and the date text the timeline shares. Every text from the
// answer is escaped before it goes into markup, so brackets in a name never restyle a line.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tavrin/commands/log/change_answer.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::log_cmd {

struct ChangeGlyph {
    std::string_view glyph;
    std::string_view colour;
};

// Keyed by the change type lower-cased; any other type gets UNKNOWN_CHANGE_GLYPH.
inline constexpr std::array<std::pair<std::string_view, ChangeGlyph>, 9> CHANGE_GLYPHS = {{
    {"created", {"+", "green"}},
    {"added", {"+", "green"}},
    {"modified", {"~", "yellow"}},
    {"updated", {"~", "yellow"}},
    {"deleted", {"-", "red"}},
    {"removed", {"-", "red"}},
    {"attested", {"·", "blue"}},
    {"implemented", {"✓", "green"}},
    {"deprecated", {"⊘", "red"}},
}};
inline constexpr ChangeGlyph UNKNOWN_CHANGE_GLYPH = {"*", "white"};

// The name and description in JSON text that may be cut short: the quoted key, a colon, and
// the run up to the next double quote, escaped or not.
inline constexpr std::string_view JSON_NAME_PATTERN = R"re("name"\s*:\s*"([^"]*)")re";
inline constexpr std::string_view JSON_DESC_PATTERN = R"re("description"\s*:\s*"([^"]*)")re";

inline constexpr std::size_t SHORT_COMMIT_WIDTH = 7;
inline constexpr std::size_t LABEL_WIDTH = 45;

// Project id to project name, in system mode.
using ProjectMap = std::unordered_map<std::int64_t, std::string>;

struct HeaderOptions {
    // The run of the header's commit: its attestation stands in for a change row without one.
    const Value* run = nullptr;
    // Off when an attestation block follows the header.
    bool include_attestation_in_header = true;
    // Given in system mode (even when empty): a project name cell is shown.
    const ProjectMap* project_map = nullptr;
};

// "YYYY-MM-DD" of the date written in a timestamp (trailing "Z"s dropped, no zone
// conversion); the first ten characters of a text that is no timestamp; "—" when not given.
std::string fmt_date(const Value& iso);

// The values among the primitive identifier and name that may hold JSON (a mapping, or a text
// starting with "{"), longest text form first, the identifier first on equal length.
std::vector<const Value*> json_candidates(const Value& raw_id, const Value& name);

// The label and description a change row shows. A value that is not text (a number as the
// JSON name) is passed on as it is; the description is an empty text when there is none.
std::pair<Value, Value> extract_label(const Value& change);

// The markup lines, and their printing on the shared console.
std::string commit_header_markup(const Value& change, const HeaderOptions& options = {});
std::string change_line_markup(const Value& change);
void print_commit_header(const Value& change, const HeaderOptions& options = {});
void print_change_line(const Value& change);

}  // namespace tavrin::log_cmd
