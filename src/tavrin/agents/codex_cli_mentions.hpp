#pragma once
// Which Codex CLI sessions mention, or produced, each commit of a batch: the evidence the commit
// catch-up attributes commits by. Rollouts are filed by date, not by project, so the newest ones
// on the machine are scanned, each read once for the whole batch; only those launched in the
// repository lend their session to its commits.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/agents/adapter.hpp"

namespace tavrin::codex_cli {

namespace fs = std::filesystem;

// Commit id -> ids of the repository's Codex sessions whose rollouts mention or produced it, as
// adapter::merge_scan orders them. Of the MAX_SCAN_FILES newest rollouts, those modified before
// `since` are not read; a rollout with evidence counts only when it was launched in the
// repository and names its session. May raise; the adapter operation guards it.
adapter::ShaSessions scan_sessions_mentioning(
    const fs::path& repo_root, const std::vector<std::string>& shas, std::optional<double> since,
    const std::optional<adapter::CommitTimes>& commit_times);

// Whether a rollout line is a record the agent itself wrote about its work: a tool call or its
// output, an executed command's end, or the agent's own message. Only these count for mentions:
// the session's metadata names the commit at HEAD when the session started, and a user's
// message may name any commit, neither of which ties the commit to the session.
bool is_agent_record(std::string_view line);

// The time (seconds since the epoch) of the line's "timestamp" when the line is a
// "function_call" whose arguments text contains "git commit"; none otherwise. Lines without the
// quoted word function_call or the words git commit are rejected before any decoding.
std::optional<double> commit_call_time(std::string_view line);

}  // namespace tavrin::codex_cli
