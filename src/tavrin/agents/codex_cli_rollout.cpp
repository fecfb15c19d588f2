/*
 * Reads a Codex rollout line by line and gathers its model, token totals, tool use, milestones and
 * written files in one CodexSessionWalk. Each line is first sorted by its raw text, so that bulk
 * records are dropped undecoded; the rest are decoded and sent to a handler for their kind. Calls
 * come before their outputs: a call parks its patch changes or its command under its call id, and
 * the output line settles them, so lines must be fed in file order. Files count as written only
 * once a success is reported. The free functions at the end interpret commands and patches for the
 * walk.
 */
#include "tavrin/agents/codex_cli_rollout.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "tavrin/agents/adapter.hpp"
#include "tavrin/agents/codex_cli_discovery.hpp"
#include "tavrin/agents/context_makeup.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/json_lines.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/regex.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::codex_cli {
namespace {

// Compiled on first use and kept for the life of the process. raw_patch_changes reads the groups
// by number, so a changed pattern must keep the verb in group 1 and the path in group 2.
const regex::Regex& apply_patch_file_re() {
    static const regex::Regex re =
        regex::Regex::compile(APPLY_PATCH_FILE_RE, {.multiline = true}).value();
    return re;
}

const regex::Regex& custom_tool_success_re() {
    static const regex::Regex re = regex::Regex::compile(CUSTOM_TOOL_SUCCESS_RE).value();
    return re;
}

// The milestones of each walk are constructed with this pattern; being static, it outlives the
// walks.
const regex::Regex& exit_code_re() {
    static const regex::Regex re = regex::Regex::compile(EXIT_CODE_RE).value();
    return re;
}

// The JSON value of a text nested in a rollout value (function arguments, tool input), or none.
std::optional<Value> decode_nested(std::string_view text) {
    // One decoder per thread, separate from the walker's own, so that decoding a nested text does
    // not disturb the record it came from.
    thread_local json_lines::Decoder decoder;
    return decoder.decode(text);
}

bool is_string(const Value* value) { return value != nullptr && value->is_string(); }
bool is_true(const Value& value) { return value.is_bool() && value.as_bool(); }
// A boolean passes as a count too, so a usage entry is turned away only when the figure is missing
// or of another kind, such as text.
bool is_count(const Value& value) { return value.is_number() || value.is_bool(); }

// A non-empty string member's text, or none.
std::optional<std::string_view> nonempty_text(const Map& fields, std::string_view key) {
    // The result is a view into `fields` and must not be used after that map changes or goes away.
    const auto text = fields.text_view(key);
    return text && !text->empty() ? text : std::nullopt;
}

// The elements of a list as text, joined with single blanks.
std::string joined(const List& words) {
    std::string out;
    for (std::size_t index = 0; index < words.size(); ++index) {
        if (index > 0) out += ' ';
        // Elements need not be strings here: trace_command passes lists unchecked, while
        // custom_tool_command rejects a list with a non-string element first. The list ["git",
        // "status"] gives "git status".
        out += str(words[index]);
    }
    return out;
}

// Whether two cumulative totals carry the same figures that the telemetry reads.
bool same_token_figures(const Map& left, const Map& right) {
    // Only these three figures are compared, so totals that differ in some other member still
    // count as the same.
    return std::ranges::all_of(
        std::array<std::string_view, 3>{"input_tokens", "cached_input_tokens", "output_tokens"},
        [&](std::string_view key) { return left[key] == right[key]; });
}

Map written_entry(std::string_view path, std::string_view change) {
    return Map{{"path", path}, {"change", change}};
}

// ---- Recognising lines before decoding them ----------------------------------------------------

constexpr std::string_view TYPE_MEMBER = "\"type\":\"";
// The leading comma ties this text to the spot right after the record's type. A blank or another
// member in between breaks the match, and the line is decoded instead.
constexpr std::string_view PAYLOAD_TYPE_MEMBER = ",\"payload\":{\"type\":\"";
constexpr std::string_view CALL_ID_MEMBER = "\"call_id\":\"";

// Record kinds the walk never reads.
const session_facts::NameSet SKIPPED_RECORDS{
    "session_meta", "compacted", "inter_agent_communication", "inter_agent_communication_metadata"};
// Payload kinds the walk reads whenever they appear.
const session_facts::NameSet DECODED_PAYLOADS{"token_count", "patch_apply_end", "custom_tool_call",
                                              "function_call", "local_shell_call"};
// The bulk of a rollout: messages, reasoning and the interface's own events.
const session_facts::NameSet SKIPPED_PAYLOADS{"message",
                                              "reasoning",
                                              "web_search_call",
                                              "ghost_snapshot",
                                              "compaction",
                                              "image_generation_call",
                                              "agent_message",
                                              "user_message",
                                              "agent_reasoning",
                                              "agent_reasoning_raw_content",
                                              "agent_reasoning_section_break",
                                              "exec_command_begin",
                                              "exec_command_end",
                                              "exec_command_output_delta",
                                              "patch_apply_begin",
                                              "turn_diff",
                                              "mcp_tool_call_begin",
                                              "mcp_tool_call_end",
                                              "task_started",
                                              "task_complete",
                                              "turn_aborted",
                                              "web_search_begin",
                                              "web_search_end",
                                              "plan_update",
                                              "view_image_tool_call",
                                              "background_event",
                                              "stream_error",
                                              "error"};

// The first two settle a line at once. The two output kinds leave the decision to
// RolloutWalker::wanted, which knows whether any call still waits for such an output.
enum class LineUse { skip, decode, shell_output, custom_output };

// The text of a string member that starts right after `opening` (its name, colon and opening
// quote), moving `from` past its closing quote; none when it holds an escape. Inside JSON
// strings quotes are escaped, so what matches is a real member.
std::optional<std::string_view> member_text(std::string_view line, std::size_t at,
                                            std::string_view opening, std::size_t& from) {
    // `at` is often the direct result of a find, and adding the length to npos would wrap round to
    // a small, wrong offset.
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t start = at + opening.size();
    const std::size_t end = line.find('"', start);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view text = line.substr(start, end - start);
    // The closing quote was taken to be the first one found, which may be an escaped quote inside
    // the value: a"b, written a\"b, would end after the backslash. Any backslash therefore gives
    // up on the raw reading and leaves the line to the decoder.
    if (text.find('\\') != std::string_view::npos) return std::nullopt;
    from = end + 1;
    return text;
}

// What to do with a line, judged by the kinds Codex writes: the record's "type" as its first
// member of that name, and the payload's "type" as the payload's first member, right after the
// record's type. A line written any other way is decoded, so the judgement only saves work.
LineUse line_use(std::string_view line) {
    // For {"type":"response_item","payload":{"type":"message",... the first call yields
    // response_item and leaves `pos` on the comma after it. The rest then starts with
    // PAYLOAD_TYPE_MEMBER, the second call yields message, and the line is skipped.
    std::size_t pos = 0;
    const auto record = member_text(line, line.find(TYPE_MEMBER), TYPE_MEMBER, pos);
    if (!record) return LineUse::decode;
    // Records of other kinds have no payload type to judge by. Those the walk reads, such as
    // "turn_context", "world_state" and "token_usage_record", are absent from the skip list and so
    // get decoded; adding one there would silence its handler.
    if (*record != "response_item" && *record != "event_msg")
        return SKIPPED_RECORDS.contains(*record) ? LineUse::skip : LineUse::decode;
    const auto payload = line.substr(pos).starts_with(PAYLOAD_TYPE_MEMBER)
                             ? member_text(line, pos, PAYLOAD_TYPE_MEMBER, pos)
                             : std::nullopt;
    if (!payload || DECODED_PAYLOADS.contains(*payload)) return LineUse::decode;
    if (*payload == "function_call_output" || *payload == "local_shell_call_output")
        return LineUse::shell_output;
    if (*payload == "custom_tool_call_output") return LineUse::custom_output;
    // An unlisted payload kind is decoded, so a kind that is new to Codex costs time but is not
    // lost before response_item or event can look at it.
    return SKIPPED_PAYLOADS.contains(*payload) ? LineUse::skip : LineUse::decode;
}

// The "call_id" of an output line as written, or none when it is not written plainly.
std::optional<std::string_view> written_call_id(std::string_view line) {
    std::size_t end = 0;
    return member_text(line, line.find(CALL_ID_MEMBER), CALL_ID_MEMBER, end);
}

// ---- The walk --------------------------------------------------------------------------------

// The trace's reading of a call's command: "cmd" before "command", lists joined.
std::string trace_command(const Value& payload) {
    const Value& arguments = payload["arguments"];
    // `source` points either at the payload or into `decoded`, which is declared at this level so
    // that it outlives the pointer.
    const Value* source = &payload;
    std::optional<Value> decoded;
    if (arguments.is_string()) {
        decoded = decode_nested(arguments.as_string());
        // Arguments that are not a JSON object give an empty command, and trace_call then goes by
        // the tool's name.
        if (!decoded || !decoded->is_map()) return std::string();
        source = &*decoded;
        if (const Value* cmd = source->get("cmd"); is_string(cmd)) return cmd->as_string();
    }
    const Value& command = (*source)["command"];
    if (command.is_string()) return command.as_string();
    if (command.is_list()) return joined(command.as_list());
    return std::string();
}

// Holds the state of one rollout while its lines are fed in. Use one walker per rollout: pending
// calls and the last totals carry over from line to line and would mix two sessions.
class RolloutWalker {
  public:
    void read_line(std::string_view raw) {
        const std::string_view line = text::strip(raw);
        if (line.empty() || !wanted(line)) return;
        const auto record = decoder_.decode_padded(line);
        if (!record || !record->is_map()) return;
        const Value& type = (*record)["type"];
        const Value& payload = (*record)["payload"];
        // The handlers rely on this check: they call payload.members() without testing again that
        // the payload is an object.
        if (!type.is_string() || !payload.is_map()) return;
        const std::string& kind = type.as_string();
        if (kind == "turn_context") {
            turn_context(payload);
        } else if (kind == "world_state") {
            world_state(payload);
        } else if (kind == "event_msg") {
            event(payload);
        } else if (kind == "response_item") {
            response_item(payload);
        } else if (kind == "token_usage_record") {
            token_usage_record(payload);
        }
    }

