/*
 * Condenses an agent session's tool calls, shell commands and written files into a bounded trace
 * and a short list of readable steps. classify_tool sorts each call into a TraceAgg row, and
 * finalize turns the rows into the list that derive_activity_steps reads. Commands become
 * milestones either from plain command records or through MilestoneTracker, which must see a
 * command before its output can be resolved. The row names that classify_tool writes, such as
 * "Agent" and "tavrin", are read back by trace_category, so the two must change together. Input of
 * the wrong shape makes derive_activity_steps throw.
 */
#include "tavrin/agents/session_facts.hpp"

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "tavrin/agents/tool_histogram.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::session_facts {
namespace {

namespace fs = std::filesystem;

// Patterns are compiled on first use and shared for the life of the process; a pattern that
// does not compile is a programming error and throws.
const regex::Regex& cd_prefix_re() {
    // Covers one leading cd with a quoted or bare folder, followed by &&. From cd "my dir" && npm
    // test it takes everything up to npm; cd app; ls does not match, as it has no &&.
    static const regex::Regex re =
        regex::Regex::compile(R"(^cd\s+(?:'[^']*'|"[^"]*"|\S+)\s*&&\s*)").value();
    return re;
}

// Holds one compiled pattern for each row of CLAUDE_MODEL_WINDOWS in the same order.
// claude_window_for uses one index for both, so no row may be skipped or moved here.
const std::vector<regex::Regex>& model_window_res() {
    static const std::vector<regex::Regex> compiled = [] {
        std::vector<regex::Regex> res;
        for (const auto& row : CLAUDE_MODEL_WINDOWS)
            res.push_back(regex::Regex::compile(row.pattern).value());
        return res;
    }();
    return compiled;
}

// Searches anywhere in the text unless the pattern is anchored. The first value() opens the result
// of the search itself, the optional inside tells whether something matched.
bool found(const regex::Regex& re, std::string_view text) {
    return re.search(text).value().has_value();
}

// ---- SessionFacts --------------------------------------------------------------------------

Value optional_map(const std::optional<Map>& map) { return map ? Value(*map) : Value(); }

// ---- Milestones ----------------------------------------------------------------------------

struct MilestonePattern {
    // A view without its own storage, so it has to name text that lives as long as the table, such
    // as a literal.
    std::string_view category;
    regex::Regex re;
};

// Tried in this order; the first that holds decides.
const std::vector<MilestonePattern>& milestone_patterns() {
    // The order matters because "test" and "lint" match a word anywhere while the other three are
    // tied to the start of the command: pip install pytest is a "test", pip install requests an
    // "install". Case is ignored throughout, so tsc --noEmit matches the lower-case pattern.
    static const std::vector<MilestonePattern> patterns = [] {
        const regex::Options nocase{.ignore_case = true};
        auto compile = [&](std::string_view pattern) {
            return regex::Regex::compile(pattern, nocase).value();
        };
        std::vector<MilestonePattern> result;
        result.push_back(
            {"test",
             compile(
                 R"(\b(vitest|jest|pytest)\b|\bnpm\s+(run\s+)?test\b|\btsc\b[^|;&]*--noemit\b)")});
        result.push_back({"commit", compile(R"(^git\s+commit\b)")});
        result.push_back({"push", compile(R"(^git\s+push\b)")});
        result.push_back(
            {"install",
             compile(
                 R"(^(npm|pnpm|yarn)\s+install\b|^pip\s+install\b|^uv\s+(pip\s+install|add)\b)")});
        result.push_back({"lint", compile(R"(\b(eslint|ruff|prettier)\b)")});
        return result;
    }();
    return patterns;
}

// ---- Activity steps ------------------------------------------------------------------------

[[noreturn]] void malformed(const std::string& what) {
    throw std::invalid_argument("malformed activity input: " + what);
}

// Returns a reference into the value, so the value must outlive its use; derive_activity_steps
// keeps pointers obtained this way.
const Map& require_map(const Value& value, std::string_view what) {
    if (!value.is_map()) malformed(std::string(what) + " is not an object");
    return value.as_map();
}

// An integer member, `fallback` when absent; anything else present is malformed.
std::int64_t int_member(const Map& map, std::string_view key, std::int64_t fallback) {
    const Value* value = map.find(key);
    if (value == nullptr) return fallback;
    if (!value->is_int()) malformed("\"" + std::string(key) + "\" is not an integer");
    return value->as_int();
}

std::string plural(std::int64_t n) { return n == 1 ? "" : "s"; }

// Category -> running total, keeping the categories in the order they were first seen.
class StepTally {
  public:
    // The first mark fixes a category's place among the steps; later marks change nothing. A mark
    // does not promise a step, since emit_step drops categories with a zero count.
    void mark(const std::string& category) {
        if (std::find(order_.begin(), order_.end(), category) == order_.end())
            order_.push_back(category);
    }
    const std::vector<std::string>& order() const { return order_; }

