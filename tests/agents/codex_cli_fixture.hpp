/*
 * Builds rollouts in memory, line by line, and writes them to disk for the tests. The typed
 * builder methods all end in record(), which stamps a payload, encodes it and appends it as one
 * line; raw() and without_identity() put text in unchanged, for input that Codex would not write.
 * The builders return the writer, so a rollout reads as a chain of calls. The order of that chain
 * is the order of the lines and also sets their timestamps.
 */
#pragma once
// Codex CLI rollouts laid out as Codex lays them out: <sessions>/YYYY/MM/DD/
// rollout-YYYY-MM-DDThh-mm-ss-<session id>.jsonl, one compact JSON object per line
// {"timestamp", "type", "payload"} in the real record and payload shapes (session_meta,
// turn_context, world_state, event_msg token_count and patch_apply_end, response_item messages,
// function_call, custom_tool_call, local_shell_call and their outputs).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::test::codex {

namespace fs = std::filesystem;

inline constexpr const char* GPT5 = "gpt-5-codex";

// A session id that is a valid UUID, distinct per `n`.
inline std::string session_uuid(int n) {
    // Pads n with zeros to the 12 digits of a UUID's last group, so 42 ends in "000000000042". A
    // negative n would put a minus sign there and make the id invalid.
    const std::string digits = std::to_string(n);
    return "0199a213-81c0-7800-8aa1-" + std::string(12 - digits.size(), '0') + digits;
}

// Codex's token usage object.
struct Usage {
    std::int64_t input = 0;
    std::int64_t cached = 0;
    std::int64_t output = 0;

    // Cached input is part of the input and is not added again: 1000 input, 800 cached and 50
    // output tokens give a total of 1050.
    Value to_value() const {
        return Map{{"input_tokens", static_cast<long long>(input)},
                   {"cached_input_tokens", static_cast<long long>(cached)},
                   {"output_tokens", static_cast<long long>(output)},
                   {"reasoning_output_tokens", 0},
                   {"total_tokens", static_cast<long long>(input + output)}};
    }
};

// Leaves out the spaces after colons and commas and keeps non-ASCII characters as bytes, so that
// lines have the layout the rollout reader's pre-filter recognises. Tests also use it to compare
// whole maps as text.
inline std::string compact(const Value& value) {
    return json::dump(value, {.layout = json::Layout::compact, .ensure_ascii = false});
}

// The lines of one rollout, built in order; the identity record comes first.
class RolloutWriter {
  public:
    RolloutWriter(std::string session_id, std::string cwd) : session_id_(std::move(session_id)) {
        // The payload has to use the member session_id_, because the parameter was already moved
        // from in the initializer list.
        record("session_meta", Map{{"id", session_id_},
                                   {"timestamp", "2025-09-14T10:00:00.000Z"},
                                   {"cwd", std::move(cwd)},
                                   {"originator", "codex_cli_rs"},
                                   {"cli_version", "0.39.0"},
                                   {"instructions", nullptr},
                                   {"git", Map{{"branch", "main"}}}});
    }

    // A rollout whose first line is `first_line` instead of an identity record.
    static RolloutWriter without_identity(std::string session_id, const std::string& first_line) {
        // The writer is built as usual and its first line is then replaced, so the session id
        // still names the file and later timestamps count on from one existing line.
        RolloutWriter rollout(std::move(session_id), "");
        rollout.lines_.front() = first_line;
        return rollout;
    }

    RolloutWriter& record(const std::string& type, Value payload) {
        // The timestamp is taken before the line is added, so the first record gets second 0.
        // Returning the writer lets calls be chained on a temporary, but the reference must not be
        // kept beyond that statement.
        lines_.push_back(compact(
            Map{{"timestamp", next_timestamp()}, {"type", type}, {"payload", std::move(payload)}}));
        return *this;
    }

    RolloutWriter& turn_context(const std::string& model) {
        // The directory here stays "/work" whatever the identity record says, so a reader that
        // took the launch directory from this line would be noticed.
        return record("turn_context", Map{{"cwd", "/work"},
                                          {"approval_policy", "on-request"},
                                          {"sandbox_policy", Map{{"mode", "workspace-write"}}},
                                          {"model", model},
                                          {"effort", "medium"},
                                          {"summary", "auto"}});
    }

    RolloutWriter& user_message(const std::string& text) {
        return record("response_item",
                      Map{{"type", "message"},
                          {"role", "user"},
                          {"content", List{Map{{"type", "input_text"}, {"text", text}}}}});
    }

    RolloutWriter& agent_message(const std::string& text) {
        record("event_msg", Map{{"type", "agent_message"}, {"message", text}});
        return record("response_item",
                      Map{{"type", "message"},
                          {"role", "assistant"},
                          {"content", List{Map{{"type", "output_text"}, {"text", text}}}}});
    }