    // Moves the state out, which is why it can be called only on an expiring walker; no line may
    // be read afterwards.
    CodexSessionWalk finish() && { return std::move(state_); }

  private:
    // Decides whether a line is worth decoding. Output lines can be very long, so one is decoded
    // only when a call it could settle is pending. That makes the answer depend on the lines read
    // before it.
    bool wanted(std::string_view line) const {
        std::optional<std::string_view> call_id;
        switch (line_use(line)) {
            case LineUse::skip:
                return false;
            case LineUse::decode:
                return true;
            case LineUse::shell_output:
                if (!state_.milestones.has_pending()) return false;
                call_id = written_call_id(line);
                // An id that could not be read from the raw text may still belong to a pending
                // call, so the line is decoded and the handler looks the id up itself.
                return !call_id || state_.milestones.is_pending(*call_id);
            case LineUse::custom_output:
                if (state_.pending_patch_changes.empty()) return false;
                call_id = written_call_id(line);
                return !call_id || state_.pending_patch_changes.contains(*call_id);
        }
        return true;
    }

    // The latest usable model name wins. A context with a missing or blank name keeps the earlier
    // one.
    void turn_context(const Value& payload) {
        const Value& model = payload["model"];
        if (!model.is_string()) return;
        const std::string_view stripped = text::strip(model.as_string());
        if (!stripped.empty()) state_.model = std::string(stripped);
    }