    // Counts from tool calls and from commands are kept apart because emit_step reads a kind from
    // just one of them: "explore" from the trace, for example, and "commit" from the commands.
    std::unordered_map<std::string, std::int64_t> trace_counts;
    std::unordered_map<std::string, std::int64_t> cmd_counts;
    // A missing entry and null both mean that the outcome is not known; test_step then leaves the
    // "failed" member out.
    std::unordered_map<std::string, Value> cmd_last_failed;  // true, false or null

  private:
    std::vector<std::string> order_;
};

// Works on the row names of a finished trace, not on raw tool names. Agent tools were gathered
// under "Agent" by classify_tool, so that fixed name is compared here instead of the vocabulary's
// agent set. A row outside these groups gives none and adds no step.
std::optional<std::string> trace_category(const Value& tool, const ToolVocabulary& vocab) {
    if (!tool.is_string()) return std::nullopt;
    const std::string& name = tool.as_string();
    if (vocab.read_tools.contains(name)) return "explore";
    if (vocab.write_tools.contains(name) || vocab.delete_tools.contains(name)) return "edit";
    if (name == "Agent") return "agent";
    if (vocab.web_tools.contains(name)) return "web";
    if (name == "tavrin") return "tavrin";
    return std::nullopt;
}

Map step(std::string_view kind, std::string text) {
    return Map{{"kind", std::string(kind)}, {"text", std::move(text)}};
}

std::string count_text(std::int64_t n) { return std::to_string(n); }

// The outcome has three states. Three runs with true read "Ran tests/checks (3×, last failed)" and
// carry failed: true; false drops the remark but keeps the member; null drops both.
std::optional<Map> test_step(std::int64_t count, const Value& last_failed) {
    if (count <= 0) return std::nullopt;
    const bool failed = last_failed.is_bool() && last_failed.as_bool();
    Map result = step("test", "Ran tests/checks (" + count_text(count) + "\u00d7" +
                                  (failed ? ", last failed" : "") + ")");
    if (last_failed.is_bool()) result.set("failed", last_failed.as_bool());
    return result;
}

// Gives none for a kind whose count is not positive and for a kind it does not know, such as a
// foreign category from a milestone summary. A new category therefore needs a branch here before
// it shows up.
std::optional<Map> emit_step(const std::string& kind, const StepTally& tally,
                             std::int64_t plain_edited, std::size_t test_files) {
    auto trace_count = [&](const char* category) {
        auto it = tally.trace_counts.find(category);
        return it == tally.trace_counts.end() ? 0 : it->second;
    };
    auto cmd_count = [&](const char* category) {
        auto it = tally.cmd_counts.find(category);
        return it == tally.cmd_counts.end() ? 0 : it->second;
    };
    if (kind == "explore") {
        const auto n = trace_count("explore");
        if (n > 0)
            return step(kind,
                        "Explored the codebase (" + count_text(n) + " read" + plural(n) + ")");
    } else if (kind == "edit") {
        // Counts files, not calls: five edits spread over two plain files read "Edited 2 files".
        // Test and migration files are left to their own steps below.
        if (plain_edited > 0)
            return step(kind,
                        "Edited " + count_text(plain_edited) + " file" + plural(plain_edited));
    } else if (kind == "agent") {
        const auto n = trace_count("agent");
        if (n > 0) return step(kind, "Delegated to " + count_text(n) + " subagent" + plural(n));
    } else if (kind == "web") {
        const auto n = trace_count("web");
        if (n > 0) return step(kind, "Searched the web (" + count_text(n) + "\u00d7)");
    } else if (kind == "tavrin") {
        const auto n = trace_count("tavrin");
        if (n > 0) return step(kind, "Checked tavrin rules/context (" + count_text(n) + "\u00d7)");
    } else if (kind == "test") {
        auto it = tally.cmd_last_failed.find("test");
        return test_step(cmd_count("test"),
                         it == tally.cmd_last_failed.end() ? Value() : it->second);
    } else if (kind == "commit") {
        const auto n = cmd_count("commit");
        if (n > 0) return step(kind, "Committed (" + count_text(n) + "\u00d7)");
    } else if (kind == "push") {
        if (cmd_count("push") > 0) return step(kind, "Pushed");
    } else if (kind == "install") {
        if (cmd_count("install") > 0) return step(kind, "Installed dependencies");
    } else if (kind == "lint") {
        if (cmd_count("lint") > 0) return step(kind, "Linted");
    } else if (kind == "wrote-tests") {
        // Needs no check for zero, because derive_activity_steps marks this kind, like
        // "migrations", only when at least one such file exists.
        const auto n = static_cast<std::int64_t>(test_files);
        return step(kind, "Wrote tests (" + count_text(n) + " file" + plural(n) + ")");
    } else if (kind == "migrations") {
        return step(kind, "Edited migrations");
    }
    return std::nullopt;
}

}  // namespace

