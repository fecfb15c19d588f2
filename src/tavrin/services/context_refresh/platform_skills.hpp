#pragma once
// The platform engineering skills and their distribution. The skills reach a repository as a
// package of the public `npx skills` installer, run at most once per repository and never on
// the git-hook path; every configured agent then gets the project's custom skills and one
// platform set: the installer's where it placed them, the service's as the fallback, and none
// for an agent the installer already reaches.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/utils/value.hpp"

namespace tavrin::adapter {
class AgentAdapter;
}

namespace tavrin::context_refresh {

namespace fs = std::filesystem;

// The installer is pinned to a tested release; TAVRIN_SKILLS_INSTALLER names another
// ("skills@<version>") without a rebuild. A repository's agent settings can set that variable
// too, so only a release of this one package is taken from it: "skills@" and a version of
// digits and dots, with an optional pre-release tag ("-" and [0-9A-Za-z.-]); any other value
// is ignored, with one warning.
inline constexpr std::string_view SKILLS_INSTALLER = "skills@1.7.4";

// What npx runs once it has fetched the installer: the installer's `add` of the package, from
// the repository it installs into. Both come from variables the run sets.
inline constexpr std::string_view SKILLS_INSTALL_SCRIPT =
    "cd -- \"$SKILLS_INSTALL_TARGET\" && exec skills add \"$SKILLS_INSTALL_PACKAGE\" -y";

// The install command: "npx", "-y", "--package", the installer, "-c", SKILLS_INSTALL_SCRIPT.
std::vector<std::string> skills_install_command();

struct InstallOptions {
    std::chrono::milliseconds time_limit = std::chrono::seconds(120);
};

// Runs the installer for `repo_root` without a shell of ours, standard input closed, its output
// discarded, in a process group of its own that is killed whole when the time limit passes.
// npx starts in an empty folder of its own under the user's cache (paths::installer_runs_dir,
// removed afterwards), so nothing of the repository's npm configuration or packages is in its
// reach; the installer it fetches then installs into `repo_root`. The child's environment
// leaves out TAVRIN_*, every variable named as a secret (…KEY, …TOKEN, …SECRET, …PASSWORD; npm's
// own npm_config_* aside) and, of those that change what npm fetches or node runs (npm_config_*,
// NODE_OPTIONS, NODE_EXTRA_CA_CERTS, any case) or where a connection goes (proxies, trust
// stores), the ones the repository's agent settings set; the user's own stay. What it leaves out
// is named in one DEBUG line.
// Installs of one repository are serialised by a lock taken without waiting: a second one is
// skipped. True only when the installer exited 0; every expected failure
// (TAVRIN_SKIP_PLATFORM_SKILLS set, no npx on PATH, a spawn failure, the time limit, another
// install running, a non-zero exit) is false with one DEBUG line.
bool install_platform_skills(const fs::path& repo_root, const InstallOptions& options = {});

// Installs only when the installer's lock manifest vouches for no platform skill yet.
void ensure_platform_skills(const fs::path& repo_root, const InstallOptions& options = {});

// Hands each adapter the custom skills followed, unless the installer already reaches the
// agent, by the platform skills (the installer's set when present, else the service's, minus
// any slug a custom skill holds); then the Cursor and Windsurf writers get the whole list. One
// adapter's failed write is logged and skipped.
void distribute_skills(const fs::path& repo_root, const List& skills,
                       const std::vector<const adapter::AgentAdapter*>& adapters);

}  // namespace tavrin::context_refresh