    void world_state(const Value& payload) {
        // A record not marked full is ignored. A full one replaces both estimates, including with
        // none: if it has no "agents_md" text, the instruction figure of an earlier state is
        // cleared and not carried on.
        if (!is_true(payload["full"])) return;
        std::optional<std::int64_t> instructions;
        std::optional<std::int64_t> skills;
        if (const Map* state = payload.members().find_map("state")) {
            if (const Map* agents_md = state->find_map("agents_md"))
                if (const auto text = nonempty_text(*agents_md, "text"))
                    instructions = tokens_of(*text);
            if (const Map* host_skills = state->find_map("host_skills");
                host_skills && is_true((*host_skills)["includeInstructions"]))
                if (const auto body = nonempty_text(*host_skills, "body"))
                    skills = tokens_of(*body);
        }
        state_.context_instruction_tokens = instructions;
        state_.context_skill_tokens = skills;
    }

    // The estimate works on characters, so code points are counted and not bytes: a two-byte "é"
    // counts once.
    static std::int64_t tokens_of(std::string_view text) {
        return context_makeup::estimate_tokens_from_chars(
            static_cast<std::int64_t>(text::code_point_count(text)));
    }

    void event(const Value& payload) {
        const Value& type = payload["type"];
        if (!type.is_string()) return;
        if (type.as_string() == "patch_apply_end") {
            patch_applied(payload);
        } else if (type.as_string() == "token_count") {
            token_count(payload);
        }
    }