// ---- SessionFacts --------------------------------------------------------------------------

SessionFacts SessionFacts::empty(std::optional<std::string> session_id) {
    SessionFacts facts;
    facts.session_id = std::move(session_id);
    return facts;
}

// Every key is written each time; an optional that is not set becomes null rather than a missing
// member, so readers can count on the same set of keys.
Map SessionFacts::to_dict() const {
    return Map{
        {"version", version},
        {"session_id", session_id ? Value(*session_id) : Value()},
        {"context_window", context_window},
        {"trace", trace},
        {"trace_supported", trace_supported},
        {"written_files", written_files},
        {"writes_in_trace", writes_in_trace},
        {"first_stable_tokens", first_stable_tokens ? Value(*first_stable_tokens) : Value()},
        {"steps", steps},
        {"tokens", optional_map(tokens)},
        {"tavrin_usage", optional_map(tavrin_usage)},
        {CONTEXT_MAKEUP_KEY, optional_map(context_makeup)},
        {"context_sources", optional_map(context_sources)},
    };
}

// ---- Small helpers -------------------------------------------------------------------------

std::optional<std::int64_t> claude_window_for(std::string_view model) {
    // The first matching row decides, so a narrow pattern has to stand before a broader one that
    // also fits. An empty or unmatched model gives none, not a default window.
    if (model.empty()) return std::nullopt;
    const auto& res = model_window_res();
    for (std::size_t i = 0; i < res.size(); ++i) {
        if (res[i].match(model).value()) return CLAUDE_MODEL_WINDOWS[i].window;
    }
    return std::nullopt;
}

// Returns a view into cmd, which must stay alive. cd app && npm test becomes npm test. Only one cd
// is taken off, so cd a && cd b && ls leaves cd b && ls, and cdk deploy passes the quick test but
// comes back whole.
std::string_view strip_leading_cd(std::string_view cmd) {
    const std::string_view trimmed = text::strip(cmd);
    if (!trimmed.starts_with("cd")) return trimmed;  // spares the pattern most calls
    const auto prefix = cd_prefix_re().match(trimmed).value();
    if (!prefix) return trimmed;
    return trimmed.substr(prefix->end());
}

