/*
 * Makes the text of a synthetic session log, one compact JSON object per line, without touching
 * the file system. A caller writes identity() once, then appends turn() until the text is long
 * enough, and both wrap their payloads through line(). Turns share a random engine, a call counter
 * and running token totals, so each turn depends on the ones before it. The same seed and the same
 * order of calls give the same draws from the engine.
 */
#pragma once
// Codex CLI rollouts in the real line shapes, for the benchmarks: the identity record, turn
// contexts, user and assistant messages, reasoning, shell calls with their outputs (most of the
// bytes), patches with their events, and token counts, some of them repeated unchanged as Codex
// repeats them on interface refreshes.

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "sample_text.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::bench {

class CodexGenerator {
  public:
    CodexGenerator(std::string session_id, std::string cwd, unsigned seed)
        : session_id_(std::move(session_id)), cwd_(std::move(cwd)), random_(seed) {}

    // The first line of every rollout.
    std::string identity() {
        // Draws no random number and leaves the counters alone, so calling it does not alter the
        // turns that follow.
        return line("session_meta", Map{{"id", session_id_},
                                        {"timestamp", "2025-09-14T10:00:00.000Z"},
                                        {"cwd", cwd_},
                                        {"originator", "codex_cli_rs"},
                                        {"cli_version", "0.39.0"},
                                        {"instructions", nullptr},
                                        {"git", Map{{"branch", "main"}}}});
    }

    // One turn: context, prompt, reasoning, a shell call and its output, sometimes a patch, an
    // answer and the token counts.
    std::string turn() {
        std::string out = line("turn_context", Map{{"cwd", cwd_},
                                                   {"approval_policy", "on-request"},
                                                   {"model", "gpt-5-codex"},
                                                   {"effort", "medium"},
                                                   {"summary", "auto"}});
        out += message("user", "input_text", "Please continue with the next step of the task.");
        out +=
            line("response_item",
                 Map{{"type", "reasoning"},
                     {"summary", List{Map{{"type", "summary_text"}, {"text", sample_text(400)}}}},
                     {"encrypted_content", sample_text(1500)}});
        // The call, its end event and its output share this id, which is how they pair up. Patches
        // take numbers from the same counter: if the first turn has a patch, its shell call is
        // call_1, the patch call_2 and the next shell call call_3.
        const std::string call_id = "call_" + std::to_string(++counter_);
        const std::string command = pick_command();
        // The arguments are a string that itself holds JSON, such as {"cmd":"npm
        // test","yield_time_ms":10000}, so they are dumped here and escaped again when line()
        // dumps the whole record.
        out += line("response_item",
                    Map{{"type", "function_call"},
                        {"name", "exec_command"},
                        {"arguments",
                         json::dump(Map{{"cmd", command}, {"yield_time_ms", 10000}}, LINE_OPTIONS)},
                        {"call_id", call_id}});
        out += line("event_msg", Map{{"type", "exec_command_end"},
                                     {"call_id", call_id},
                                     {"aggregated_output", sample_text(1000 + random_() % 4000)}});
        out += line("response_item", Map{{"type", "function_call_output"},
                                         {"call_id", call_id},
                                         {"output", "Process exited with code 0\nOutput:\n" +
                                                        sample_text(2000 + random_() % 18000)}});
        if (random_() % 4 == 0) out += patch();
        out += message("assistant", "output_text", sample_text(300));
        out += token_count();
        // About one turn in three repeats the record just written, with the same totals and last
        // usage; a reader that added up every record would count that usage twice.
        if (random_() % 3 == 0) out += token_count(/*refresh=*/true);
        return out;
    }

  private:
    static constexpr json::DumpOptions LINE_OPTIONS{.layout = json::Layout::compact,
                                                    .ensure_ascii = false};