    void patch_applied(const Value& payload) {
        const auto call_id = nonempty_text(payload.members(), "call_id");
        if (!call_id) return;
        state_.saw_tool_event = true;
        if (is_true(payload["success"]))
            record_written_changes(state_, structured_patch_changes(payload));
        // Dropped on success and on failure alike. The event has settled the patch, so the tool
        // output that follows finds nothing parked and cannot record the same call again from its
        // raw text.
        state_.pending_patch_changes.erase(*call_id);
    }

    void token_count(const Value& payload) {
        const Map* info = payload.members().find_map("info");
        if (info == nullptr) return;
        // The totals are taken before the last turn is looked at, so an entry without usable
        // "last_token_usage" still updates them. Such an entry leaves the last turn's usage and
        // window as they were.
        if (const Map* totals = info->find_map("total_token_usage")) session_totals(*totals);
        const Map* last = info->find_map("last_token_usage");
        if (last == nullptr || !is_count((*last)["input_tokens"])) return;
        state_.last_turn_usage = *last;
        const Value& window = (*info)["model_context_window"];
        // Usage and window are kept as a pair from the same entry: when this one names no window,
        // the older window is cleared.
        state_.last_context_window = is_count(window) ? std::optional(window) : std::nullopt;
    }

    // Codex writes a response's usage record before the response's tool calls run and its token
    // count only after they finish, so a commit made by such a call finds only the record.
    void token_usage_record(const Value& payload) {
        if (const Map* totals = payload.members().find_map("thread_token_usage"))
            session_totals(*totals);
    }

    // Takes the session's cumulative totals as they now stand. A response's usage record and its
    // later token count report the same totals, as does a token count Codex repeats when it
    // refreshes its interface or rate limits; none of these is another API call.
    void session_totals(const Map& totals) {
        // Totals of 100 input, 0 cached and 20 output raise the count to 1. The same three figures
        // again leave it at 1, and 250, 100 and 45 raise it to 2. The comparison must come before
        // the assignment below, or no change would ever be seen.
        if (!state_.last_total_token_usage ||
            !same_token_figures(*state_.last_total_token_usage, totals))
            ++state_.token_count_entries;
        state_.last_total_token_usage = totals;
    }