// The order of the keys is their priority. An empty string counts as absent, so a later key can
// still supply the value. The view points into tool_input.
std::optional<std::string_view> detail::first_str(const Value& tool_input,
                                                  const std::vector<std::string>& keys) {
    for (const auto& key : keys) {
        const Value* value = tool_input.get(key);
        if (value != nullptr && value->is_string() && !value->as_string().empty())
            return value->as_string();
    }
    return std::nullopt;
}

// "src/a.cpp" gives "a.cpp". A label that ends in a slash, such as "src/", would leave nothing and
// is returned whole, so a non-empty label never turns into an empty one.
std::string_view basename(std::string_view label) {
    const auto slash = label.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? label : label.substr(slash + 1);
    return last.empty() ? label : last;
}

// ---- TraceAgg ------------------------------------------------------------------------------

void TraceAgg::add(std::string_view tool, std::string_view child_label,
                   std::optional<std::string_view> full_path) {
    // The index stores positions in rows_ rather than pointers, so it stays right when the vector
    // grows and moves its rows.
    auto row_it = row_index_.find(tool);
    if (row_it == row_index_.end()) {
        // At the limit a tool not seen before is dropped, while tools that already have a row go
        // on counting.
        if (rows_.size() >= MAX_TRACE_ENTRIES) return;
        row_it = row_index_.emplace(std::string(tool), rows_.size()).first;
        rows_.push_back(Row{.tool = std::string(tool)});
    }
    Row& row = rows_[row_it->second];
    // Raised before the child limit is checked, so a row's count covers all its calls and may
    // exceed the sum of its children.
    row.count += 1;
    auto child_it = row.child_index.find(child_label);
    if (child_it != row.child_index.end()) {
        // Children are told apart by label alone, and the first full path stays: a/x.h followed by
        // b/x.h makes one child "x.h" with count 2 and the path a/x.h.
        row.children[child_it->second].count += 1;
        return;
    }
    if (row.children.size() >= MAX_CHILDREN_PER_TOOL) return;
    // The size before push_back is the new child's position, so the index entry has to be made
    // first.
    row.child_index.emplace(std::string(child_label), row.children.size());
    row.children.push_back(
        Child{.label = std::string(child_label),
              .count = 1,
              .full_path = full_path ? std::optional<std::string>(*full_path) : std::nullopt});
}

// Changes nothing in the aggregate, so it can be called more than once. Rows keep the order in
// which their tools first appeared; only the children are sorted.
List TraceAgg::finalize() const {
    List result;
    for (const Row& row : rows_) {
        if (result.size() >= MAX_TRACE_ENTRIES) break;
        std::vector<const Child*> children;
        for (const Child& child : row.children) children.push_back(&child);
        // Sorts pointers to spare copying the children. Stability keeps equal counts in order of
        // first use: a:1, b:3, c:3 comes out as b, c, a.
        std::stable_sort(children.begin(), children.end(),
                         [](const Child* a, const Child* b) { return a->count > b->count; });
        if (children.size() > MAX_CHILDREN_PER_TOOL) children.resize(MAX_CHILDREN_PER_TOOL);
        List child_list;
        for (const Child* child : children) {
            Map entry{{"label", child->label}, {"count", child->count}};
            // The member is left out when no path is known, so a reader must not expect it on each
            // child.
            if (child->full_path && !child->full_path->empty())
                entry.set("fullPath", *child->full_path);
            child_list.push_back(std::move(entry));
        }
        result.push_back(
            Map{{"tool", row.tool}, {"count", row.count}, {"children", std::move(child_list)}});
    }
    return result;
}

// ---- Classification ------------------------------------------------------------------------

