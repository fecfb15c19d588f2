#pragma once
// Claude Code transcripts in the real line shapes, for the benchmarks: prompts, responses split
// into a line per content block (each repeating the usage), tool calls and their results, whose
// outputs make up most of the bytes.

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "sample_text.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::bench {

inline constexpr json::DumpOptions LINE{.layout = json::Layout::compact, .ensure_ascii = false};

// How big a session's parts are: the bytes of a tool's output and of an edit's strings, and how
// many content blocks (lines, each repeating the usage) one response has.
struct Shape {
    std::size_t output_min = 2000;
    std::size_t output_max = 19999;
    std::size_t edit_bytes = 300;
    unsigned blocks_min = 2;
    unsigned blocks_max = 2;
};
// Long tool outputs make up most of the bytes.
inline constexpr Shape LONG_OUTPUTS{};
// Many short lines of a few hundred bytes: responses over one to four lines, short tool results.
inline constexpr Shape SHORT_LINES{
    .output_min = 40, .output_max = 240, .edit_bytes = 40, .blocks_min = 1, .blocks_max = 4};

// Writes one session's lines in the shapes Claude Code writes: prompts, responses split into a
// line per content block (each repeating the usage), tool calls and their results, whose
// outputs make up most of the bytes.
class Generator {
  public:
    Generator(std::string session_id, std::string cwd, unsigned seed, Shape shape = LONG_OUTPUTS)
        : session_id_(std::move(session_id)), cwd_(std::move(cwd)), random_(seed), shape_(shape) {}

    // One prompt, one response (a text block, the tool call last) and the tool's result;
    // `output_head` opens the result (a commit id the command printed, say).
    std::string turn(const std::string& extra_command = "", const std::string& output_head = "") {
        std::string out = line(
            "user",
            Map{{"role", "user"}, {"content", "Please continue with the next step of the task."}});
        const std::string id = "toolu_" + std::to_string(++counter_);
        const std::string command = extra_command.empty() ? pick_command() : extra_command;
        const Map usage{
            {"input_tokens", 4},
            {"cache_creation_input_tokens", static_cast<long long>(random_() % 5000)},
            {"cache_read_input_tokens", static_cast<long long>(20000 + random_() % 80000)},
            {"output_tokens", static_cast<long long>(random_() % 900)},
            {"service_tier", "standard"}};
        const std::string message_id = "msg_01" + std::to_string(counter_);
        const std::string request_id = "req_011C" + std::to_string(counter_);
        List blocks;
        const unsigned count = between(shape_.blocks_min, shape_.blocks_max);
        for (unsigned text = 1; text < count; ++text)
            blocks.push_back(Map{{"type", "text"},
                                 {"text", "I'll run the next command and look at its output."}});
        blocks.push_back(pick_tool(id, command));
        for (const Value& block : blocks) {
            out += line("assistant",
                        Map{{"id", message_id},
                            {"type", "message"},
                            {"role", "assistant"},
                            {"model", "claude-sonnet-4-20250514"},
                            {"content", List{block}},
                            {"stop_reason", nullptr},
                            {"usage", usage}},
                        request_id);
        }
        Map result{
            {"tool_use_id", id},
            {"type", "tool_result"},
            {"content", output_head + sample_text(between(shape_.output_min, shape_.output_max))},
            {"is_error", random_() % 10 == 0}};
        out += line("user", Map{{"role", "user"}, {"content", List{Value(std::move(result))}}});
        return out;
    }

  private:
    std::string line(const std::string& type, Map message, const std::string& request_id = "") {
        Map entry{{"parentUuid", nullptr}, {"isSidechain", false},         {"userType", "external"},
                  {"cwd", cwd_},           {"sessionId", session_id_},     {"version", "1.0.51"},
                  {"gitBranch", "main"},   {"message", std::move(message)}};
        if (!request_id.empty()) entry.set("requestId", request_id);
        entry.set("type", type);
        entry.set("uuid", "2b1c1f34-0000-4000-8000-" + std::to_string(100000000000 + counter_));
        entry.set("timestamp", "2025-07-14T10:00:00.000Z");
        return json::dump(entry, LINE) + "\n";
    }

    std::string pick_command() {
        static const std::vector<std::string> commands{
            "npm test", "git status", "ls -la src", "make -j8", "grep -rn TODO src", "cargo build"};
        return commands[random_() % commands.size()];
    }

    Value pick_tool(const std::string& id, const std::string& command) {
        switch (random_() % 4) {
            case 0:
                return Map{
                    {"type", "tool_use"},
                    {"id", id},
                    {"name", "Read"},
                    {"input", Map{{"file_path", cwd_ + "/src/module" +
                                                    std::to_string(random_() % 50) + ".cpp"}}}};
            case 1:
                return Map{{"type", "tool_use"},
                           {"id", id},
                           {"name", "Edit"},
                           {"input", Map{{"file_path", cwd_ + "/src/module" +
                                                           std::to_string(random_() % 50) + ".cpp"},
                                         {"old_string", sample_text(shape_.edit_bytes)},
                                         {"new_string", sample_text(shape_.edit_bytes + 20)}}}};
            default:
                return Map{{"type", "tool_use"},
                           {"id", id},
                           {"name", "Bash"},
                           {"input", Map{{"command", command}, {"description", "Run it"}}}};
        }
    }

    // A number from least to most; a range of one number draws nothing.
    template <class Number>
    Number between(Number least, Number most) {
        if (least == most) return least;
        return least + static_cast<Number>(random_() % (most - least + 1));
    }

    std::string session_id_;
    std::string cwd_;
    std::mt19937 random_;
    Shape shape_;
    long counter_ = 0;
};

// A session id in Claude Code's UUID form, distinct per `n`.
inline std::string session_id(int n) {
    char id[40];
    std::snprintf(id, sizeof id, "5e551011-aaaa-4bbb-8ccc-%012d", n);
    return id;
}

}  // namespace tavrin::bench
