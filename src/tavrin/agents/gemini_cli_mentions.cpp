/*
 * Credits commits to chat sessions in one pass over a repository's chat files.
 * scan_chats_mentioning builds a matcher for the wanted ids and hands it two callbacks,
 * commit_call_time and is_agent_record, which each judge a raw line by decoding it on their own.
 * What the matcher finds in a chat is stored under the session id from that chat's first line, and
 * the merged evidence is the answer.
 */
#include "tavrin/agents/gemini_cli_mentions.hpp"

#include <algorithm>

#include "tavrin/agents/claude_code_mentions.hpp"
#include "tavrin/agents/gemini_cli_chats.hpp"
#include "tavrin/agents/scan_evidence.hpp"
#include "tavrin/utils/json_lines.hpp"

namespace tavrin::gemini_cli {
namespace {

constexpr std::string_view SHELL_TOOL = "run_shell_command";
constexpr std::string_view COMMIT_WORDS = "git commit";

// An empty list is turned down first because all_of is true for an empty range, which would let a
// typed message with no parts pass as a tool answer.
bool is_tool_answer(const Value& content) {
    if (!content.is_list() || content.as_list().empty()) return false;
    return std::ranges::all_of(content.as_list(), [](const Value& part) {
        return part.is_map() && part.get("functionResponse") != nullptr;
    });
}

// The "gemini" message a line holds, or none.
std::optional<Value> model_message(std::string_view line) {
    thread_local json_lines::Decoder decoder;
    auto record = decoder.decode(line);
    if (!record || !record->is_map() || (*record)["type"] != Value("gemini")) return std::nullopt;
    return record;
}

}  // namespace

adapter::ShaSessions scan_chats_mentioning(
    const fs::path& repo_root, const std::vector<std::string>& shas, std::optional<double> since,
    const std::optional<adapter::CommitTimes>& commit_times) {
    const adapter::ShaMatcher matcher(shas);
    // Without a usable matcher the function returns before any chat is listed or opened.
    if (!matcher) return {};
    adapter::ScanEvidence evidence;
    for (const fs::path& chat : repository_chat_files(repo_root)) {
        if (chat.extension() != ".jsonl" || claude_code::older_than(chat, since)) continue;
        const auto scan =
            matcher.scan_transcript(chat, commit_times, commit_call_time,
                                    adapter::MAX_TRANSCRIPT_LINE_BYTES, is_agent_record);
        if (scan.first.empty() && scan.second.empty()) continue;
        // Evidence is rare: only a chat that has some has its first line read again.
        if (const auto session_id = first_line_session_id(chat)) evidence.add(scan, *session_id);
    }
    return evidence.merged();
}

bool is_agent_record(std::string_view line) {
    thread_local json_lines::Decoder decoder;
    const auto record = decoder.decode(line);
    if (!record || !record->is_map()) return false;
    const Value& type = (*record)["type"];
    if (type == Value("gemini")) return true;
    return type == Value("user") && is_tool_answer((*record)["content"]);
}

std::optional<double> commit_call_time(std::string_view line) {
    // A cheap filter only, since the two texts may stand anywhere on the line. A message that says
    // "git commit" while its shell call runs "ls" passes here and is turned down by the command
    // check below.
    if (line.find(SHELL_TOOL) == std::string_view::npos ||
        line.find(COMMIT_WORDS) == std::string_view::npos)
        return std::nullopt;
    const auto message = model_message(line);
    if (!message) return std::nullopt;
    const Value& calls = (*message)["toolCalls"];
    if (!calls.is_list()) return std::nullopt;
    for (const Value& call : calls.as_list()) {
        if (!call.is_map() || call["name"] != Value(std::string(SHELL_TOOL))) continue;
        const Value& command = call["args"]["command"];
        if (!command.is_string() || command.as_string().find(COMMIT_WORDS) == std::string::npos)
            continue;
        // The call's own time is preferred. The message's time is the fallback, and it ends the
        // search even when it cannot be parsed either, so later calls on the line are not tried.
        if (auto time = adapter::parse_iso_time(call["timestamp"])) return time;
        return adapter::parse_iso_time((*message)["timestamp"]);
    }
    return std::nullopt;
}

}  // namespace tavrin::gemini_cli