void classify_tool(std::string_view name, const Value& tool_input, TraceAgg& agg,
                   const ToolVocabulary& vocab) {
    // The groups are tested in a fixed order and the first that contains the name takes the call,
    // so a name listed in two sets is counted once, under the earlier one. Whatever group applies,
    // exactly one agg.add call follows.
    if (vocab.read_tools.contains(name)) {
        if (auto path = detail::first_str(tool_input, vocab.read_path_keys)) {
            agg.add(name, basename(*path), *path);
        } else {
            agg.add(name, detail::first_str(tool_input, vocab.read_label_keys).value_or(name));
        }
        return;
    }
    if (vocab.write_tools.contains(name) || vocab.delete_tools.contains(name)) {
        const auto path = detail::first_str(tool_input, vocab.write_path_keys);
        if (path) {
            agg.add(name, basename(*path), *path);
        } else {
            agg.add(name, name);
        }
        return;
    }
    if (vocab.agent_tools.contains(name)) {
        // All agent tools share the row "Agent", whatever their own names; trace_category looks
        // for that name.
        agg.add("Agent", detail::first_str(tool_input, vocab.agent_label_keys).value_or(name));
        return;
    }
    if (vocab.web_tools.contains(name)) {
        agg.add(name, detail::first_str(tool_input, vocab.web_label_keys).value_or(name));
        return;
    }
    if (auto own_tool = tool_histogram::tavrin_mcp_tool(name)) {
        agg.add("tavrin", *own_tool);
        return;
    }
    if (vocab.shell_tools.contains(name)) {
        const std::string_view raw = detail::first_str(tool_input, vocab.command_keys).value_or("");
        // Blanks are trimmed in both branches, which the prefix test below depends on. With
        // strip_cd set, cd app && tavrin check src is recorded as "check" under "tavrin" instead
        // of as a shell call.
        const std::string_view command = vocab.strip_cd ? strip_leading_cd(raw) : text::strip(raw);
        constexpr std::string_view own_prefix = "tavrin ";
        if (command.starts_with(own_prefix)) {
            const auto words = text::split_whitespace(command.substr(own_prefix.size()), 1);
            agg.add("tavrin", words.empty() ? std::string_view("tavrin") : words.front());
        } else {
            // An empty or missing command is labelled with the tool's own name, so the call still
            // shows in the trace.
            if (command.empty()) {
                agg.add(name, name);
            } else {
                agg.add(name, tool_histogram::bash_first_tokens(command));
            }
        }
        return;
    }
    // A name outside every group keeps its identity as the child label while all such tools share
    // one row, so they use up only one of the limited rows.
    agg.add("Other", name);
}

// For callers without a vocabulary: each foreign tool gets a row of its own with itself as the
// only child.
void classify_generic_tool(std::string_view name, TraceAgg& agg) {
    if (auto own_tool = tool_histogram::tavrin_mcp_tool(name)) {
        agg.add("tavrin", *own_tool);
    } else {
        agg.add(name, name);
    }
}

// Only a "Write" touches the disk; deletes and other tools are answered from the name alone. The
// result for a write therefore depends on when it is called: a file written and since removed is
// "deleted".
std::string classify_write(std::string_view name, const fs::path& fp, const ToolVocabulary& vocab) {
    if (vocab.delete_tools.contains(name)) return "deleted";
    if (name != "Write") return "modified";
    std::error_code error;
    const auto status = fs::status(fp, error);
    // fs::status follows links, so a link is judged by its target.
    if (!error) return fs::exists(status) ? "added" : "deleted";
    // A path that names no entry means the file is gone; any other failure is real.
    const int code = error.value();
    if (code == ENOENT || code == ENOTDIR || code == ELOOP || code == EBADF) return "deleted";
    // A failure such as a denied permission says nothing about whether the file exists, so it is
    // thrown with the path rather than turned into an answer.
    throw fs::filesystem_error("cannot probe written file", fp, error);
}