    // Every record gets the same time stamp, so only the order of the lines tells their sequence.
    // JSON escapes line breaks inside strings, which leaves the one added here to end the record.
    std::string line(const std::string& type, Map payload) {
        return json::dump(Map{{"timestamp", "2025-09-14T10:00:00.000Z"},
                              {"type", type},
                              {"payload", std::move(payload)}},
                          LINE_OPTIONS) +
               "\n";
    }

    std::string message(const std::string& role, const std::string& kind, const std::string& body) {
        return line("response_item", Map{{"type", "message"},
                                         {"role", role},
                                         {"content", List{Map{{"type", kind}, {"text", body}}}}});
    }

    std::string patch() {
        const std::string call_id = "call_" + std::to_string(++counter_);
        const std::string file = "src/module" + std::to_string(random_() % 50) + ".cpp";
        // The patch input is free text, not JSON like the shell call's arguments, and names the
        // file relative to the working directory, while the event below keys its change by the
        // full path.
        std::string out = line(
            "response_item",
            Map{{"type", "custom_tool_call"},
                {"status", "completed"},
                {"call_id", call_id},
                {"name", "apply_patch"},
                {"input", "*** Begin Patch\n*** Update File: " + file + "\n@@\n-" +
                              sample_text(200) + "\n+" + sample_text(220) + "\n*** End Patch\n"}});
        out += line(
            "event_msg",
            Map{{"type", "patch_apply_end"},
                {"call_id", call_id},
                {"stdout", "Success."},
                {"stderr", ""},
                {"success", true},
                {"changes", Map{{cwd_ + "/" + file,
                                 Map{{"type", "update"}, {"unified_diff", sample_text(400)}}}}}});
        out += line("response_item", Map{{"type", "custom_tool_call_output"},
                                         {"call_id", call_id},
                                         {"output", "Exit code: 0\nOutput:\nSuccess."}});
        return out;
    }

    // A refresh draws and adds nothing, so it needs an earlier plain call; without one last_ would
    // still be empty.
    std::string token_count(bool refresh = false) {
        if (!refresh) {
            // Input lies in 20000 to 99999 and cached input in 0 to 19999, so the cached part
            // never exceeds the input.
            last_ = Map{{"input_tokens", static_cast<long long>(20000 + random_() % 80000)},
                        {"cached_input_tokens", static_cast<long long>(random_() % 20000)},
                        {"output_tokens", static_cast<long long>(random_() % 900)},
                        {"reasoning_output_tokens", 0},
                        {"total_tokens", 0}};
            // The totals add the usage just drawn, so last_ must be set first. Inputs of 30000 and
            // then 50000 give a total of 80000 beside a last usage of 50000.
            for (const char* key : {"input_tokens", "cached_input_tokens", "output_tokens"})
                total_.set(key, total_[key].as_int() + last_[key].as_int());
        }
        return line("event_msg",
                    Map{{"type", "token_count"},
                        {"info", Map{{"total_token_usage", total_},
                                     {"last_token_usage", last_},
                                     {"model_context_window", 272000}}},
                        {"rate_limits", Map{{"primary", Map{{"used_percent", 4.0}}}}}});
    }

    std::string pick_command() {
        static const std::vector<std::string> commands{"npm test", "git status",     "ls -la src",
                                                       "make -j8", "rg -n TODO src", "cargo build"};
        return commands[random_() % commands.size()];
    }

    std::string session_id_;
    std::string cwd_;
    std::mt19937 random_;
    long counter_ = 0;
    // The zeros are needed because token_count() reads each key before it first sets it.
    Map total_{{"input_tokens", 0}, {"cached_input_tokens", 0}, {"output_tokens", 0}};
    Map last_;
};

// A session id in Codex's UUID form, distinct per `n`.
inline std::string codex_session_id(int n) {
    // Zero padding fixes the last group at twelve digits, so 7 ends in 000000000007; the 36
    // characters and the closing null fit the buffer.
    char id[40];
    std::snprintf(id, sizeof id, "0199a213-81c0-7800-8aa1-%012d", n);
    return id;
}

}  // namespace tavrin::bench
