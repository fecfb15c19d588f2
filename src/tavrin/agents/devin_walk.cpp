/*
 * Replays the stored messages of one Devin session into a DevinSessionWalk, from which the
 * telemetry and session facts are made. The walk first reads the model and the raw rows, keeping
 * the last row of each message id, then closes the database and decodes the messages in order.
 * Assistant messages supply request metrics and tool calls, and each call is spread over the
 * histogram, the trace, the written files and the milestones. Tool messages pass their content to
 * the milestones under the id of the call they answer. Token totals are computed from the stored
 * metrics when asked for.
 */
#include "tavrin/agents/devin_walk.hpp"

#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/agents/adapter.hpp"
#include "tavrin/agents/devin_store.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/json_lines.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/regex.hpp"
#include "tavrin/utils/saturating.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/text_map.hpp"

namespace tavrin::devin {

// Tells the shared session_facts code which Devin tools read, write, search the web or run
// commands, and which arguments hold a path or label. record_write tries the same keys as
// write_path_keys in the same order, so change both together. "mcp_call_tool" and "skill" are
// absent because observe_tool_call handles them before this table is used.
const session_facts::ToolVocabulary DEVIN_VOCAB{
    .name = "devin",
    .read_tools = {"read", "grep", "find_file_by_name", "notebook_read"},
    .write_tools = {"write", "edit", "notebook_edit"},
    .agent_tools = {"run_subagent"},
    .web_tools = {"webfetch", "web_search"},
    .shell_tools = SHELL_TOOLS,
    .read_path_keys = {"file_path", "path", "notebook_path"},
    .read_label_keys = {"pattern"},
    .write_path_keys = {"file_path", "notebook_path"},
    .agent_label_keys = {"title", "task"},
    .web_label_keys = {"query", "url"},
    .command_keys = {"command"},
};

namespace {

// Compiled once, on first use. In "Exit code: 127" the group captures "127"; the blank after the
// colon is optional.
const regex::Regex& exit_code_re() {
    static const regex::Regex re = regex::Regex::compile(R"(Exit code:\s*(\d+))").value();
    return re;
}

// An empty string counts as missing, so callers can use the returned id, name or path without
// testing it again.
std::optional<std::string_view> non_empty_string_in(const Map& map, std::string_view key) {
    auto text = map.text_view(key);
    if (text && text->empty()) return std::nullopt;
    return text;
}

// A metric that is not there counts as 0, so an incomplete set of metrics still adds up.
std::int64_t count_in(const Map& metrics, std::string_view key) {
    const Value* value = metrics.find(key);
    return value != nullptr ? adapter::safe_int(*value) : 0;
}

// The messages a walk uses: the last row of each message id of an assistant or tool message,
// at the place of the id's first row. Rows are only identified here; a message is decoded in
// full once, after the last row of the session was read.
class Messages {
  public:
    void add(std::string_view row) {
        // Devin writes the role as a plain JSON string, so a row that names neither role is
        // no message the walk uses and is passed over undecoded.
        if (!text::contains(row, "\"assistant\"") && !text::contains(row, "\"tool\"")) return;
        // Decodes just the two members needed to place the row; the optionals come back in the
        // order of NAMES.
        const auto members = decoder_.decode_members(row, NAMES);
        if (!members) return;
        const std::optional<Value>& id = (*members)[0];
        const std::optional<Value>& role = (*members)[1];
        if (!id || !id->is_string() || id->as_string().empty() || !role || !role->is_string())
            return;
        // The text test above can also hit a row that merely quotes one of these words, so the
        // decoded role decides.
        if (role->as_string() != "assistant" && role->as_string() != "tool") return;
        const std::string& message_id = id->as_string();
        // Rows A, B and then a newer A leave two entries, the newer A first and B second.
        if (const auto found = index_.find(message_id); found != index_.end()) {
            rows_[found->second].assign(row);  // a later row carries the finished message
            return;
        }
        // The size is read before the append, so it is the position the new row is about to take.
        index_.emplace(message_id, rows_.size());
        rows_.emplace_back(row);
    }

    // Each message decoded, in order.
    template <class Visit>
    void each(Visit&& visit) {
        for (const std::string& row : rows_) {
            // A row that does not decode to a JSON object is skipped and the others are still
            // visited.
            const auto message = decoder_.decode(row);
            if (message && message->is_map()) visit(message->as_map());
        }
    }

