#pragma once
// Which of the tool's own files in a repository git tracks. The ignore entries keep the machine
// files (.tavrin/.platform/, the pending attestation) out of every commit this tool makes, so a
// tracked one came with the repository from whoever committed it: it is the repository's, not
// this machine's. Such a file never says where the user's key or records go, is never filed and
// none of its records is uploaded.

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::tracked_files {

namespace fs = std::filesystem;

// The files git tracks under each of `paths` (files or folders under `repo_root`), as paths
// under `repo_root`, asked of git in one run; empty when git cannot answer (no repository, no
// git, its time limit).
std::set<fs::path> tracked_under(const fs::path& repo_root, const std::vector<fs::path>& paths);

// Whether git tracks `file`, asked from its folder in one run; false when git cannot answer.
bool is_tracked(const fs::path& file);

// The line that names a tracked `file` and what is not done with it ("its records are not
// uploaded"), with how to make it this machine's again.
std::string left_alone_notice(const fs::path& file, std::string_view not_done);

}  // namespace tavrin::tracked_files
