/*
 * Turns the loosely typed record of one agent session into terminal text. A record that is not
 * available ends in a single notice; otherwise the sections are printed one after another, and a
 * section without data mostly prints nothing. Small readers sit between the record and the drawing
 * code and map a missing or wrongly typed member to a fallback text, zero or an empty collection,
 * so the section code can index without checking types. Text from the record is escaped just
 * before it joins the console's markup, after any cutting or padding. The table builders return no
 * table when there are no rows, which leaves the caller to decide what to show instead.
 */
#include "tavrin/commands/session/session_view.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <utility>
#include <vector>

#include "tavrin/agents/session_facts.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/utils/saturating.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::session_view {
namespace {

using output::escape;

// Reason code of an unavailable view -> the hint the notice shows.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> UNAVAILABLE_HINTS{{
    {"no-agent", "No coding agent detected — run this from inside an agent session."},
    {"unsupported", "session transcripts are not parsed for this agent"},
    {"store-missing", "no session store for this workspace"},
    {"session-missing", "no session found for this workspace"},
    {"parse-error", "the session transcript could not be parsed"},
}};

// The width of a milestone's kind field, in code points.
constexpr std::size_t KIND_WIDTH = 14;
// The code points of a shipped commit's id that are shown.
constexpr std::size_t COMMIT_ID_WIDTH = 7;
// A stored time stamp "YYYY-MM-DDTHH:MM:SSZ" shows as "MM-DD HH:MM" once it is this long.
constexpr std::size_t FULL_TIMESTAMP = 16;

// Made per call: a view may be drawn before this file's globals are initialised (from another
// file's static initialisation), and globals with a string inside are initialised at start-up.
output::ColumnOptions bold() { return {.style = "bold"}; }
output::ColumnOptions right() { return {.justify = output::Justify::right}; }

// ---- Values of the record ------------------------------------------------------------------

// A member's text form, or `fallback` when it is missing, null or the empty text.
std::string text_or(const Value& value, std::string_view fallback) {
    // False and the number 0 are real values here and come out in their text form; they do not
    // trigger the fallback.
    if (value.is_null() || (value.is_string() && value.as_string().empty()))
        return std::string(fallback);
    return str(value);
}

