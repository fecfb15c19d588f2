/*
 * Turns one change row of the log's answer into console markup: a commit header made of cells, or
 * a change line made of glyph, type, label and description. The printing functions build the text
 * through their markup counterparts and pass it to the shared console. The label path first
 * gathers the values that may hold JSON, then takes the first one that yields a name, and only
 * then falls back to the plain name or identifier. Texts are cut or padded before they are
 * escaped, so widths count what the reader sees.
 */
#include "tavrin/commands/log/change_lines.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "tavrin/commands/log/change_answer.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/regex.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/time.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::log_cmd {

namespace {

using output::escape;

// A static rather than a temporary, because json_candidates returns pointers to its arguments and
// extract_label still reads them afterwards.
const Value& empty_text() {
    static const Value empty{""};
    return empty;
}

// Each pattern is searched once in a short text: interpreted is cheaper than compiled.
regex::Regex compiled(std::string_view pattern) {
    return regex::Regex::compile(pattern, {.jit = false}).value();
}

// Compiled on the first cut-short text and kept for later rows, so a log without such rows never
// compiles it.
const regex::Regex& json_name_re() {
    static const regex::Regex re = compiled(JSON_NAME_PATTERN);
    return re;
}

const regex::Regex& json_desc_re() {
    static const regex::Regex re = compiled(JSON_DESC_PATTERN);
    return re;
}

// The first capture of `re` in `text`; none when it does not match or the search gives up.
std::optional<std::string> first_capture(const regex::Regex& re, std::string_view text) {
    const auto found = re.search(text);
    // The outer test covers a search that failed, the inner one a search that ran without a match.
    if (!found || !*found) return std::nullopt;
    return std::string((*found)->group(1).value_or(""));
}

std::string compact_json(const Value& value) {
    return json::dump(value, {.layout = json::Layout::compact, .ensure_ascii = false});
}

// The text a candidate is measured by: a mapping as its compact JSON, a text as itself.
std::string candidate_text(const Value& candidate) {
    // Needs a mapping or a text; json_candidates checks this before it calls.
    return candidate.is_map() ? compact_json(candidate) : candidate.as_string();
}

// Looks at the very first character only, so JSON text with leading white space counts as a plain
// text.
bool starts_json(const Value& value) {
    return value.is_string() && value.as_string().starts_with('{');
}

// The label of a parsed object: its `name`, else its element id, else `whole`.
std::pair<Value, Value> label_of_object(const Value& object, const Value& whole) {
    const Value* label = given(object, "name");
    if (label == nullptr) label = given(object, ELEMENT_ID_KEY);
    const Value* description = given(object, "description");
    return {label != nullptr ? *label : whole, description != nullptr ? *description : Value("")};
}

// None tells extract_label to try its next candidate. That happens only for a text that does not
// parse and has no complete name; a mapping or a parsed text gets a label even without a name, at
// worst its own whole text.
std::optional<std::pair<Value, Value>> label_from(const Value& candidate) {
    if (candidate.is_map()) return label_of_object(candidate, Value(compact_json(candidate)));
    const std::string& text = candidate.as_string();
    if (const auto parsed = json::try_parse(text)) return label_of_object(*parsed, candidate);
    // Historical rows hold JSON text cut short: a complete name still makes a label.
    auto name = first_capture(json_name_re(), text);
    if (!name) return std::nullopt;
    return std::pair<Value, Value>{Value(std::move(*name)),
                                   Value(first_capture(json_desc_re(), text).value_or(""))};
}

// Two known sources get a longer wording and others are shown as sent, so a new source needs no
// change here.
std::string source_tag(const Value& change) {
    const Value* source = given(change, "source");
    if (source == nullptr) return std::string(MISSING);
    const std::string text = str(*source);
    if (text == "attestation") return "agent commit attestation";
    if (text == "pr") return "pr review";
    return text;
}

// The row's own attestation wins over the run's. The empty static mapping lets the caller look up
// fields without a null check and keeps the returned reference valid.
const Value& header_attestation(const Value& change, const Value* run) {
    static const Value none{Map{}};
    if (const Value* own = given(change, "attestation"); own != nullptr && own->is_map())
        return *own;
    if (run != nullptr) {
        if (const Value* of_run = given(*run, "attestation"); of_run != nullptr && of_run->is_map())
            return *of_run;
    }
    return none;
}

// The project name cell in system mode; none for a project the map does not hold.
std::optional<std::string> project_cell(const Value& change, const ProjectMap* project_map) {
    if (project_map == nullptr) return std::nullopt;
    const Value* id = change.get("project_id");
    if (id == nullptr || !id->is_int()) return std::nullopt;
    const auto found = project_map->find(id->as_int());
    // An empty name drops the cell too, so the header shows no blank gap.
    if (found == project_map->end() || found->second.empty()) return std::nullopt;
    return "[bold]" + escape(found->second) + "[/bold]";
}

ChangeGlyph glyph_of(const Value& change) {
    // Lower-casing first lets "Created" find the "created" entry and get the green "+".
    const std::string key = text::lower(text_or(change, "change_type", ""));
    for (const auto& [type, glyph] : CHANGE_GLYPHS)
        if (type == key) return glyph;
    return UNKNOWN_CHANGE_GLYPH;
}

// Counts code points, not bytes, so accented names line up. With width 45, a label of 40 gets 5
// spaces, and one of 50 is left whole rather than cut.
std::string padded(std::string text, std::size_t width) {
    const std::size_t length = text::code_point_count(text);
    if (length < width) text.append(width - length, ' ');
    return text;
}

}  // namespace

