// What `setup ensure` installs must work in the agent that runs it: every command line written
// into an agent's hook rows (repository and user level) and the git hook blocks is run the way
// the agent or git runs it, with the payloads that agent sends, and must exit 0 with an output
// the agent accepts; and no row may name a command this build does not have. A row that exits
// 2 blocks the agent's tool call, so one missing command breaks every session of that agent.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/cli_runner.hpp"
#include "support/in_process_cli.hpp"
#include "support/temp.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/subprocess.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

struct HookRow {
    fs::path file;
    std::string event;
    std::string matcher;
    std::string command;
};

// Every agent `setup ensure` wires (aider has no hooks: the tool only detects it).
constexpr const char* AGENTS[] = {"claude-code", "codex",  "devin",   "opencode",
                                  "gemini-cli",  "cursor", "copilot", "windsurf"};

// The hook files the agents read, relative to the repository and to the home.
constexpr const char* HOOK_FILES[] = {".claude/settings.json", ".codex/hooks.json",
                                      ".devin/config.json", ".gemini/settings.json",
                                      ".cursor/hooks.json"};

void collect_rows(const fs::path& file, std::vector<HookRow>& rows) {
    if (!fs::exists(file)) return;
    const Value document = json::parse(read_file(file));
    const Value& hooks = document["hooks"];
    if (!hooks.is_map()) return;
    for (const auto& [event, entries] : hooks.as_map()) {
        for (const Value& entry : entries.as_list()) {
            // Cursor's rows carry the command themselves; the claude-shaped ones a list of hooks.
            if (entry["command"].is_string()) {
                rows.push_back({file, event, "", entry["command"].as_string()});
                continue;
            }
            for (const Value& hook : entry["hooks"].as_list())
                rows.push_back(
                    {file, event, entry["matcher"].string_or(""), hook["command"].as_string()});
        }
    }
}

// The files that may hold the tool's MCP server entry, relative to the repository or the home.
constexpr const char* MCP_FILES[] = {".mcp.json",
                                     "opencode.json",
                                     ".cursor/mcp.json",
                                     ".devin/mcp_config.json",
                                     ".gemini/settings.json",
                                     ".codeium/windsurf/mcp_config.json"};

// The command line of the tool's MCP entry in a JSON file ("command" as text or list, "args").
std::optional<std::string> json_mcp_command(const fs::path& file) {
    if (!fs::exists(file)) return std::nullopt;
    const Value document = json::parse(read_file(file));
    for (const char* table : {"mcpServers", "mcp", "servers"}) {
        const Value& entry = document[table]["tavrin"];
        if (!entry.is_map()) continue;
        std::string line;
        const Value& command = entry["command"];
        const List words = command.is_list() ? command.as_list() : List{command};
        for (const Value& word : words) line += word.string_or("") + " ";
        if (entry["args"].is_list())
            for (const Value& word : entry["args"].as_list()) line += word.string_or("") + " ";
        return line;
    }
    return std::nullopt;
}

// The same of Codex's TOML table: its `command` and `args` lines, quotes dropped.
std::optional<std::string> codex_mcp_command(const fs::path& file) {
    if (!fs::exists(file)) return std::nullopt;
    const std::string content = read_file(file);
    const auto table = content.find("[mcp_servers.tavrin]");
    if (table == std::string::npos) return std::nullopt;
    std::string line;
    for (std::string_view row : text::splitlines(std::string_view(content).substr(table))) {
        if (!row.starts_with("command") && !row.starts_with("args")) continue;
        std::string words(row.substr(row.find('=') + 1));
        for (char& c : words)
            if (c == '"' || c == '[' || c == ']' || c == ',') c = ' ';
        line += words + " ";
    }
    return line;
}

// The first tool name a row's matcher accepts ("Bash", "^Bash$", "^(exec|shell_command)$").
std::string tool_of(const std::string& matcher, const std::string& fallback) {
    std::string name;
    for (char c : matcher) {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
            name += c;
        } else if (!name.empty()) {
            break;
        }
    }
    return name.empty() ? fallback : name;
}