  private:
    static constexpr std::array<std::string_view, 2> NAMES{"message_id", "role"};
    json_lines::Decoder decoder_;
    // Message id to position in rows_. Rows are overwritten in place or appended, never removed,
    // so a stored position stays valid.
    TextMap<std::size_t> index_;
    std::vector<std::string> rows_;
};

// Reads the session's model and its rows; none when the session has no row.
std::optional<std::optional<std::string>> read_session(const sqlite::Connection& db,
                                                       const std::string& session_id,
                                                       Messages& messages) {
    // The result has two levels: the outer none means there is no such session, the inner none
    // that the session exists but its model is empty or not text.
    auto session = db.prepare("SELECT model FROM sessions WHERE id = ?");
    session.bind(1, session_id);
    if (!session.step()) return std::nullopt;
    std::optional<std::string> model;
    if (session.column_type(0) == sqlite::ColumnType::text && !session.text(0)->empty())
        model = std::string(*session.text(0));
    // The order decides which row of a message id counts as the last one, and the order in which
    // the session is replayed.
    auto rows =
        db.prepare("SELECT chat_message FROM message_nodes WHERE session_id = ? ORDER BY row_id");
    rows.bind(1, session_id);
    while (rows.step()) {
        if (rows.column_type(0) == sqlite::ColumnType::text) messages.add(*rows.text(0));
    }
    return model;
}

void assistant_message(DevinSessionWalk& walk, const Map& message, const fs::path& repo_root,
                       TextSet& observed_calls) {
    static const Map no_metadata;
    const Map* metadata = message.find_map("metadata");
    if (metadata == nullptr) metadata = &no_metadata;
    const auto request_id = non_empty_string_in(*metadata, "request_id");
    const Map* metrics = metadata->find_map("metrics");
    // Keyed by request id, so several messages of one request make one entry and its tokens are
    // not counted once per message.
    if (request_id && metrics != nullptr)
        walk.request_metrics.set(std::string(*request_id), *metrics);
    const Value* calls = message.find("tool_calls");
    if (calls == nullptr || !calls->is_list()) return;
    for (const Value& call : calls->as_list()) {
        if (!call.is_map()) continue;
        if (const auto id = non_empty_string_in(call.as_map(), "id")) {
            // The set spans the whole session, so a call repeated in a later message is counted
            // once. A call without an id cannot be recognised again and is counted each time.
            if (observed_calls.contains(*id)) continue;
            observed_calls.emplace(*id);
        }
        observe_tool_call(walk, call.as_map(), repo_root);
    }
}

// An MCP tool called through Devin's one generic tool, which names the server and the tool in
// its arguments.
void observe_mcp_call(DevinSessionWalk& state, const Map& arguments) {
    const auto server = non_empty_string_in(arguments, "server_name");
    const auto tool = non_empty_string_in(arguments, "tool_name");
    // Without both names no full tool name can be formed, so the call is counted under the generic
    // tool's own name.
    if (!server || !tool) {
        state.histogram.observe("mcp_call_tool");
        state.trace_agg.add("Other", "mcp_call_tool");
        return;
    }
    // Server "files" and tool "list" give "mcp__files__list", the form the histogram helpers below
    // are asked about.
    const std::string name = "mcp__" + std::string(*server) + "__" + std::string(*tool);
    std::optional<std::string_view> memory_key;
    // The key sits in the nested "arguments" of the called tool, not beside server_name, and is
    // looked up for memory tools only.
    if (tool_histogram::is_tavrin_memory_tool(name)) {
        if (const Map* nested = arguments.find_map("arguments"))
            memory_key = nested->text_view("key");
    }
    state.histogram.observe(name, {.memory_key = memory_key});
    const auto own_tool = tool_histogram::tavrin_mcp_tool(name);
    // The result can be present yet empty; such a name goes under "Other" like any foreign tool.
    if (own_tool && !own_tool->empty()) {
        state.trace_agg.add("tavrin", *own_tool);
    } else {
        state.trace_agg.add("Other", name);
    }
}

void observe_skill_call(DevinSessionWalk& state, const Map& arguments) {
    // A call that names no subcommand counts as an invocation. Just an invocation with a skill
    // name is recorded as "Skill" with that name; others are counted as plain "skill", and the
    // trace shows both alike.
    const std::string_view subcommand = arguments.text_view("command").value_or("invoke");
    const auto skill = arguments.text_view("skill");
    if (subcommand == "invoke" && skill && !skill->empty()) {
        state.histogram.observe("Skill", {.skill = skill});
    } else {
        state.histogram.observe("skill");
    }
    state.trace_agg.add("Other", "skill");
}

void record_write(DevinSessionWalk& state, std::string_view name, const Map& arguments,
                  const fs::path& repo_root) {
    auto path = non_empty_string_in(arguments, "file_path");
    if (!path) path = non_empty_string_in(arguments, "notebook_path");
    if (!path) return;
    // Probed where the agent wrote it: a relative path lies under the repository, whatever
    // folder this process runs in. The entry keeps the path as written.
    const fs::path written(*path);
    const fs::path probed = written.is_relative() ? repo_root / written : written;
    // Devin's "write" is passed as "Write", while the edit tools keep their own names.
    std::string change =
        session_facts::classify_write(name == "write" ? "Write" : name, probed, DEVIN_VOCAB);
    const std::string key(*path);
    // The limit holds back new paths only: once it is reached, a path already listed can still
    // have its change replaced by a later write.
    if (!state.written.contains(key) && state.written.size() >= session_facts::MAX_WRITTEN_FILES)
        return;
    state.written.set(key, Map{{"path", key}, {"change", std::move(change)}});
}

}  // namespace

DevinSessionWalk::DevinSessionWalk() : milestones(exit_code_re()) {}

std::optional<Map> DevinSessionWalk::token_summary() const {
    // None, rather than a map of zeros, tells callers that no request was measured.
    if (request_metrics.empty()) return std::nullopt;
    std::int64_t uncached = 0;
    std::int64_t cache_read = 0;
    std::int64_t cache_creation = 0;
    std::int64_t output = 0;
    for (const auto& [request, metrics] : request_metrics) {
        const Map& counts = metrics.as_map();
        // Saturating sums stay at the limit of the type instead of overflowing, which would be
        // undefined for signed integers.
        uncached = saturating::add(uncached, count_in(counts, "input_tokens"));
        cache_read = saturating::add(cache_read, count_in(counts, "cache_read_tokens"));
        cache_creation = saturating::add(cache_creation, count_in(counts, "cache_creation_tokens"));
        output = saturating::add(output, count_in(counts, "output_tokens"));
    }
    const auto number = [](std::int64_t n) { return Value(static_cast<long long>(n)); };
    // "input" is the whole prompt: 100 uncached, 900 read from cache and 50 written to it give
    // input 1050 and input_uncached 100.
    return Map{
        {"input", number(saturating::add(saturating::add(uncached, cache_read), cache_creation))},
        {"output", number(output)},
        {"cache_read", number(cache_read)},
        {"cache_creation", number(cache_creation)},
        {"input_uncached", number(uncached)}};
}

std::optional<std::int64_t> DevinSessionWalk::last_request_prompt_total() const {
    if (request_metrics.empty()) return std::nullopt;
    // Takes the last entry alone, not a sum over requests, and relies on the emptiness check
    // above. Counts of 200, 3000 and 100 give 3300, which build_session_facts reports as the used
    // context.
    const Map& last = (request_metrics.end() - 1)->second.as_map();
    return saturating::add(
        saturating::add(count_in(last, "input_tokens"), count_in(last, "cache_read_tokens")),
        count_in(last, "cache_creation_tokens"));
}

std::optional<DevinSessionWalk> walk_session(const std::string& session_id,
                                             std::optional<std::set<std::string>> memory_keys,
                                             const fs::path& repo_root) {
    const auto db = session_db_path();
    if (!db) return std::nullopt;
    auto connection = connect(*db);
    if (!connection) return std::nullopt;
    DevinSessionWalk walk;
    walk.histogram = tool_histogram::ToolHistogram(std::move(memory_keys));
    Messages messages;
    try {
        auto model = read_session(*connection, session_id, messages);
        if (!model) return std::nullopt;
        walk.model = std::move(*model);
    } catch (const sqlite::Error& failure) {
        log::debug("Devin session walk query failed\n" + best_effort::error_details(failure));
        return std::nullopt;
    }
    // Messages holds copies of the rows, so the connection can go before decoding starts and
    // Devin's store is not kept open meanwhile.
    connection.reset();
    // Lives outside the callback so that repeated calls are recognised across messages.
    TextSet observed_calls;
    messages.each([&](const Map& message) {
        // Messages keeps two roles, so whatever is not a tool message goes on as an assistant
        // message. A missing call id or content is passed on as an empty value.
        if (message.text_view("role") == "tool") {
            const Value* call_id = message.find("tool_call_id");
            const Value* content = message.find("content");
            walk.milestones.resolve(call_id != nullptr ? *call_id : Value(),
                                    content != nullptr ? *content : Value());
            return;
        }
        assistant_message(walk, message, repo_root, observed_calls);
    });
    return walk;
}

void observe_tool_call(DevinSessionWalk& state, const Map& call, const fs::path& repo_root) {
    const auto name = non_empty_string_in(call, "name");
    // Returns before saw_tool_event is set, so a nameless call does not make the trace count as
    // supported.
    if (!name) return;
    static const Map no_arguments;
    const Map* arguments = call.find_map("arguments");
    if (arguments == nullptr) arguments = &no_arguments;
    state.saw_tool_event = true;
    const auto command = arguments->text_view("command");
    // These two tools do their own counting and return, so the general counting below does not
    // count them a second time.
    if (*name == "mcp_call_tool") return observe_mcp_call(state, *arguments);
    if (*name == "skill") return observe_skill_call(state, *arguments);
    state.histogram.observe(*name, {.command = command, .shell_tools = &SHELL_TOOLS});
    session_facts::classify_tool(*name, Value(*arguments), state.trace_agg, DEVIN_VOCAB);
    if (DEVIN_VOCAB.write_tools.contains(*name)) {
        record_write(state, *name, *arguments, repo_root);
    } else if (SHELL_TOOLS.contains(*name) && command && !command->empty()) {
        // The id is passed along so that a later tool message with the same tool_call_id can be
        // matched to this command.
        state.milestones.observe_command(text::strip(*command), call.text_view("id"));
    }
}

}  // namespace tavrin::devin