// A count or token figure: integers as they are, finite floats truncated; anything that is not
// a number counts 0.
std::int64_t figure(const Value& value) {
    if (value.is_int()) return value.as_int();
    // An integer too large for 64 bits is known by its digit text, so its sign alone picks the
    // limit it is held at.
    if (value.is_big_int())
        return value.as_big_int().digits.starts_with('-')
                   ? std::numeric_limits<std::int64_t>::min()
                   : std::numeric_limits<std::int64_t>::max();
    // NaN and the infinities are caught here, because converting them to an integer is undefined.
    if (!value.is_float() || !std::isfinite(value.as_float())) return 0;
    const double number = std::trunc(value.as_float());
    // The bounds are tested on the double, since casting a value outside the 64-bit range is
    // undefined. The largest int64 has no exact double, so the upper test uses 2^63 itself and
    // includes it; -2^63 does fit, so the lower test is strict.
    if (number >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
    if (number < -0x1p63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(number);
}

// The result refers either to the list inside the value or to a shared empty one, so it must not
// outlive the value. The empty list is local to the function and built on first use, which keeps
// it usable during static initialisation.
const List& list_or_empty(const Value& value) {
    static const List empty;
    return value.is_list() ? value.as_list() : empty;
}

// Works like list_or_empty, with the same lifetime rule for the returned reference. Indexing the
// empty map gives null values, which the other readers turn into their fallbacks.
const Map& map_or_empty(const Value& value) {
    static const Map empty;
    return value.is_map() ? value.as_map() : empty;
}

// How many items a collection holds; anything else holds none.
std::size_t size_of(const Value& value) {
    if (value.is_list()) return value.as_list().size();
    if (value.is_map()) return value.as_map().size();
    return 0;
}

// `number` with a comma between each group of three digits: 12,345.
std::string grouped(std::int64_t number) {
    // Working on the digit text avoids negating the number, which would overflow for the smallest
    // int64.
    const std::string digits = std::to_string(number);
    const std::size_t sign = number < 0 ? 1 : 0;
    std::string out = digits.substr(0, sign);
    for (std::size_t index = sign; index < digits.size(); ++index) {
        // A comma goes in where the digits still to come are a multiple of three, but not before
        // the first digit. For -1234567 the text has 8 characters and the sign takes index 0, so
        // commas land before index 2 (6 left) and index 5 (3 left): -1,234,567.
        if (index > sign && (digits.size() - index) % 3 == 0) out += ',';
        out += digits[index];
    }
    return out;
}

// Only a count of exactly 1 drops the "s", so zero reads "0 files". Nouns with an irregular plural
// do not fit.
std::string plural(std::size_t count, std::string_view noun) {
    return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

// `text` filled with spaces on the right to `width` code points; a longer text stays whole.
std::string left_aligned(std::string text, std::size_t width) {
    const std::size_t length = text::code_point_count(text);
    if (length < width) text.append(width - length, ' ');
    return text;
}

// Code points [from, from + count) of `text`.
std::string_view code_points(std::string_view text, std::size_t from, std::size_t count) {
    // Code points vary in byte length, so the start is found by measuring the bytes of the first
    // `from` code points. A text that is too short gives a shorter or empty result.
    const std::size_t skipped = text::first_code_points(text, from).size();
    return text::first_code_points(text.substr(skipped), count);
}

// ---- Tables ----------------------------------------------------------------------------------

// A table in the house style: bold cyan headers, one column per (header, options) pair.
output::Table new_table(
    std::initializer_list<std::pair<std::string, output::ColumnOptions>> columns) {
    output::Table table({.show_header = true, .header_style = "bold cyan"});
    for (const auto& [header, options] : columns) table.add_column(header, options);
    return table;
}

// ---- Context and tools -----------------------------------------------------------------------

std::string occupancy(const Map& window) {
    // The share needs both figures, and a zero counts as unknown. With 50000 used of 200000 the
    // text is "50,000 / 200,000 used (25%)"; without a window size it is "50,000 used"; without a
    // used figure it is "occupancy unknown", even when the size is there.
    const std::int64_t used = figure(window["used"]);
    const std::int64_t size = figure(window["window"]);
    if (used != 0 && size != 0)
        return grouped(used) + " / " + grouped(size) + " used (" + detail::share(used, size) + ")";
    if (used != 0) return grouped(used) + " used";
    return "occupancy unknown";
}

std::string makeup_label(const Value& row) {
    std::string label = text_or(row["label"], "");
    // The count is left out only when it is null or missing, so a count of 0 still shows as "(0)".
    if (!row["count"].is_null()) label += " (" + str(row["count"]) + ")";
    return label;
}

// Needs two passes, because each row's share depends on the total of all rows. Rows of 300 and 100
// tokens give a total of 400 and shares of 75% and 25%. No rows, or a member that is not a list,
// gives no table.
std::optional<output::Table> makeup_table(const Value& makeup) {
    const List& rows = list_or_empty(makeup["rows"]);
    if (rows.empty()) return std::nullopt;
    std::int64_t total = 0;
    // Saturating addition holds the sum at the integer limit; figure can already return that limit
    // for a single row, and a plain signed sum could then overflow.
    for (const Value& row : rows) total = saturating::add(total, figure(row["tokens"]));
    output::Table table = new_table(
        {{"Category", bold()}, {"Tokens", right()}, {"Share", right()}, {"Confidence", {}}});
    for (const Value& row : rows) {
        const std::int64_t tokens = figure(row["tokens"]);
        table.add_row({escape(makeup_label(row)), grouped(tokens), detail::share(tokens, total),
                       escape(text_or(row["confidence"], ""))});
    }
    // The label and the total carry markup written here, so they are not escaped as the record's
    // texts are. The share cell stays empty because the total is the base of the other shares.
    table.add_row({"[dim]static prefix[/dim]", "[bold]" + grouped(total) + "[/bold]", "", ""});
    return table;
}

// The heading with the occupancy is printed in either case; the breakdown below it depends on
// whether makeup_table has rows.
void render_context(const json_contract::Model& data, const Map& facts) {
    output::Console& console = output::console();
    console.print("\n[bold]Context[/bold]  [dim]" +
                  occupancy(map_or_empty(facts["context_window"])) + "[/dim]");
    if (const auto table = makeup_table(facts[session_facts::CONTEXT_MAKEUP_KEY])) {
        console.print(*table);
        return;
    }
    console.print("  [dim]no static-prefix anchor for " + escape(str(data["agent"])) +
                  " — breakdown unavailable[/dim]");
}

// Returns no table for an empty trace, so render_session_view can leave out the heading too. The
// total is summed over the whole trace before sorting, as the shares need it.
std::optional<output::Table> tools_table(const List& trace) {
    if (trace.empty()) return std::nullopt;
    std::int64_t total = 0;
    for (const Value& row : trace) total = saturating::add(total, figure(row["count"]));
    // Sorting pointers leaves the record untouched and avoids copying its rows. They point into
    // `trace`, which must stay unchanged until the table is filled.
    std::vector<const Value*> rows;
    for (const Value& row : trace) rows.push_back(&row);
    // Highest count first; the sort is stable, so tools with equal counts keep the order they have
    // in the trace.
    std::ranges::stable_sort(rows, std::greater{},
                             [](const Value* row) { return figure((*row)["count"]); });
    output::Table table = new_table({{"Tool", bold()}, {"Calls", right()}, {"Share", right()}});
    for (const Value* row : rows) {
        const std::int64_t calls = figure((*row)["count"]);
        table.add_row(
            {escape(text_or((*row)["tool"], "?")), grouped(calls), detail::share(calls, total)});
    }
    return table;
}

// ---- Files written and process ---------------------------------------------------------------

void render_files(const Map& facts) {
    // Files are shown in the order of the record, from the front. With 7 files and a cap of 5,
    // five lines are followed by "… and 2 more".
    const List& written = list_or_empty(facts["written_files"]);
    if (written.empty()) return;
    output::Console& console = output::console();
    console.print(
        "\n[bold]Files written[/bold] [dim](via file tools — shell edits are not counted)[/dim]");
    for (std::size_t index = 0; index < std::min(written.size(), MAX_FILES_SHOWN); ++index) {
        const Value& entry = written[index];
        console.print("  [dim]" + escape(text_or(entry["change"], "?")) + "[/dim]  " +
                      escape(text_or(entry["path"], "?")));
    }
    if (written.size() > MAX_FILES_SHOWN)
        console.print("  [dim]… and " + std::to_string(written.size() - MAX_FILES_SHOWN) +
                      " more[/dim]");
}

// "MM-DD HH:MM" of a stored UTC time stamp; a shorter stamp whole, a missing one "?".
std::string milestone_time(const Value& stamp) {
    const std::string text = text_or(stamp, "");
    if (text.empty()) return "?";
    if (text::code_point_count(text) < FULL_TIMESTAMP) return text;
    // In the stored form the date part starts at code point 5 and the time at 11, and each takes
    // 5; the separator at 10 becomes a space. The last code point needed is therefore the 16th,
    // which is what the length test above ensures.
    return std::string(code_points(text, 5, 5)) + " " + std::string(code_points(text, 11, 5));
}

std::vector<std::string> milestone_lines(const List& milestones) {
    std::vector<std::string> lines;
    // The tail of the list is kept, so the list must run from oldest to newest. With 15 milestones
    // and a cap of 12, `first` is 3, matching the "3 earlier" that render_process prints. The
    // comparison comes before the subtraction because the sizes are unsigned.
    const std::size_t first =
        milestones.size() > MAX_MILESTONES_SHOWN ? milestones.size() - MAX_MILESTONES_SHOWN : 0;
    for (std::size_t index = first; index < milestones.size(); ++index) {
        const Value& milestone = milestones[index];
        // The kind is padded before it is escaped, so characters added by escaping do not use up
        // the column's width.
        std::string line = "  [dim]" + escape(milestone_time(milestone["ts"])) + "[/dim]  " +
                           escape(left_aligned(text_or(milestone["kind"], "?"), KIND_WIDTH));
        if (const std::string evidence = detail::format_evidence(milestone["evidence"]);
            !evidence.empty())
            line += " [dim]" + escape(evidence) + "[/dim]";
        lines.push_back(std::move(line));
    }
    return lines;
}

// Two sources share this heading: the steps come from the session's facts, the change and its
// milestones from the process record. Either may be empty, and the section disappears only when
// both are.
void render_process(const Map& facts, const Map& process) {
    const List& steps = list_or_empty(facts["steps"]);
    if (steps.empty() && process.empty()) return;
    output::Console& console = output::console();
    console.print("\n[bold]Process[/bold]");
    for (const Value& step : steps) console.print("  " + escape(text_or(step["text"], "")));
    if (process.empty()) return;
    console.print("  [dim]change:[/dim] " + escape(text_or(process["slug"], "?")));
    const List& milestones = list_or_empty(process["milestones"]);
    // The note about hidden milestones goes above the list, since it is the older ones that are
    // left out.
    if (milestones.size() > MAX_MILESTONES_SHOWN)
        console.print("  [dim]… " + std::to_string(milestones.size() - MAX_MILESTONES_SHOWN) +
                      " earlier — see `tavrin ledger show`[/dim]");
    for (const std::string& line : milestone_lines(milestones)) console.print(line);
}

// ---- Shipped commits and staged impact ---------------------------------------------------------

std::string shipped_line(const Value& entry) {
    // The id and the summary are shortened first and escaped afterwards, so a cut cannot split an
    // escape sequence or count its characters. An empty slug takes its leading space with it.
    const std::string sha = text_or(entry["sha"], "");
    const std::string slug = text_or(entry["slug"], "");
    const std::string summary = text_or(entry["summary"], "");
    return "  [bold]" + escape(text::first_code_points(sha, COMMIT_ID_WIDTH)) + "[/bold]" +
           (slug.empty() ? "" : " [dim]" + escape(slug) + "[/dim]") + "  " +
           escape(detail::clip(summary, MAX_SUMMARY));
}

// The heading counts all shipped commits, while the lines below stop at the cap. The order is the
// one in which the list arrives.
void render_shipped(const List& shipped) {
    if (shipped.empty()) return;
    output::Console& console = output::console();
    console.print("\n[bold]Shipped[/bold] [dim]" + plural(shipped.size(), "commit") + "[/dim]");
    for (std::size_t index = 0; index < std::min(shipped.size(), MAX_COMMITS_SHOWN); ++index)
        console.print(shipped_line(shipped[index]));
    if (shipped.size() > MAX_COMMITS_SHOWN)
        console.print("  [dim]… and " + std::to_string(shipped.size() - MAX_COMMITS_SHOWN) +
                      " more[/dim]");
}

// The staged paths outside the cached map are not listed: the staged impact reports them only
// when a map exists, so a hint to build one would never be true.
void render_impact(const Map& impact) {
    if (impact.empty()) return;
    output::Console& console = output::console();
    console.print("\n[bold]Staged impact[/bold] [dim]" +
                  plural(size_of(impact["staged_files"]), "file") + "[/dim]");
    // Each key is an element's path and its value a collection, of which only the size is shown.
    const Map& elements = map_or_empty(impact["affected_elements"]);
    std::size_t shown = 0;
    for (const auto& [path, paths] : elements) {
        // The counter is compared before it is raised, so six elements are printed and the loop
        // stops on reaching a seventh. The overflow line then takes its number from the map's full
        // size.
        if (shown++ == MAX_ELEMENTS_SHOWN) break;
        console.print("  [dim]element[/dim] " + escape(path) + " [dim](" +
                      std::to_string(size_of(paths)) + ")[/dim]");
    }
    if (elements.size() > MAX_ELEMENTS_SHOWN)
        console.print("  [dim]… and " + std::to_string(elements.size() - MAX_ELEMENTS_SHOWN) +
                      " more elements[/dim]");
    if (const std::size_t rules = size_of(impact["applicable_rules"]); rules != 0)
        console.print("  [dim]rules in play:[/dim] " + std::to_string(rules));
}

// ---- The view ----------------------------------------------------------------------------------

std::string unavailable_notice(const json_contract::Model& data) {
    const std::string reason = text_or(data["reason"], "unknown");
    // The reason code itself is the starting hint, so a code missing from the table is still shown
    // to the user.
    std::string hint = reason;
    for (const auto& [code, text] : UNAVAILABLE_HINTS)
        if (code == reason) hint = text;
    // The agent is named only when it is a non-empty string. The returned text is unescaped; the
    // caller escapes the notice as a whole.
    const Value& agent = data["agent"];
    const bool named = agent.is_string() && !agent.as_string().empty();
    return named ? "Session view is not available for " + agent.as_string() + ": " + hint : hint;
}

}  // namespace

// The availability test comes first because the sections assume a usable record. After that, facts
// feed several sections, while shipped, impact and process are separate members of the record;
// each is read through a fallback, so a missing one just leaves its section empty.
void render_session_view(const json_contract::Model& data) {
    output::Console& console = output::console();
    if (!data["available"].truthy()) {
        console.print(escape(unavailable_notice(data)));
        return;
    }
    output::command_header("session show");
    const Map& facts = map_or_empty(data["facts"]);
    console.print("[bold]" + escape(str(data["agent"])) + "[/bold] " + std::string(output::GLINT) +
                  " " + escape(str(data["session_id"])) + " [dim](" +
                  escape(str(data["session_source"])) + ")[/dim]");
    render_context(data, facts);
    if (const auto table = tools_table(list_or_empty(facts["trace"]))) {
        console.print("\n[bold]Tools[/bold]");
        console.print(*table);
    }
    render_files(facts);
    render_shipped(list_or_empty(data["shipped"]));
    render_impact(map_or_empty(data["impact"]));
    render_process(facts, map_or_empty(data["process"]));
}

namespace detail {

// The product is formed in floating point, so large token counts cannot overflow. For example, 1
// of 8 is 12.5 and shows as 12%, while 3 of 8 is 37.5 and shows as 38%; 3 of 2 gives 150%.
std::string share(std::int64_t value, std::optional<std::int64_t> total) {
    if (!total || *total == 0) return "—";
    const double percent = 100.0 * static_cast<double>(value) / static_cast<double>(*total);
    // nearbyint rounds in the default mode, to nearest with halves to even; adding 0.0 turns a
    // negative zero into zero.
    return fmt::format("{:.0f}%", std::nearbyint(percent) + 0.0);
}

std::string clip(std::optional<std::string_view> text, std::size_t limit) {
    const std::string_view stripped = text::strip(text.value_or(""));
    // A blank text leaves here, so the code below has a first line to take.
    if (stripped.empty()) return "";
    const std::string_view line = text::splitlines(stripped).front();
    if (text::code_point_count(line) <= limit) return std::string(line);
    // The ellipsis comes on top of the limit, so a clipped text is `limit` + 1 code points long.
    return std::string(text::first_code_points(line, limit)) + "…";
}

std::string format_evidence(const Value& evidence) {
    if (!evidence.is_map()) return "";
    std::string out;
    for (const auto& [key, value] : evidence.as_map()) {
        // The separator goes in front of each part but the first. A map with a = 1 and b = x gives
        // "a=1 · b=x"; keys are not clipped, and parts follow the map's own order.
        if (!out.empty()) out += " · ";
        out += key + "=" + clip(str(value), MAX_EVIDENCE_VALUE);
    }
    return out;
}

}  // namespace detail

}  // namespace tavrin::session_view