std::optional<std::string> classify_written_file_kind(std::string_view path) {
    static const regex::Regex test_file_re =
        regex::Regex::compile(R"((\.test\.[jt]sx?$|\.spec\.[jt]sx?$|(^|/)__tests__/))").value();
    static const regex::Regex migration_file_re =
        regex::Regex::compile(R"((^|/)migrations/)").value();
    // Test comes before migration, so db/migrations/__tests__/a.ts is a test. Because the first
    // match returns, a file has at most one kind, which the subtraction in derive_activity_steps
    // relies on.
    if (found(test_file_re, path)) return "test";
    if (found(migration_file_re, path)) return "migration";
    return std::nullopt;
}

// ---- Milestones ----------------------------------------------------------------------------

std::optional<std::string> classify_milestone_command(std::string_view cmd) {
    // Trimming lets the patterns tied to the start match a command with leading blanks. A leading
    // cd is not removed here, so such a pattern does not see a command that stands behind one.
    const std::string_view trimmed = text::strip(cmd);
    if (trimmed.empty()) return std::nullopt;
    for (const auto& pattern : milestone_patterns()) {
        if (found(pattern.re, trimmed)) return std::string(pattern.category);
    }
    return std::nullopt;
}

// The pattern must hold the exit code in its first group, as resolve reads nothing else from the
// match.
MilestoneTracker::MilestoneTracker(regex::Regex exit_code_re)
    : exit_code_re_(std::move(exit_code_re)) {}

std::optional<std::string> MilestoneTracker::observe_command(
    std::string_view cmd, std::optional<std::string_view> call_id) {
    auto category = classify_milestone_command(cmd);
    if (!category) return std::nullopt;
    // Advances only for commands that are milestones, giving each one a number of its own for
    // ordering and for matching results.
    sequence_ += 1;
    Value& entry = summary_.member(*category);
    if (!entry.is_map()) {
        // first_sequence is written once and later orders the steps, while last_sequence follows
        // the newest command. Tests at 1 and 3 leave first 1, last 3 and count 2; last_failed
        // stays null until a result is resolved.
        entry = Map{{"count", 0}, {"last_failed", nullptr}, {"first_sequence", sequence_}};
    }
    Map& fields = entry.as_map();
    fields.set("count", fields["count"].as_int() + 1);
    fields.set("last_sequence", sequence_);
    if (call_id && !call_id->empty()) {
        auto parked = std::find_if(pending_.begin(), pending_.end(),
                                   [&](const auto& item) { return item.first == *call_id; });
        if (parked != pending_.end()) {
            // A repeated call id takes over its old entry, so an id is never parked twice and
            // resolve finds the newer command.
            parked->second = Pending{*category, sequence_};
        } else {
            // New entries go to the end, so the first is the one parked longest. Once dropped, its
            // output finds no entry and leaves last_failed as it was.
            if (pending_.size() >= MAX_PENDING) pending_.erase(pending_.begin());
            pending_.emplace_back(std::string(*call_id), Pending{*category, sequence_});
        }
    }
    return category;
}

bool MilestoneTracker::is_pending(std::string_view call_id) const {
    return std::any_of(pending_.begin(), pending_.end(),
                       [&](const auto& item) { return item.first == call_id; });
}

void MilestoneTracker::resolve(const Value& call_id, const Value& output) {
    if (!call_id.is_string()) return;
    auto parked = std::find_if(pending_.begin(), pending_.end(),
                               [&](const auto& item) { return item.first == call_id.as_string(); });
    if (parked == pending_.end()) return;
    // Copied before the erase, which would leave the iterator dangling. The entry goes even when
    // the output turns out to be unusable, so a result is taken at most once for a parked call.
    const Pending pending = parked->second;
    pending_.erase(parked);
    if (!output.is_string()) return;
    const auto exit_match = exit_code_re_.search(output.as_string()).value();
    if (!exit_match) return;
    const auto code = exit_match->group(1);
    if (!code) return;
    Value* entry = summary_.find(pending.category);
    if (entry == nullptr || !entry->is_map()) return;
    // Results may arrive out of order. If tests ran at 1 and 2 and the output of 1 comes last,
    // last_sequence is 2 and the older result is ignored, so last_failed is not overwritten by a
    // stale run.
    if ((*entry)["last_sequence"].int_or(-1) != pending.sequence) return;
    // Looks at the digits without converting them, so a code of any length cannot overflow: "0"
    // and "00" mean success, "137" means failure.
    const bool nonzero = code->find_first_not_of('0') != std::string_view::npos;
    entry->as_map().set("last_failed", nonzero);
}