    void response_item(const Value& payload) {
        const Value& type = payload["type"];
        if (!type.is_string()) return;
        const std::string& kind = type.as_string();
        if (kind == "custom_tool_call") {
            custom_tool_call(payload);
        } else if (kind == "custom_tool_call_output") {
            custom_tool_output(payload);
        } else if (kind == "function_call_output" || kind == "local_shell_call_output") {
            state_.milestones.resolve(payload["call_id"], payload["output"]);
        } else if (kind == "function_call" || kind == "local_shell_call") {
            shell_or_function_call(payload, kind == "local_shell_call");
        }
    }

    // Counts the call in the histogram, then treats it by name: "exec" gets a fixed trace label,
    // "apply_patch" gets no trace entry but has its changes parked, and other tools are traced by
    // name.
    void custom_tool_call(const Value& payload) {
        state_.saw_tool_event = true;
        const Value& name_value = payload["name"];
        const std::string name = name_value.is_string() ? name_value.as_string() : "custom_tool";
        if (CODEX_CUSTOM_SHELL_TOOLS.contains(name)) {
            // The histogram is given a view of this text, so the string is held in a local until
            // observe returns.
            const auto command = custom_tool_command(payload);
            state_.histogram.observe(
                name,
                {.command = command ? std::optional<std::string_view>(*command) : std::nullopt,
                 .shell_tools = &CODEX_CUSTOM_SHELL_TOOLS});
        } else {
            state_.histogram.observe(name);
        }
        if (name == "exec") {
            state_.trace_agg.add("Exec", "code-mode cell");
        } else if (name == "apply_patch") {
            // Nothing is written down yet, since the patch may still fail. A call without an id is
            // not parked, because no output could be matched to it.
            if (const auto call_id = nonempty_text(payload.members(), "call_id"))
                remember_pending(state_.pending_patch_changes, std::string(*call_id),
                                 raw_patch_changes(payload["input"]));
        } else {
            state_.trace_agg.add("Other", name);
        }
    }

    void custom_tool_output(const Value& payload) {
        const Value& call_id = payload["call_id"];
        if (!call_id.is_string()) return;
        Value* parked = state_.pending_patch_changes.find(call_id.as_string());
        if (parked == nullptr) return;
        // Moved out before the erase, which ends the life of what `parked` points to. Erasing
        // before the output is judged means that a failed patch leaves nothing behind.
        const Value changes = std::move(*parked);
        state_.pending_patch_changes.erase(call_id.as_string());
        const Value& output = payload["output"];
        if (!output.is_string()) return;
        const auto succeeded = custom_tool_success_re().match(output.as_string()).value();
        if (succeeded && changes.is_list()) record_written_changes(state_, changes.as_list());
    }

    // Handles both call kinds. Each reaches the trace, but only a function call is counted in the
    // histogram; a local shell call without a name is traced as "shell".
    void shell_or_function_call(const Value& payload, bool local_shell) {
        state_.saw_tool_event = true;
        const Value& call_id = payload["call_id"];
        const Value& name_value = payload["name"];
        const std::string name = name_value.is_string() ? name_value.as_string()
                                 : local_shell          ? "shell"
                                                        : "tool";
        if (!local_shell && !name.empty())
            observe_codex_tool_call(state_.histogram, name, payload["arguments"]);
        const std::string command(text::strip(trace_command(payload)));
        trace_call(name, command,
                   call_id.is_string() ? std::optional<std::string_view>(call_id.as_string())
                                       : std::nullopt);
    }

