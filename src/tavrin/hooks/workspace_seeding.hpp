#pragma once
// Workspace seeding: gives every chosen agent of one workspace its managed instruction block
// and, best-effort, the skills it can use, from the local disk alone (no git repository,
// project, API key or network needed). The one seeding entry point of setup, guardrail
// installation and the local-mode sync, so all of them produce the same workspace. Personal
// memories never enter a workspace. Nothing is printed; failures are logged at DEBUG.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavrin/utils/value.hpp"

namespace tavrin::workspace_seeding {

namespace fs = std::filesystem;

// The agents whose block and later steps all ran; each failed agent with its error's text; each
// agent whose instruction file was left alone (a link, or no regular file) with "<file>: left
// alone", its skills written all the same.
struct SeedResult {
    std::vector<std::string> seeded;
    std::vector<std::pair<std::string, std::string>> failures;
    std::vector<std::pair<std::string, std::string>> skipped;
};

// For each agent of `agents` that setup offers (a setup name), in order (repeats included):
// writes the block (with the project its own instruction file declares, else the configured
// one) and, when there are skills, runs the Cursor and Windsurf skill writers and the
// registry adapter's `write_skills`. One failing agent is logged ("Local seed failed for
// <agent>: <error>"), reported among the failures and skipped, an
// adapter's failing skill write is logged and does not drop its agent. A `.cursor/` or
// `.windsurf/` linked outside the workspace skips that writer with one warning.
// `configured_project_id` is the `project_id` of the workspace's local configuration as the
// caller read it (null when it names none).
SeedResult seed_local_workspace(const fs::path& target_dir, const std::vector<std::string>& agents,
                                const Value& configured_project_id, const List& skills = {});

// seed_local_workspace with the user's personal skills followed by the platform skills the
// `npx skills` installer placed in the workspace, a personal skill winning on a slug clash.
// Errors while reading those skills reach the caller before any agent is seeded.
SeedResult seed_agents(const fs::path& target_dir, const std::vector<std::string>& agents,
                       const Value& configured_project_id);

}  // namespace tavrin::workspace_seeding
