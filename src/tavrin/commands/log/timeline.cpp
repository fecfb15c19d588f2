/*
 * Turns a change-log answer into markup lines on the shared console. Change rows are folded into
 * groups of consecutive rows, each group is paired with the run of its commit, and the pair
 * supplies the header, the count line and the optional blocks. When no row is left to show, the
 * runs themselves supply the groups, so their commits still appear. Groups hold plain pointers
 * into the answer or into a list local to the rendering call, so both must stay in place until the
 * last group is printed.
 */
#include "tavrin/commands/log/timeline.hpp"

#include <algorithm>
#include <vector>

#include "tavrin/commands/log/change_answer.hpp"
#include "tavrin/commands/log/findings_block.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::log_cmd {

namespace {

using output::escape;

constexpr std::string_view EMPTY_WINDOW =
    "[dim]No semantic changes in window. Try `--since 30d`.[/dim]";
// Reached only when the answer has rows, compact mode hid every one of them, and there are no runs
// to fall back on.
constexpr std::string_view ONLY_RULE_CHECKS =
    "[dim]No system state changes in window (only rule checks). Try --findings or --changes to "
    "see all.[/dim]";
constexpr std::string_view COMPACT_HINT =
    "[dim]  Use --findings, --changes, --attestations, or --verbose for richer output.[/dim]";
constexpr std::size_t SURFACE_KEYS_SHOWN = 3;

// GroupKey keeps a pointer to this value, so it has to be one object with static lifetime; a
// temporary would dangle.
const Value& null_value() {
    static const Value none;
    return none;
}

// The pointers refer to fields of the answer's rows and own nothing.
struct GroupKey {
    const Value* commit;
    const Value* project;  // null in project mode
    std::string date;