    // The system's own commands and MCP tools are not milestones of the session.
    void trace_call(const std::string& name, const std::string& command,
                    std::optional<std::string_view> call_id) {
        // The blank is part of the test, and substr(7) cuts off exactly these seven characters:
        // "tavrin status --all" is traced under "tavrin" with "status". Being tested first, such a
        // command never reaches the milestones, even though a shell tool ran it.
        if (command.starts_with("tavrin ")) {
            const auto words = text::split_whitespace(std::string_view(command).substr(7), 1);
            state_.trace_agg.add("tavrin", words.empty() ? std::string_view() : words.front());
        } else if (const auto own_tool = tool_histogram::tavrin_mcp_tool(name);
                   own_tool && !own_tool->empty()) {
            state_.trace_agg.add("tavrin", *own_tool);
        } else if (!command.empty()) {
            state_.trace_agg.add("Bash", tool_histogram::bash_first_tokens(command));
            // The call id lets the later output line find this command through milestones.resolve,
            // and lets `wanted` tell that output from the others.
            state_.milestones.observe_command(command, call_id);
        } else {
            state_.trace_agg.add("Other", name);
        }
    }

    CodexSessionWalk state_;
    json_lines::Decoder decoder_;
};

}  // namespace

CodexSessionWalk::CodexSessionWalk() : milestones(exit_code_re()) {}

// Returns a walk only when the whole file was read. After a read failure, what was gathered so far
// is thrown away, since partial totals would look like a finished session. An empty file gives an
// untouched walk, not none.
std::optional<CodexSessionWalk> walk_session(const fs::path& path) {
    bounded_file::LineReader lines(path, adapter::MAX_TRANSCRIPT_LINE_BYTES);
    RolloutWalker walker;
    while (const auto line = lines.next()) walker.read_line(*line);
    if (lines.failed()) {
        log::debug("Codex session JSONL read failed: " + path.string());
        return std::nullopt;
    }
    return std::move(walker).finish();
}

// Tools outside the shell set are counted under their own name and their arguments are not looked
// at. For a shell tool, the call is counted even when no command can be read from its arguments.
void observe_codex_tool_call(tool_histogram::ToolHistogram& histogram, std::string_view tool_name,
                             const Value& raw_arguments) {
    if (!CODEX_SHELL_TOOL_NAMES.contains(tool_name)) {
        histogram.observe(tool_name);
        return;
    }
    std::optional<std::string> command;
    if (raw_arguments.is_string()) {
        if (const auto arguments = decode_nested(raw_arguments.as_string());
            arguments && arguments->is_map()) {
            const Value& preferred = (*arguments)["command"];
            // Here "command" comes before "cmd", the reverse of trace_command. The truth test lets
            // an empty "command" fall through to "cmd"; a command given as a list is not a string
            // and leaves the command unset.
            const Value& chosen = preferred.truthy() ? preferred : (*arguments)["cmd"];
            if (chosen.is_string()) command = chosen.as_string();
        }
    }
    // Both shell tools count as the histogram's shell tool, so the system's own commands key
    // by their allow-listed subcommand.
    histogram.observe(
        "Bash", {.command = command ? std::optional<std::string_view>(*command) : std::nullopt});
}

// Finds the command in a custom tool's input, which may be an object, JSON text or plain text. The
// input ls -la is not JSON and is returned as it stands; {"cmd": "ls"} gives ls; JSON text of
// another kind, such as 42, gives none.
std::optional<std::string> custom_tool_command(const Value& payload) {
    const Value& input = payload["input"];
    std::optional<Value> decoded;
    const Value* value = &input;
    if (input.is_string()) {
        decoded = decode_nested(input.as_string());
        if (!decoded) {
            if (input.as_string().empty()) return std::nullopt;
            return input.as_string();
        }
        value = &*decoded;
    }
    if (!value->is_map()) return std::nullopt;
    const Value& preferred = (*value)["command"];
    const Value& command = preferred.truthy() ? preferred : (*value)["cmd"];
    if (command.is_string())
        return command.as_string().empty() ? std::nullopt : std::optional(command.as_string());
    if (!command.is_list()) return std::nullopt;
    const List& words = command.as_list();
    // One element that is not a string rejects the whole list, so no command is made up from a
    // part of it.
    for (const Value& word : words)
        if (!word.is_string()) return std::nullopt;
    std::string text = joined(words);
    return text.empty() ? std::nullopt : std::optional(std::move(text));
}