    // A token count with cumulative totals, the last turn's usage and the model's window.
    RolloutWriter& token_count(const Usage& total, const std::optional<Usage>& last = std::nullopt,
                               Value window = Value(272000)) {
        Map info{{"total_token_usage", total.to_value()}};
        // Without a last turn the key is left out, not set to null. The window is written in
        // either case.
        if (last) info.set("last_token_usage", last->to_value());
        info.set("model_context_window", std::move(window));
        return token_info(std::move(info));
    }

    RolloutWriter& token_info(Value info) {
        return record("event_msg",
                      Map{{"type", "token_count"},
                          {"info", std::move(info)},
                          {"rate_limits", Map{{"primary", Map{{"used_percent", 1.0}}}}}});
    }

    // A function call whose arguments are JSON text (as Codex writes them).
    RolloutWriter& function_call(const std::string& name, const Value& arguments,
                                 const std::string& call_id) {
        // The arguments are encoded twice: a map with cmd set to ls first becomes JSON text, and
        // record() then escapes that text as a string inside the line.
        return function_call_raw(name, Value(compact(arguments)), call_id);
    }

    RolloutWriter& function_call_raw(const std::string& name, Value arguments,
                                     const std::string& call_id) {
        return record("response_item", Map{{"type", "function_call"},
                                           {"name", name},
                                           {"arguments", std::move(arguments)},
                                           {"call_id", call_id}});
    }

    // An exec_command call and its output with the exit code.
    RolloutWriter& exec(const std::string& command, const std::string& call_id, int exit_code = 0) {
        // Both lines carry the same call id, by which a reader can join the exit code in the
        // output to the command.
        function_call("exec_command", Map{{"cmd", command}, {"yield_time_ms", 10000}}, call_id);
        return function_output(call_id,
                               "Chunk ID: 1\nWall time: 0.1 seconds\n"
                               "Process exited with code " +
                                   std::to_string(exit_code) + "\nOutput:\n");
    }

    RolloutWriter& function_output(const std::string& call_id, Value output) {
        return record("response_item", Map{{"type", "function_call_output"},
                                           {"call_id", call_id},
                                           {"output", std::move(output)}});
    }

    RolloutWriter& custom_call(const std::string& name, Value input, const std::string& call_id) {
        return record("response_item", Map{{"type", "custom_tool_call"},
                                           {"status", "completed"},
                                           {"call_id", call_id},
                                           {"name", name},
                                           {"input", std::move(input)}});
    }

    RolloutWriter& custom_output(const std::string& call_id, Value output) {
        return record("response_item", Map{{"type", "custom_tool_call_output"},
                                           {"call_id", call_id},
                                           {"output", std::move(output)}});
    }

    RolloutWriter& local_shell(const std::string& call_id, const List& command) {
        return record("response_item", Map{{"type", "local_shell_call"},
                                           {"call_id", call_id},
                                           {"status", "completed"},
                                           {"command", command}});
    }

    // A patch_apply_end event: `changes` maps each path to {"type", ...}.
    RolloutWriter& patch_end(const std::string& call_id, Value success, Value changes) {
        // The stdout text reports success whatever the success field holds, so a reader has to go
        // by the field.
        return record("event_msg", Map{{"type", "patch_apply_end"},
                                       {"call_id", call_id},
                                       {"stdout", "Success."},
                                       {"stderr", ""},
                                       {"success", std::move(success)},
                                       {"changes", std::move(changes)}});
    }

    // The first argument accepts any value so that tests can pass 1 or null, which must not count
    // as true.
    RolloutWriter& world_state(Value full, Value state) {
        return record("world_state", Map{{"full", std::move(full)}, {"state", std::move(state)}});
    }

    RolloutWriter& raw(const std::string& line) {
        // The text goes in unchanged and must not contain a line break, as text() adds one after
        // each line.
        lines_.push_back(line);
        return *this;
    }

    const std::string& session_id() const { return session_id_; }
    std::string text() const {
        std::string all;
        // The last line ends with a line break too, so text appended by a caller starts a line of
        // its own.
        for (const auto& line : lines_) all += line + "\n";
        return all;
    }

    // Writes the rollout under `sessions` in its date folder and returns its path.
    fs::path write_to(const fs::path& sessions, const std::string& day = "2025/09/14") const {
        const fs::path folder = day.empty() ? sessions : sessions / day;
        fs::create_directories(folder);
        // The date in the name is fixed and can differ from the folder: with day 2025/01/01 the
        // name still says 2025-09-14. Within one folder the session id alone tells files apart,
        // and writing the same id again overwrites the file.
        const fs::path path = folder / ("rollout-2025-09-14T10-00-00-" + session_id_ + ".jsonl");
        write_file(path, text());
        return path;
    }

  private:
    std::string next_timestamp() {
        const std::size_t n = lines_.size();
        auto two = [](std::size_t value) {
            return (value < 10 ? "0" : "") + std::to_string(value);
        };
        // The number of lines so far serves as seconds: 75 lines give 10:01:15. The hour stays 10,
        // so the stamps start over after 3600 lines.
        return "2025-09-14T10:" + two(n / 60 % 60) + ":" + two(n % 60) + ".000Z";
    }

    std::string session_id_;
    std::vector<std::string> lines_;
};

}  // namespace tavrin::test::codex