    // Compares the values behind the pointers, not the addresses: two rows of one commit each
    // carry their own copy of the SHA. In project mode both project pointers refer to the same
    // null value.
    bool operator==(const GroupKey& other) const {
        return *commit == *other.commit && *project == *other.project && date == other.date;
    }
};

// `first` feeds the header and `rows` the count and change lines. They are separate because a
// group made from a run has a header entry but no rows.
struct CommitGroup {
    const Value* first;
    std::vector<const Value*> rows;
};

// A row without a type gives "", which is not a hidden type, so the row stays visible in compact
// mode and count_line shows it as "unknown".
std::string row_type(const Value& row) { return text_or(row, "primitive_type", ""); }

bool hidden_in_compact(std::string_view type) {
    return std::ranges::find(HIDDEN_IN_COMPACT, type) != HIDDEN_IN_COMPACT.end();
}

// Consecutive rows with one key form one group; rows hidden in compact mode neither start nor
// break one.
std::vector<CommitGroup> group_rows(const List& changes, bool hide_rules, bool system_mode) {
    std::vector<CommitGroup> groups;
    std::optional<GroupKey> last_key;
    for (const Value& row : changes) {
        // Skipping before the key is built leaves `last_key` alone: a row of commit A, a rule row
        // of commit B and another row of A on the same date give one group of two rows.
        if (hide_rules && hidden_in_compact(row_type(row))) continue;
        // The formatted date is the key, not the raw timestamp, so rows whose times differ but
        // format alike stay together.
        GroupKey key{&row["commit_sha"], system_mode ? &row["project_id"] : &null_value(),
                     fmt_date(row["created_at"])};
        // Only the previous key is compared, so commits in the order A, B, A give three groups,
        // and the answer's order is kept.
        if (last_key && *last_key == key) {
            groups.back().rows.push_back(&row);
            continue;
        }
        groups.push_back({&row, {&row}});
        last_key = std::move(key);
    }
    return groups;
}

// The entries that stand for commits known only from their runs.
std::vector<Value> entries_from_runs(const List& runs, bool show_attestations) {
    std::vector<Value> entries;
    for (const Value& run : runs) {
        if (!run.is_map()) continue;
        Map entry;
        // These are the names a change row uses, so print_commit_header can take the entry in
        // place of a row.
        for (const std::string_view key : {"commit_sha", "created_at", "source"})
            entry.set(std::string(key), run[key]);
        entry.set("attestation", show_attestations ? run["attestation"] : null_value());
        entries.emplace_back(std::move(entry));
    }
    return entries;
}

// "    " + a bold count and label per type, most frequent first (ties in first-seen order),
// then the findings counter.
std::string count_line(const std::vector<const Value*>& rows, const Value* counted_run) {
    // A vector, not a map, because its first-seen order decides ties in the sort below.
    std::vector<std::pair<std::string, std::int64_t>> counts;
    for (const Value* row : rows) {
        std::string type = row_type(*row);
        if (type.empty()) type = "unknown";
        const auto found = std::ranges::find(counts, type, &std::pair<std::string, int64_t>::first);
        if (found != counts.end())
            ++found->second;
        else
            counts.emplace_back(std::move(type), 1);
    }
    // Stability keeps ties in order: the types capability, rule, rule, element count as 1, 2, 1
    // and print as "2 rules  1 capability  1 element".
    std::ranges::stable_sort(counts, std::greater{}, &std::pair<std::string, int64_t>::second);
    std::string line = "    ";
    const char* separator = "";
    for (const auto& [type, count] : counts) {
        line += separator;
        line += "[bold]" + std::to_string(count) + "[/bold] " + escape(plural(type, count));
        separator = "  ";
    }
    return line + "    [dim]findings:[/dim] " + format_findings_counter(counted_run);
}

// `run` is null when no run is known for the commit; the header, count line and change lines are
// printed all the same.
void print_group(const CommitGroup& group, const Value* run, const ScopeFlags& flags,
                 const ProjectMap* project_map) {
    // The header is asked for the attestation only when no separate attestation block will follow.
    print_commit_header(*group.first, {.run = run,
                                       .include_attestation_in_header = !flags.show_attestations,
                                       .project_map = project_map});
    if (!group.rows.empty())
        output::console().print(count_line(group.rows, flags.show_findings ? run : nullptr));
    if (flags.show_changes)
        for (const Value* row : group.rows) print_change_line(*row);
    // Both blocks below dereference the run.
    if (run == nullptr) return;
    if (flags.show_findings) print_findings_block(*run);
    if (flags.show_attestations) print_attestation_block(*run);
}

// An empty name counts as no name: id 7 gives "web  #7" with the name "web" and "#7" without one.
std::string project_label(std::int64_t id, const std::optional<std::string>& project_name) {
    if (project_name && !project_name->empty())
        return escape(*project_name) + "  #" + std::to_string(id);
    return "#" + std::to_string(id);
}

// "  name  a  b  c  (+2 more)" for one project's surface area.
std::string surface_line(const Value& project, const Value& surface) {
    const Value* title = given(project, "title");
    const std::string name = title != nullptr ? str(*title) : "#" + str(project["project_id"]);
    std::string summary;
    std::size_t key_count = 0;
    if (surface.is_map()) {
        for (const Map::Entry& entry : surface.as_map()) {
            // Every key is counted but only the first three are written: with five keys the count
            // ends at 5, and 5 - 3 gives "(+2 more)".
            if (key_count++ < SURFACE_KEYS_SHOWN)
                summary += (summary.empty() ? "" : "  ") + escape(entry.first);
        }
    }
    if (key_count > SURFACE_KEYS_SHOWN)
        summary += "  [dim](+" + std::to_string(key_count - SURFACE_KEYS_SHOWN) + " more)[/dim]";
    // The summary is empty when the surface is not a map or has no keys.
    return "  [bold]" + escape(name) + "[/bold]  " +
           (summary.empty() ? std::string("[dim]no surface recorded[/dim]") : summary);
}

// The project count comes from `project_map`, the lines below it from the answer's own "projects"
// list.
void print_system_lines(const Value& response, std::int64_t id, const ProjectMap& project_map) {
    const std::size_t count = project_map.size();
    output::console().print("[bold]SYSTEM[/bold]   #" + std::to_string(id) + "  [dim](" +
                            std::to_string(count) + " project" + (count == 1 ? "" : "s") +
                            ")[/dim]");
    const List* projects = given_list(response, "projects");
    if (projects == nullptr) return;
    bool any_surface = false;
    for (const Value& project : *projects) {
        const Value& surface = project["surface_area"];
        // A null surface drops the project's line altogether, while an empty one still prints "no
        // surface recorded".
        if (surface.is_null()) continue;
        output::console().print(surface_line(project, surface));
        any_surface = true;
    }
    if (any_surface) output::console().print();
}

}  // namespace

