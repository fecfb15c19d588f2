#pragma once
// Which Claude Code sessions mention, or produced, each commit of a batch: the evidence the
// commit catch-up attributes commits by. Every transcript is read once for the whole batch, and
// a line is parsed only when a plain substring test says it may hold a commit call.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/agents/adapter.hpp"

namespace tavrin::claude_code {

namespace fs = std::filesystem;

// The most transcripts one scan reads, the newest ones.
inline constexpr std::size_t MAX_SESSIONS_SCANNED = 500;

// Commit id -> ids of the repository's sessions whose transcripts mention or produced it, as
// adapter::merge_scan orders them. Only transcripts that belong to `repo_root` by the attribution
// rules of discovery count: a session of another project on the same machine never lends its
// evidence to this repository's commits. Transcripts modified before `since` are not read. May
// raise; the adapter operation guards it.
adapter::ShaSessions scan_sessions_mentioning(
    const fs::path& repo_root, const std::vector<std::string>& shas, std::optional<double> since,
    const std::optional<adapter::CommitTimes>& commit_times);

// Whether the file was last modified before `since` (never when `since` is none); a file that
// cannot be examined counts as old.
bool older_than(const fs::path& path, std::optional<double> since);

}  // namespace tavrin::claude_code
