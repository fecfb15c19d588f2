#pragma once
// The OpenCode adapter: tells whether the process runs in an OpenCode project, names and lists
// a repository's OpenCode sessions, measures one session for commit capture and the session
// commands, and mirrors the tool's skills into OpenCode's skill folder. Other modules never
// name it: they ask the adapter registry for "opencode". OpenCode's stores are only read; the
// only files it writes are skill files under the repository's .opencode/skills/. OpenCode has
// no hook rows of its own.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/agents/adapter.hpp"

namespace tavrin::opencode {

namespace fs = std::filesystem;

// Every operation fails quietly, except that list_sessions, list_session_ids and
// session_facts_failure_reason raise when the global store cannot be located at all (no home
// directory, a path that cannot be examined); so does the facts read, under the base's guard.
class OpenCodeAdapter final : public adapter::AgentAdapter {
  public:
    OpenCodeAdapter();

    // OPENCODE or OPENCODE_PID, which OpenCode sets for the commands it runs, is set.
    bool detect_session() const override;
    // The session signal, or as a weaker sign a .opencode.json file or a .opencode folder in
    // the working directory itself, neither of which wiring writes (it writes opencode.json).
    bool detect() const override;
    std::vector<std::string> list_session_ids(const fs::path& repo_root) const override;
    // {"id", "title", "updated_at"} rows of the global store, newest first.
    List list_sessions(const fs::path& repo_root) const override;
    // Only into an existing .opencode folder: .opencode/skills/tavrin-<slug>/SKILL.md.
    void write_skills(const fs::path& repo_root, const List& skills) const override;
};

// The factory the adapter registry creates the adapter with.
std::unique_ptr<adapter::AgentAdapter> make_opencode_adapter();

}  // namespace tavrin::opencode
