#pragma once
// Which Gemini CLI sessions mention, or produced, each commit of a batch: the evidence the commit
// catch-up attributes commits by. Gemini CLI runs git with hooks switched off, so no hook
// records its commits; the catch-up finds them, and their session in the repository's JSON Lines
// chats, whose first line names the session.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/agents/adapter.hpp"

namespace tavrin::gemini_cli {

namespace fs = std::filesystem;

// Commit id -> ids of the sessions whose chats mention or produced it, as adapter::merge_scan
// orders them. Chats modified before `since` are not read. May raise; the adapter operation
// guards it.
adapter::ShaSessions scan_chats_mentioning(const fs::path& repo_root,
                                           const std::vector<std::string>& shas,
                                           std::optional<double> since,
                                           const std::optional<adapter::CommitTimes>& commit_times);

// Whether a chat line is a record of the agent's own work: a "gemini" message (its text and its
// tool calls with their results) or a tool's answer handed back as a "user" message made only of
// "functionResponse" parts. A message the user typed may name any commit and does not count.
bool is_agent_record(std::string_view line);

// The time (seconds since the epoch) of the first shell tool call on a "gemini" line whose
// command contains "git commit"; none otherwise. Lines without the words run_shell_command and
// git commit are rejected before any decoding.
std::optional<double> commit_call_time(std::string_view line);

}  // namespace tavrin::gemini_cli
