/*
 * Narrows the work step by step before any transcript is read: no usable ids, no project folder or
 * no resolvable root each end the scan with an empty result. Discovery then lists the transcripts
 * newest first, the matcher reads each one for all ids at once, and evidence from those that
 * belong to the repository is gathered under the session id and merged at the end.
 */
#include "tavrin/agents/claude_code_mentions.hpp"

#include "tavrin/agents/claude_code_discovery.hpp"
#include "tavrin/agents/claude_code_transcript.hpp"
#include "tavrin/agents/scan_evidence.hpp"

namespace tavrin::claude_code {

adapter::ShaSessions scan_sessions_mentioning(
    const fs::path& repo_root, const std::vector<std::string>& shas, std::optional<double> since,
    const std::optional<adapter::CommitTimes>& commit_times) {
    const adapter::ShaMatcher matcher(shas);
    if (!matcher) return {};
    const std::vector<fs::path> project_dirs = candidate_project_dirs(repo_root);
    const auto real_repo = adapter::resolved_text(repo_root);
    if (project_dirs.empty() || !real_repo) return {};
    std::vector<SessionFile> sessions = session_files_in(project_dirs, since);
    // The list is sorted newest first, so cutting its tail drops the oldest: of 620 transcripts,
    // the last 120 are not read.
    if (sessions.size() > MAX_SESSIONS_SCANNED) sessions.resize(MAX_SESSIONS_SCANNED);

    adapter::ScanEvidence evidence;
    for (const SessionFile& session : sessions) {
        const auto scan = matcher.scan_transcript(session.path, commit_times, commit_call_time,
                                                  MAX_SESSION_BYTES);
        // Evidence is rare: only a transcript that has some has its opening lines read again
        // for the working directory that proves it belongs here.
        if ((scan.first.empty() && scan.second.empty()) ||
            !transcript_belongs(session.path, *real_repo))
            continue;
        evidence.add(scan, session.path.stem().string());
    }
    return evidence.merged();
}

// The limit itself is not old, as in session_files_in: with `since` 100.0, a file modified at
// 100.0 gives false and one at 99.9 gives true.
bool older_than(const fs::path& path, std::optional<double> since) {
    if (!since) return false;
    const auto modified = modified_seconds(path);
    return !modified || *modified < *since;
}

}  // namespace tavrin::claude_code
