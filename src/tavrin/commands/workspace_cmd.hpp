#pragma once
// The folders this machine works in: the folders the user registered (`workspaces` of the
// global configuration) and those linked to a project (`projects`), as one ordered list that
// clients read instead of merging the two themselves.

#include <string>
#include <string_view>
#include <vector>

#include "tavrin/utils/value.hpp"

namespace CLI {
class App;
}  // namespace CLI

namespace tavrin::workspace_cmd {

struct Workspace {
    std::string path;
    Value project_id;  // the linked project's id as text, or null for an unlinked folder

    friend bool operator==(const Workspace&, const Workspace&) = default;
};

// The folder as stored: "~" expanded, made absolute, links and "." / ".." resolved (a trailing
// part that does not exist stays as written).
std::string resolved(std::string_view path);

// The registered folders first (in their order, each with its project id when `projects` maps
// exactly that text), then the folders only `projects` maps, in its order; each text once, at
// its first place. No normalisation, no I/O. Entries that are not text are left out; a project
// id that is not text is given as its text.
std::vector<Workspace> workspace_union(const Map& config);

// Adds the `workspace` group to the command-line root.
void register_group(CLI::App& root);

}  // namespace tavrin::workspace_cmd