// Any count but 1 takes the plural, 0 included: "data_flow" with 1 gives "data flow", and "rule",
// absent from the table, gives "rules" with 3.
std::string plural(std::string_view ptype, std::int64_t count) {
    std::string label(ptype);
    if (count != 1) {
        const auto found = std::ranges::find(PLURALS, ptype,
                                             &std::pair<std::string_view, std::string_view>::first);
        label = found != PLURALS.end() ? std::string(found->second) : label + "s";
    }
    // Has to come after the lookup, since the table's keys are spelled with underscores.
    std::ranges::replace(label, '_', ' ');
    return label;
}

std::string format_filters(const Value& response) {
    // A filter key newly returned by applied_filters needs its label here too. The order of the
    // summary follows applied_filters, not this table.
    static constexpr std::pair<std::string_view, std::string_view> LABELS[] = {
        {"primitive_types", "type"}, {ELEMENT_ID_KEY, "element"}, {"sources", "source"},
        {"commit_sha", "commit"},    {"categories", "category"},  {"severity", "severity"}};
    std::string summary;
    for (const auto& [key, text] : applied_filters(response)) {
        const auto label =
            std::ranges::find(LABELS, key, &std::pair<std::string_view, std::string_view>::first);
        if (!summary.empty()) summary += " · ";
        summary += std::string(label->second) + "=" + escape(text);
    }
    return summary;
}

void print_header(const Value& response, std::int64_t id,
                  const std::optional<std::string>& project_name, const ProjectMap* project_map) {
    const output::Console& console = output::console();
    console.print();
    if (project_map == nullptr)
        console.print("[bold]PROJECT[/bold]  " + project_label(id, project_name));
    else
        print_system_lines(response, id, *project_map);
    if (const auto bounds = window_bounds(response))
        console.print("[bold]WINDOW[/bold]   " + escape(fmt_date(Value(bounds->first))) + " → " +
                      escape(fmt_date(Value(bounds->second))));
    // format_filters has already escaped the values, so its text goes into the markup as it is.
    if (const std::string filters = format_filters(response); !filters.empty())
        console.print("[bold]FILTERS[/bold]  " + filters);
    console.print();
}

// Counts the list it is given. render passes the answer's full list, so rows left out in compact
// mode are in the number too.
void print_footer(const List& changes, bool truncated) {
    const std::string count = std::to_string(changes.size());
    output::console().print();
    output::console().print(truncated
                                ? "[dim](showing first " + count +
                                      " — more results exist; use --limit to see more)[/dim]"
                                : "[dim](showing " + count + " of " + count + " changes)[/dim]");
}

void render(const Value& response, std::int64_t id, const std::optional<std::string>& project_name,
            const ScopeFlags& flags, const ProjectMap* project_map) {
    const List& rows = changes(response);
    const List& all_runs = runs(response);
    if (rows.empty() && all_runs.empty()) {
        output::console().print(EMPTY_WINDOW);
        return;
    }
    print_header(response, id, project_name, project_map);
    const auto run_of_commit = runs_by_commit(response);
    std::vector<CommitGroup> groups = group_rows(rows, flags.compact(), project_map != nullptr);
    // Declared outside the branch because the groups point to its elements until the loop below
    // has ended.
    std::vector<Value> run_entries;
    if (groups.empty()) {
        if (all_runs.empty()) {
            // The header is already out at this point; the footer and the hint are skipped.
            output::console().print(ONLY_RULE_CHECKS);
            return;
        }
        run_entries = entries_from_runs(all_runs, flags.show_attestations);
        // Addresses are taken only once the vector is complete; adding entries later could move
        // them and leave the groups dangling.
        for (const Value& entry : run_entries) groups.push_back({&entry, {}});
    }
    for (const CommitGroup& group : groups) {
        // An entry without a commit SHA cannot be matched to a run and is printed with a null one.
        const Value* sha = given(*group.first, "commit_sha");
        const auto run = sha != nullptr ? run_of_commit.find(str(*sha)) : run_of_commit.end();
        print_group(group, run != run_of_commit.end() ? run->second : nullptr, flags, project_map);
    }
    print_footer(rows, is_truncated(response));
    if (flags.compact()) output::console().print(COMPACT_HINT);
}

}  // namespace tavrin::log_cmd
