/*
 * Ties commits to Codex CLI sessions by scanning the newest rollouts on the machine. Each rollout
 * passes through its age, the scan of its lines for the commit ids, its launch directory and its
 * session id, in that order, and adds its evidence only when it gets through them all. The two
 * line functions below are handed to the matcher as callbacks: one says which lines may count, the
 * other gives the time of a commit command.
 */
#include "tavrin/agents/codex_cli_mentions.hpp"

#include <algorithm>

#include "tavrin/agents/claude_code_mentions.hpp"
#include "tavrin/agents/codex_cli_discovery.hpp"
#include "tavrin/agents/scan_evidence.hpp"
#include "tavrin/utils/json_lines.hpp"

namespace tavrin::codex_cli {

adapter::ShaSessions scan_sessions_mentioning(
    const fs::path& repo_root, const std::vector<std::string>& shas, std::optional<double> since,
    const std::optional<adapter::CommitTimes>& commit_times) {
    const adapter::ShaMatcher matcher(shas);
    // A matcher with nothing to look for ends the call here, before the sessions directory is
    // walked.
    if (!matcher) return {};
    std::vector<Rollout> rollouts = rollouts_newest_first();
    // The bound comes first: rollouts skipped for their age still take their places.
    if (rollouts.size() > MAX_SCAN_FILES) rollouts.resize(MAX_SCAN_FILES);
    // Built once for the whole loop, since the repository root is the same for each rollout.
    const LaunchDirectory launch(repo_root);
    adapter::ScanEvidence evidence;
    for (const Rollout& rollout : rollouts) {
        if (claude_code::older_than(rollout.path, since)) continue;
        const auto scan =
            matcher.scan_transcript(rollout.path, commit_times, commit_call_time,
                                    adapter::MAX_TRANSCRIPT_LINE_BYTES, is_agent_record);
        if (scan.first.empty() && scan.second.empty()) continue;
        // Evidence is rare: only a rollout that has some is read again for its identity.
        const auto cwd = rollout_cwd(rollout.path);
        if (!cwd || !launch.matches(*cwd)) continue;
        const auto session_id = extract_session_id_from_file(rollout.path);
        if (!session_id || session_id->empty()) continue;
        evidence.add(scan, *session_id);
    }
    return evidence.merged();
}

// The payload's kind is judged together with the record's: "agent_message" counts under
// "event_msg" but not under "response_item", and "message" counts only with the assistant's role.
bool is_agent_record(std::string_view line) {
    thread_local json_lines::Decoder decoder;
    const auto record = decoder.decode(line);
    if (!record || !record->is_map()) return false;
    const Value& payload = (*record)["payload"];
    const Value& kind = payload["type"];
    if (!kind.is_string()) return false;
    const std::string_view type = kind.as_string();
    const Value& record_type = (*record)["type"];
    if (record_type == Value("response_item")) {
        if (type == "message") return payload["role"] == Value("assistant");
        return type == "function_call" || type == "function_call_output" ||
               type == "custom_tool_call" || type == "custom_tool_call_output" ||
               type == "local_shell_call";
    }
    if (record_type == Value("event_msg"))
        return type == "agent_message" || type == "exec_command_end";
    return false;
}

std::optional<double> commit_call_time(std::string_view line) {
    // A "function_call_output" line only echoes its call's command: the quote right after the
    // word keeps it out.
    if (line.find("\"function_call\"") == std::string_view::npos ||
        line.find("git commit") == std::string_view::npos)
        return std::nullopt;
    thread_local json_lines::Decoder decoder;
    const auto record = decoder.decode(line);
    if (!record || !record->is_map()) return std::nullopt;
    const Value& payload = (*record)["payload"];
    if (!payload.is_map()) return std::nullopt;
    const Value& type = payload["type"];
    if (!type.is_string() || type.as_string() != "function_call") return std::nullopt;
    const Value& arguments = payload["arguments"];
    // The text search above saw the whole line; this one wants the words in the call's own
    // arguments, so a line that has them elsewhere gives no time.
    if (!arguments.is_string() || arguments.as_string().find("git commit") == std::string::npos)
        return std::nullopt;
    return adapter::parse_iso_time((*record)["timestamp"]);
}

}  // namespace tavrin::codex_cli