// The payloads an agent sends for a row's event: a session start, a shell call of `ls` and one
// of `git commit` before and after it runs, a notification or a permission request.
std::vector<std::string> payloads_for(const HookRow& row, const fs::path& repo,
                                      const fs::path& home) {
    const std::string common = R"("session_id":"0c2b6f1e-8d5a-4c2e-9a57-3f1e2d4c5b6a","cwd":)" +
                               json::dump(Value(repo.string())) + R"(,"transcript_path":)" +
                               json::dump(Value((home / "transcript.jsonl").string())) +
                               R"(,"hook_event_name":")" + row.event + "\"";
    const auto shell = [&](const std::string& command, const std::string& extra) {
        return "{" + common + R"(,"tool_name":")" + tool_of(row.matcher, "Bash") +
               R"(","tool_input":{"command":")" + command + "\"}" + extra + "}";
    };
    if (row.event == "SessionStart") return {"{" + common + R"(,"source":"startup"})"};
    if (row.event == "sessionStart")
        return {
            R"({"conversation_id":"c-1","generation_id":"g-1","hook_event_name":"sessionStart",)"
            R"("workspace_roots":[)" +
            json::dump(Value(repo.string())) + "]}"};
    if (row.event == "PreToolUse") return {shell("ls", ""), shell("git commit -m 'change'", "")};
    if (row.event == "PostToolUse")
        return {shell("git commit -m 'change'",
                      R"(,"tool_response":{"stdout":"[main 1a2b3c4] change","exit_code":0})")};
    if (row.event == "Notification")
        return {"{" + common + R"(,"message":"Claude needs your permission to use Bash"})"};
    if (row.event == "PermissionRequest") return {shell("rm -rf build", "")};
    ADD_FAILURE() << "no payload known for the event " << row.event << " of " << row.file;
    return {};
}

// Claude Code, Codex and Devin add what a session-start hook prints as plain text to the
// session's context; every other output must be a JSON document.
bool reads_plain_text(const HookRow& row) {
    const std::string folder = row.file.parent_path().filename().string();
    return row.event == "SessionStart" &&
           (folder == ".claude" || folder == ".codex" || folder == ".devin");
}

// Empty, or one JSON document of the shape the row's agent reads.
std::string output_problem(const HookRow& row, const std::string& out) {
    if (text::strip(out).empty()) return "";
    if (reads_plain_text(row) && !text::strip(out).starts_with("{")) return "";
    const auto document = json::try_parse(out);
    if (!document || !document->is_map()) return "not one JSON object";
    const Map& fields = document->as_map();
    if (row.file.filename() == "hooks.json" && row.file.parent_path().filename() == ".cursor") {
        for (const auto& [key, value] : fields)
            if (key != "additional_context" && key != "permission" && key != "user_message" &&
                key != "agent_message" && key != "continue")
                return "a key Cursor does not read: " + key;
        return "";
    }
    static const std::set<std::string, std::less<>> top = {
        "hookSpecificOutput", "continue", "stopReason", "suppressOutput",
        "systemMessage",      "decision", "reason"};
    for (const auto& [key, value] : fields)
        if (!top.contains(key)) return "a key the agent does not read: " + key;
    const Value* specific = fields.find("hookSpecificOutput");
    if (specific == nullptr) return "";
    if (!specific->is_map()) return "hookSpecificOutput is not an object";
    const Value* event = specific->as_map().find("hookEventName");
    if (event == nullptr || *event != Value(row.event)) return "hookEventName is not " + row.event;
    const Value* decision = specific->as_map().find("permissionDecision");
    if (decision != nullptr &&
        (row.event != "PreToolUse" ||
         !std::set<std::string>{"allow", "deny", "ask"}.contains(decision->string_or(""))))
        return "a permissionDecision the agent does not accept";
    return "";
}