// ---- Activity steps ------------------------------------------------------------------------

List derive_activity_steps(const List& trace, const List& written_files, const List& commands,
                           const Map& milestone_summary, const ToolVocabulary& vocab) {
    // Steps come out in the order their categories are first marked: trace rows, then command
    // records, then the milestone summary, and last the kinds known only from files. Moving one of
    // these blocks changes the order of the result.
    std::size_t test_files = 0;
    std::size_t migration_files = 0;
    for (const Value& written : written_files) {
        const Value* path = require_map(written, "written file").find("path");
        if (path == nullptr || !path->is_string())
            malformed("written file without a text \"path\"");
        const auto kind = classify_written_file_kind(path->as_string());
        if (kind == "test") ++test_files;
        if (kind == "migration") ++migration_files;
    }
    // Five files with one test and one migration leave three. The subtraction cannot go below
    // zero, since each file was added to at most one of the two counts.
    const auto plain_edited =
        static_cast<std::int64_t>(written_files.size() - test_files - migration_files);

    StepTally tally;
    for (const Value& row : trace) {
        const Map& fields = require_map(row, "trace row");
        const auto category = trace_category(fields["tool"], vocab);
        if (!category) continue;
        // Several rows can share a category, so their counts add up: two read tools with 4 and 2
        // calls make "explore" 6.
        tally.trace_counts[*category] += int_member(fields, "count", 0);
        tally.mark(*category);
    }

    for (const Value& record : commands) {
        const Map& fields = require_map(record, "command record");
        const Value* command = fields.find("command");
        if (command != nullptr && !command->is_string()) malformed("\"command\" is not text");
        const auto category = classify_milestone_command(command ? command->as_string() : "");
        if (!category) continue;
        tally.cmd_counts[*category] += 1;
        const Value& failed = fields["failed"];
        // A record without a clear outcome leaves the earlier one standing; otherwise the last
        // record of the category decides.
        if (failed.is_bool()) tally.cmd_last_failed[*category] = failed;
        tally.mark(*category);
    }

    // The pointers lead into milestone_summary, which outlives this list, so the entries are
    // sorted without being copied.
    std::vector<std::pair<std::string, const Map*>> entries;
    for (const auto& [category, entry] : milestone_summary)
        entries.emplace_back(category, &require_map(entry, "milestone summary entry"));
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return int_member(*a.second, "first_sequence", 0) <
               int_member(*b.second, "first_sequence", 0);
    });
    for (const auto& [category, entry] : entries) {
        // The summary replaces what the command records gave for the same category instead of
        // adding to it: 2 from the records and 5 from the summary make 5. The outcome is replaced
        // as well, even by null.
        tally.cmd_counts[category] = int_member(*entry, "count", 0);
        tally.cmd_last_failed[category] = (*entry)["last_failed"];
        tally.mark(category);
    }

    // If the trace already marked "edit", it keeps that earlier place. The mark here serves files
    // that no trace row accounts for.
    if (plain_edited > 0) tally.mark("edit");
    if (test_files > 0) tally.mark("wrote-tests");
    if (migration_files > 0) tally.mark("migrations");

    List steps;
    for (const auto& kind : tally.order()) {
        // A category that was marked but has nothing to tell, such as "edit" when all files were
        // tests, gives none and is left out.
        if (auto emitted = emit_step(kind, tally, plain_edited, test_files))
            steps.push_back(std::move(*emitted));
    }
    return steps;
}

}  // namespace tavrin::session_facts
