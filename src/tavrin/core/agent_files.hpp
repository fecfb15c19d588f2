#pragma once
// The files a repository keeps for its agents (instruction files, hook, MCP and rules
// configurations, skill folders), reached as repository_files reaches a repository's files
// but following the links a repository keeps inside itself (CLAUDE.md -> AGENTS.md, a .claude
// folder kept elsewhere in the tree): the link's target is read and written and the link stays
// a link. A link never leads into the repository's .git (nor any .git below it), the tool's
// own folder, the scripts it installs or git's hooks folder, nor out of the working tree: such a
// link is refused as every other is.

#include <filesystem>
#include <vector>

#include "tavrin/utils/repository_files.hpp"

namespace tavrin::agent_files {

namespace fs = std::filesystem;

// The agents' files under `repo_root`. Git is asked for the hooks folder only once a link is
// met, and once per root for the process: every object of the same root shares the answer.
repository_files::RepositoryFiles of(const fs::path& repo_root);

// The folders and files no followed link may lead into, relative to `repo_root` where they lie
// inside it: .git, .tavrin, the gate and capture scripts, and the folder git runs this
// repository's hooks from (with husky's .husky for its generated .husky/_).
std::vector<fs::path> closed_folders(const fs::path& repo_root);

}  // namespace tavrin::agent_files