// The tool's command paths a command line runs: "tavrin rules context --phase …" gives
// "rules context", "/usr/local/bin/tavrin mcp serve" gives "mcp serve".
std::vector<std::string> tool_commands(const std::string& command_line) {
    std::vector<std::string> found;
    const std::vector<std::string_view> words = text::split_whitespace(command_line);
    for (std::size_t i = 0; i < words.size(); ++i) {
        // The binary by name, or by the absolute path an MCP entry may give.
        if (words[i] != "tavrin" && !words[i].ends_with("/tavrin")) continue;
        std::string path;
        for (std::size_t j = i + 1; j < words.size(); ++j) {
            const std::string_view word = words[j];
            if (!std::islower(static_cast<unsigned char>(word.front())) ||
                word.find_first_not_of("abcdefghijklmnopqrstuvwxyz-") != std::string_view::npos)
                break;
            path += (path.empty() ? "" : " ") + std::string(word);
        }
        found.push_back(path);
    }
    return found;
}

class HookRowsContract : public ::testing::TestWithParam<const char*> {
  protected:
    HookRowsContract() : repo_(/*with_initial_commit=*/true) {
        fs::create_symlink(tavrin_binary(), bin_ / "tavrin");
        env_ = home_.env();
        env_.emplace_back("PATH", bin_.path().string() + ":/usr/bin:/bin");
    }

    subprocess::Result shell(const std::string& command, const std::string& input) const {
        auto result =
            subprocess::run({"/bin/sh", "-c", command}, {.cwd = repo_.path(),
                                                         .env = env_,
                                                         .input = input,
                                                         .timeout = std::chrono::seconds(60)});
        if (!result) throw std::runtime_error("the shell did not start");
        return *result;
    }

    std::vector<HookRow> installed_rows() const {
        std::vector<HookRow> rows;
        for (const char* file : HOOK_FILES) {
            collect_rows(repo_ / file, rows);
            collect_rows(home_.path() / file, rows);
        }
        return rows;
    }

    TempHome home_;
    TempRepo repo_;
    TempDir bin_;
    Env env_;
};

TEST_P(HookRowsContract, EveryInstalledRowRunsACommandOfThisBuildAndExitsZero) {
    const std::string agent = GetParam();
    const auto setup = shell("tavrin setup ensure --agent " + agent, "");
    ASSERT_EQ(setup.exit_code, 0) << setup.out << setup.err;

    std::set<std::string> commands;
    for (const HookRow& row : installed_rows()) {
        SCOPED_TRACE(row.file.string() + " " + row.event + " " + row.command);
        for (const std::string& path : tool_commands(row.command)) commands.insert(path);
        for (const std::string& payload : payloads_for(row, repo_.path(), home_.path())) {
            const auto result = shell(row.command, payload);
            EXPECT_EQ(result.exit_code, 0) << payload << "\n" << result.err;
            EXPECT_EQ(output_problem(row, result.out), "") << payload << "\n" << result.out;
        }
    }

    std::vector<std::string> mcp_entries;
    for (const fs::path& base : {repo_.path(), home_.path()}) {
        for (const char* file : MCP_FILES)
            if (auto line = json_mcp_command(base / file)) mcp_entries.push_back(*line);
        if (auto line = codex_mcp_command(base / ".codex/config.toml"))
            mcp_entries.push_back(*line);
    }
    for (const std::string& entry : mcp_entries) {
        const auto paths = tool_commands(entry);
        EXPECT_EQ(paths.size(), 1u) << entry;
        commands.insert(paths.begin(), paths.end());
    }
    for (const std::string& path : commands) {
        std::vector<std::string> words;
        for (std::string_view word : text::split_whitespace(path)) words.emplace_back(word);
        words.push_back("--help");
        const auto help = run_tavrin_in_process(words, {.cwd = repo_.path(), .env = env_});
        EXPECT_EQ(help.exit_code, 0) << "the root has no command '" << path << "'\n" << help.err;
    }

    // The git hook blocks: an ordinary commit goes through them and succeeds.
    repo_.write("work.txt", "work\n");
    const auto commit = shell("git add work.txt && git commit -q -m work", "");
    EXPECT_EQ(commit.exit_code, 0) << commit.out << commit.err;
    EXPECT_NE(repo_.git({"log", "-1", "--format=%s"}), "") << "the commit did not land";
}

INSTANTIATE_TEST_SUITE_P(Agents, HookRowsContract, ::testing::ValuesIn(AGENTS),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             std::erase(name, '-');
                             return name;
                         });

}  // namespace
}  // namespace tavrin::test