// Keeps the map within MAX_PENDING_CALLS by dropping its first entry when a new id arrives at the
// limit. An id that is already there is replaced without dropping another. The output of a dropped
// call later finds nothing parked and records no files.
void remember_pending(Map& pending, const std::string& call_id, Value value) {
    if (!pending.contains(call_id) && pending.size() >= MAX_PENDING_CALLS)
        pending.erase(pending.begin()->first);
    pending.set(call_id, std::move(value));
}

// Each change must have a string "path", as written_entry builds it; nothing is tested here. At
// the limit, new paths are dropped but known ones are still updated, so a file added and later
// deleted ends as deleted.
void record_written_changes(CodexSessionWalk& state, const List& changes) {
    for (const Value& change : changes) {
        const std::string& path = change["path"].as_string();
        if (state.written.contains(path) || state.written.size() < session_facts::MAX_WRITTEN_FILES)
            state.written.set(path, change);
    }
}

// Lists the files that a patch text names in its headers, before it is known whether the patch
// succeeded. A header with the verb Update and the path src/a.cpp becomes that path with
// "modified". Input that is not a string gives an empty list.
List raw_patch_changes(const Value& patch_input) {
    static const std::array<std::pair<std::string_view, std::string_view>, 3> actions{
        {{"Add", "added"}, {"Update", "modified"}, {"Delete", "deleted"}}};
    List changes;
    if (!patch_input.is_string()) return changes;
    const std::vector<regex::Match> headers =
        apply_patch_file_re().find_all(patch_input.as_string()).value();
    for (const regex::Match& header : headers) {
        if (changes.size() >= session_facts::MAX_WRITTEN_FILES) break;
        const std::string_view path = text::strip(*header.group(2));
        if (path.empty()) continue;
        // The verb must match exactly, capital included; a header with another verb adds nothing.
        for (const auto& [verb, change] : actions)
            if (header.group(1) == verb) changes.push_back(written_entry(path, change));
    }
    return changes;
}

// Lists the changes of a "patch_apply_end" event, whose "changes" object is keyed by path. Unlike
// the raw reading, it uses lower-case verbs and knows about moves. An event without success gives
// an empty list, and an entry with a blank path or unknown type is passed over alone.
List structured_patch_changes(const Value& payload) {
    static const std::array<std::pair<std::string_view, std::string_view>, 3> actions{
        {{"add", "added"}, {"update", "modified"}, {"delete", "deleted"}}};
    List changes;
    const Value& file_changes = payload["changes"];
    if (!is_true(payload["success"]) || !file_changes.is_map()) return changes;
    for (const auto& [key, change] : file_changes.as_map()) {
        if (changes.size() >= session_facts::MAX_WRITTEN_FILES) break;
        const std::string_view path = text::strip(key);
        if (path.empty() || !change.is_map()) continue;
        const Value& type = change["type"];
        if (!type.is_string()) continue;
        const auto action = std::find_if(actions.begin(), actions.end(), [&](const auto& pair) {
            return pair.first == type.as_string();
        });
        if (action == actions.end()) continue;
        const Value& move_path = change["move_path"];
        const std::string_view target =
            move_path.is_string() ? text::strip(move_path.as_string()) : std::string_view();
        // A move is two changes: updating a.cpp with the move path b.cpp gives a.cpp as deleted
        // and b.cpp as added. On an add or delete, the move path is ignored.
        if (action->first == "update" && !target.empty()) {
            changes.push_back(written_entry(path, "deleted"));
            // The check at the top of the loop made room for one entry only, so the second needs
            // its own. With one place left, the deletion is kept and the addition is dropped.
            if (changes.size() < session_facts::MAX_WRITTEN_FILES)
                changes.push_back(written_entry(target, "added"));
            continue;
        }
        changes.push_back(written_entry(path, action->second));
    }
    return changes;
}

}  // namespace tavrin::codex_cli