std::string fmt_date(const Value& iso) {
    if (!iso.truthy() || !iso.is_string()) return std::string(MISSING);
    const std::string& text = iso.as_string();
    if (const auto parsed = time::parse_iso(text::rstrip(text, "Z"))) {
        const Date& date = parsed->date;
        char formatted[16];
        // The zero padding keeps the column ten characters wide: year 987, month 3, day 5 gives
        // "0987-03-05".
        std::snprintf(formatted, sizeof formatted, "%04d-%02d-%02d", date.year, date.month,
                      date.day);
        return formatted;
    }
    return std::string(text::first_code_points(text, 10));
}

// The result points at the two arguments and must not outlive them.
std::vector<const Value*> json_candidates(const Value& raw_id, const Value& name) {
    std::vector<std::pair<std::size_t, const Value*>> measured;
    for (const Value* value : {&raw_id, &name}) {
        if (value->is_map() || starts_json(*value))
            measured.emplace_back(text::code_point_count(candidate_text(*value)), value);
    }
    // The longer text holds more of the object, so it is tried first: with an identifier of 30
    // characters and a name of 80, the name leads. The stable sort keeps the identifier ahead on a
    // tie.
    std::ranges::stable_sort(measured, std::greater{},
                             &std::pair<std::size_t, const Value*>::first);
    std::vector<const Value*> candidates;
    for (const auto& entry : measured) candidates.push_back(entry.second);
    return candidates;
}

std::pair<Value, Value> extract_label(const Value& change) {
    const Value* raw_id = given(change, ELEMENT_ID_KEY);
    const Value* name = given(change, "primitive_name");
    for (const Value* candidate :
         json_candidates(raw_id ? *raw_id : empty_text(), name ? *name : empty_text())) {
        if (auto label = label_from(*candidate)) return std::move(*label);
    }
    // A name that is still JSON text here gave no label above, and "unknown" says nothing, so both
    // give way to the identifier.
    if (name != nullptr && name->is_string() && !name->as_string().starts_with('{') &&
        name->as_string() != "unknown")
        return {*name, Value("")};
    return {raw_id != nullptr ? *raw_id : Value("<unknown>"), Value("")};
}

std::string commit_header_markup(const Value& change, const HeaderOptions& options) {
    std::vector<std::string> cells;
    cells.push_back(escape(fmt_date(change["created_at"])));
    // Cut before escaping: the other order could split an escape sequence or count its extra
    // characters towards the seven.
    cells.push_back(escape(
        text::first_code_points(text_or(change, "commit_sha", MISSING), SHORT_COMMIT_WIDTH)));
    if (auto project = project_cell(change, options.project_map)) cells.push_back(*project);
    cells.push_back(escape(source_tag(change)));
    if (options.include_attestation_in_header) {
        const Value& attestation = header_attestation(change, options.run);
        if (const Value* email = given(attestation, "git_author_email"))
            cells.push_back("[cyan]" + escape(str(*email)) + "[/cyan]");
        if (const Value* agent = given(attestation, "agent"))
            cells.push_back("[dim](" + escape(str(*agent)) + ")[/dim]");
    }
    std::string line;
    for (const std::string& cell : cells) line += (line.empty() ? "" : "  ") + cell;
    return line;
}

std::string change_line_markup(const Value& change) {
    const ChangeGlyph glyph = glyph_of(change);
    const auto [label, description] = extract_label(change);
    const std::string colour(glyph.colour);
    std::string line = "  [" + colour + "]" + std::string(glyph.glyph) + "[/" + colour + "] ";
    // The opening bracket is escaped by hand because it is meant to be printed, not read as a
    // style tag.
    if (const Value* type = given(change, "primitive_type"))
        line += "[dim]\\[" + escape(str(*type)) + "][/dim] ";
    // Padded before escaping, since the characters that escaping adds are not displayed and would
    // shift the columns after the label.
    line += escape(padded(str(label), LABEL_WIDTH));
    line += " [dim]" + escape(text_or(change, "change_type", "")) + "[/dim]";
    if (description.truthy()) line += "  [dim]" + escape(str(description)) + "[/dim]";
    return line;
}

void print_commit_header(const Value& change, const HeaderOptions& options) {
    output::console().print(commit_header_markup(change, options));
}

void print_change_line(const Value& change) { output::console().print(change_line_markup(change)); }

}  // namespace tavrin::log_cmd
