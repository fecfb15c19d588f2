// The spend report's lines. Money and shares round exact halves to the even neighbour; token
// counts and money group their digits by three with ",". Column widths count code points of
// the text as printed, so a name that needs escaping for the console still lines up.

#include "tavrin/commands/spend/spend_summary.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/display/output.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::spend_cmd {
namespace {

constexpr std::size_t MAX_SESSION_COMMITS = 2;
constexpr std::size_t COMMIT_TEXT_LIMIT = 48;
constexpr std::size_t TASK_TYPE_WIDTH = 10;
constexpr std::size_t AMOUNT_WIDTH = 8;

// A figure the report can compute with: an integer of any size or a finite float. Booleans,
// texts and non-finite floats are no figure.
struct Figure {
    const Value* value;
    double approximate;
};

// `value` is a member of the report (or the shared null, which is no figure), so the figure may
// keep its address.
std::optional<Figure> figure_of(const Value& value) {
    if (value.is_int()) return Figure{&value, static_cast<double>(value.as_int())};
    if (value.is_big_int()) return Figure{&value, std::stod(value.as_big_int().digits)};
    if (value.is_float() && std::isfinite(value.as_float()))
        return Figure{&value, value.as_float()};
    return std::nullopt;
}

// A count or name as printed: its text form, or `missing` when absent or null.
std::string printed(const Value& value, std::string_view missing) {
    return str(value.or_if_null(missing));
}

std::string grouped(std::string_view digits) {
    const bool negative = digits.starts_with('-');
    if (negative) digits.remove_prefix(1);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return negative ? "-" + out : out;
}

// The whole number nearest to `amount`, an exact half going to the even neighbour.
std::string rounded_digits(double amount) {
    const double whole = std::nearbyint(amount);
    if (whole == 0) return "0";  // never "-0"
    char digits[400];            // the widest finite double has 309 digits
    std::snprintf(digits, sizeof digits, "%.0f", whole);
    return digits;
}

std::string whole_digits(const Figure& figure) {
    if (figure.value->is_int()) return std::to_string(figure.value->as_int());
    if (figure.value->is_big_int()) return figure.value->as_big_int().digits;
    return rounded_digits(figure.approximate);
}

std::string money(const Figure& figure) { return "$" + grouped(whole_digits(figure)); }

// A token count with its digits grouped; a float keeps its fraction or exponent as written.
std::string token_count(const Value& value) {
    const std::optional<Figure> figure = figure_of(value);
    if (!figure) return "0";
    if (!figure->value->is_float()) return grouped(whole_digits(*figure));
    const std::string written = str(*figure->value);
    if (written.find_first_of("eE") != std::string::npos) return written;
    const std::size_t point = std::min(written.find('.'), written.size());
    return grouped(std::string_view(written).substr(0, point)) + written.substr(point);
}

std::string padded_right(std::string_view raw) {
    const std::size_t width = text::code_point_count(raw);
    std::string out = output::escape(raw);
    if (width < TASK_TYPE_WIDTH) out.append(TASK_TYPE_WIDTH - width, ' ');
    return out;
}

std::string padded_left(const std::string& amount) {
    const std::size_t width = text::code_point_count(amount);
    return width < AMOUNT_WIDTH ? std::string(AMOUNT_WIDTH - width, ' ') + amount : amount;
}

std::string window_line(const Value& stats) {
    return "  [dim]spend · last " + output::escape(printed(stats.members()["days"], "30")) +
           " days[/dim]";
}

std::string totals_line(const Value& stats) {
    const Map& totals = stats.members().map_or_empty("totals");
    std::string line = "  " + output::escape(printed(totals["sessions"], "0")) + " sessions · " +
                       output::escape(printed(totals["commits"], "0")) + " commits";
    if (const auto cost = figure_of(totals["estimated_cost_usd"]))
        line += " · est. " + money(*cost);
    const Value& backfilled = totals["backfilled"];
    const std::optional<Figure> backfilled_figure = figure_of(backfilled);
    const bool none_backfilled =
        backfilled.is_null() || (backfilled_figure && backfilled_figure->approximate == 0);
    if (!none_backfilled) line += " · " + output::escape(str(backfilled)) + " backfilled";
    return line;
}

struct TaskRow {
    const Map* row;
    std::optional<Figure> cost;
};

double sort_cost(const TaskRow& row) { return row.cost ? row.cost->approximate : 0.0; }

std::string task_type_line(const TaskRow& task, double total) {
    std::string share;
    if (task.cost && total != 0)
        share = " (" + rounded_digits(task.cost->approximate / total * 100) + "%)";
    const Map& row = *task.row;
    const std::string amount =
        task.cost ? money(*task.cost) : token_count(row.map_or_empty("tokens")["input"]) + " in";
    return "    " + padded_right(printed(row["task_type"], "?")) + " " + padded_left(amount) +
           share + " · " + output::escape(printed(row["commits"], "0")) + " commits";
}

void add_task_type_lines(const Value& stats, std::vector<std::string>& lines) {
    const List& rows = stats.members().list_or_empty("by_task_type");
    std::vector<TaskRow> tasks;
    tasks.reserve(rows.size());
    double total = 0;
    for (const Value& row : rows) {
        const Map& fields = row.members();
        tasks.push_back({&fields, figure_of(fields["estimated_cost_usd"])});
        total += sort_cost(tasks.back());
    }
    std::ranges::stable_sort(
        tasks, [](const TaskRow& a, const TaskRow& b) { return sort_cost(a) > sort_cost(b); });
    for (const TaskRow& task : tasks) lines.push_back(task_type_line(task, total));
}

// A shipped commit as the session line names it: its summary, or its sha when the summary is
// missing or empty, cut to its first characters.
std::string commit_text(const Value& commit) {
    const Map& fields = commit.members();
    const Value& summary = fields["summary"];
    const bool has_summary =
        !summary.is_null() && !(summary.is_string() && summary.as_string().empty());
    const std::string text = printed(has_summary ? summary : fields["sha"], "");
    return output::escape(text::first_code_points(text, COMMIT_TEXT_LIMIT));
}

std::string shipped(const Map& session) {
    const List& commits = session.list_or_empty("commits");
    std::string out;
    const std::size_t shown = std::min(commits.size(), MAX_SESSION_COMMITS);
    for (std::size_t i = 0; i < shown; ++i) out += (i > 0 ? ", " : "") + commit_text(commits[i]);
    return out.empty() ? "nothing shipped" : out;
}

std::optional<std::string> session_line(const Value& stats) {
    const Map& session = stats.members().map_or_empty("most_expensive_session");
    if (session.empty()) return std::nullopt;
    const std::optional<Figure> cost = figure_of(session["estimated_cost_usd"]);
    return "  most expensive session: " + (cost ? money(*cost) : std::string("unpriced")) + " · " +
           output::escape(printed(session["model"], "?")) + " · " + shipped(session);
}

std::optional<std::string> token_only_line(const Value& stats) {
    const List& models = stats.members().map_or_empty("pricing").list_or_empty("unpriced_models");
    if (models.empty()) return std::nullopt;
    std::string names;
    for (std::size_t i = 0; i < models.size(); ++i)
        names += (i > 0 ? ", " : "") + output::escape(str(models[i]));
    return "  [dim]token-only (no price table): " + names + "[/dim]";
}

}  // namespace

std::vector<std::string> render_spend_summary(const Value& stats) {
    std::vector<std::string> lines{window_line(stats), totals_line(stats)};
    add_task_type_lines(stats, lines);
    if (auto line = session_line(stats)) lines.push_back(std::move(*line));
    if (auto line = token_only_line(stats)) lines.push_back(std::move(*line));
    return lines;
}

}  // namespace tavrin::spend_cmd
