#pragma once
// Claude Code transcripts laid out as Claude Code lays them out: ~/.claude/projects/<launch
// directory with every character but ASCII letters and digits as "-">/<session id>.jsonl, one
// JSON object per line in the real line shapes (cwd, sessionId, timestamp, message.id,
// message.model, message.usage, requestId, tool_use and tool_result blocks), and one line per
// content block of an API response, each repeating the response's usage.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::test::claude {

namespace fs = std::filesystem;

inline constexpr const char* SONNET = "claude-sonnet-4-20250514";

struct Usage {
    std::int64_t input = 0;
    std::int64_t cache_creation = 0;
    std::int64_t cache_read = 0;
    std::int64_t output = 0;

    Value to_value() const {
        return Map{{"input_tokens", static_cast<long long>(input)},
                   {"cache_creation_input_tokens", static_cast<long long>(cache_creation)},
                   {"cache_read_input_tokens", static_cast<long long>(cache_read)},
                   {"output_tokens", static_cast<long long>(output)},
                   {"service_tier", "standard"}};
    }
};

inline Value tool_use(const std::string& id, const std::string& name, Value input) {
    return Map{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", std::move(input)}};
}

inline Value text_block(const std::string& text) { return Map{{"type", "text"}, {"text", text}}; }

inline Value bash(const std::string& id, const std::string& command) {
    return tool_use(id, "Bash", Map{{"command", command}, {"description", "Run a command"}});
}

// Claude Code's name for the project folder of a launch directory.
inline std::string project_folder_name(const fs::path& launch_dir) {
    std::string name = launch_dir.string();
    for (char& c : name) {
        const bool kept =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!kept) c = '-';
    }
    return name;
}

inline fs::path projects_dir(const fs::path& home) { return home / ".claude" / "projects"; }

// The lines of one session, built in order.
class Transcript {
  public:
    Transcript(std::string session_id, std::string cwd)
        : session_id_(std::move(session_id)), cwd_(std::move(cwd)) {}

    Transcript& summary(const std::string& text) {
        lines_.push_back(
            json::dump(Map{{"type", "summary"}, {"summary", text}, {"leafUuid", next_uuid()}},
                       {.layout = json::Layout::compact, .ensure_ascii = false}));
        return *this;
    }

    Transcript& user(const std::string& text) {
        return entry("user", Map{{"role", "user"}, {"content", text}});
    }

    Transcript& tool_result(const std::string& tool_use_id, const std::string& content,
                            Value is_error) {
        Map block{{"tool_use_id", tool_use_id}, {"type", "tool_result"}, {"content", content}};
        if (!is_error.is_null()) block.set("is_error", std::move(is_error));
        return entry("user", Map{{"role", "user"}, {"content", List{Value(std::move(block))}}});
    }

    // One API response as Claude Code writes it: a line per content block, each repeating the
    // response's message id, request id and usage.
    Transcript& response(const std::vector<Value>& blocks, const Usage& usage,
                         const std::string& model = SONNET) {
        const std::string message_id = "msg_01" + counter_text();
        const std::string request_id = "req_011C" + counter_text();
        for (const Value& block : blocks) {
            Map message{{"id", message_id},         {"type", "message"},
                        {"role", "assistant"},      {"model", model},
                        {"content", List{block}},   {"stop_reason", nullptr},
                        {"stop_sequence", nullptr}, {"usage", usage.to_value()}};
            entry("assistant", std::move(message), request_id);
        }
        return *this;
    }

    // An assistant line with a message of the caller's own making.
    Transcript& assistant_message(Map message) {
        return entry("assistant", std::move(message), "req_x" + counter_text());
    }

    Transcript& raw(const std::string& line) {
        lines_.push_back(line);
        return *this;
    }

    const std::vector<std::string>& lines() const { return lines_; }
    std::string text() const {
        std::string all;
        for (const auto& line : lines_) all += line + "\n";
        return all;
    }
    const std::string& session_id() const { return session_id_; }

    // Writes <projects>/<folder>/<session id>.jsonl and returns its path.
    fs::path write_to(const fs::path& folder) const {
        fs::create_directories(folder);
        const fs::path path = folder / (session_id_ + ".jsonl");
        write_file(path, text());
        return path;
    }

  private:
    Transcript& entry(const std::string& type, Map message,
                      std::optional<std::string> request_id = std::nullopt) {
        Map line{{"parentUuid", nullptr}, {"isSidechain", false},         {"userType", "external"},
                 {"cwd", cwd_},           {"sessionId", session_id_},     {"version", "1.0.51"},
                 {"gitBranch", "main"},   {"message", std::move(message)}};
        if (request_id) line.set("requestId", *request_id);
        line.set("type", type);
        line.set("uuid", next_uuid());
        line.set("timestamp", "2025-07-14T10:00:" + two_digits(lines_.size() % 60) + ".000Z");
        lines_.push_back(
            json::dump(line, {.layout = json::Layout::compact, .ensure_ascii = false}));
        return *this;
    }

    static std::string two_digits(std::size_t n) { return (n < 10 ? "0" : "") + std::to_string(n); }
    std::string counter_text() { return std::to_string(++counter_); }
    std::string next_uuid() {
        const std::string n = std::to_string(++counter_);
        return "00000000-0000-4000-8000-" + std::string(12 - n.size(), '0') + n;
    }

    std::string session_id_;
    std::string cwd_;
    std::vector<std::string> lines_;
    int counter_ = 0;
};

// A session id that is a valid UUID, distinct per `n`.
inline std::string session_uuid(int n) {
    const std::string digits = std::to_string(n);
    return "5e551011-aaaa-4bbb-8ccc-" + std::string(12 - digits.size(), '0') + digits;
}

// Sets the file's modification time to `seconds` after the epoch.
inline void set_mtime(const fs::path& path, std::int64_t seconds) {
    const auto when =
        std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(seconds)));
    fs::last_write_time(path, when);
}

}  // namespace tavrin::test::claude
