#pragma once
// Which of the tool's own files in a repository git tracks. The ignore entries keep the machine
// files (.tavrin/.platform/, the pending attestation) out of every commit this tool makes, so a
// tracked one came with the repository from whoever committed it: it is the repository's, not
// this machine's. Such a file never says where the user's key or records go, is never filed and
// none of its records is uploaded. Git is asked about the repository from its root, its git
// folder named (git_runner), so that a folder of the work tree dressed up as a git folder cannot
// answer in its place. In a folder without a git folder nothing is tracked; a question git
// cannot answer about a repository (no git, its time limit, a refusal, a damaged repository)
// counts as tracked: only what git says is not the repository's is this machine's.

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::tracked_files {

namespace fs = std::filesystem;

// What git tracks among the paths one question asked about (files or folders).
class Tracked {
  public:
    // Nothing asked, nothing tracked.
    Tracked() = default;
    // Git's answer: the tracked files, as paths under the repository root.
    static Tracked listed(std::set<fs::path> files);
    // No answer from git: every path asked about, and everything under one, counts as tracked.
    static Tracked unanswered(std::vector<fs::path> asked);

    // Whether `file` (a path under the repository root) counts as tracked.
    bool contains(const fs::path& file) const;

  private:
    std::set<fs::path> files_;
    std::vector<fs::path> unanswered_;
};

// What git tracks under each of `paths` (files or folders under `repo_root`, absolute or
// relative to it), asked of git in one run.
Tracked tracked_under(const fs::path& repo_root, const std::vector<fs::path>& paths);

// Whether `file`, one of the tool's own files (a path with a ".tavrin" step), counts as tracked,
// asked of the repository whose tool folder holds it in one run.
bool is_tracked(const fs::path& file);

// The line that names a tracked `file` and what is not done with it ("its records are not
// uploaded"), with how to make it this machine's again; for a file git could not answer about,
// that it counts as the repository's for that reason.
std::string left_alone_notice(const fs::path& file, std::string_view not_done);

}  // namespace tavrin::tracked_files
