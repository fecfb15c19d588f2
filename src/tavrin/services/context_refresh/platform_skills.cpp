#include "tavrin/services/context_refresh/platform_skills.hpp"

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <set>
#include <system_error>

#include "tavrin/agents/adapter.hpp"
#include "tavrin/core/agent_settings_variables.hpp"
#include "tavrin/core/skill_slug.hpp"
#include "tavrin/guidance/npx_skills.hpp"
#include "tavrin/guidance/skill_dirs.hpp"
#include "tavrin/guidance/skill_file.hpp"
#include "tavrin/services/context_refresh/refresh_result.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/private_folder.hpp"
#include "tavrin/utils/remove_tree.hpp"
#include "tavrin/utils/sidecar_lock.hpp"
#include "tavrin/utils/subprocess.hpp"
#include "tavrin/utils/text.hpp"

extern char** environ;

namespace tavrin::context_refresh {
namespace {

std::optional<std::string> environment_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// Downloaded code gets nothing of ours: no TAVRIN_* setting and no variable named as a secret
// (npm's own configuration aside: it is how npm reaches the user's registry). The user's npm
// configuration, node options, proxies and trust stores still apply, except those the
// repository's agent settings set (`set_by_repository`): an agent hands them to every program it
// starts, and they would decide what npx fetches and runs.
bool withheld_from_installer(std::string_view name,
                             const std::vector<std::string>& set_by_repository) {
    if (std::ranges::find(set_by_repository, name) != set_by_repository.end()) return true;
    if (agent_settings_variables::is_tool_variable(name)) return true;
    if (agent_settings_variables::is_installer_variable(name)) return false;
    const std::string folded = text::lower(name);
    return std::ranges::any_of(
        std::initializer_list<std::string_view>{"key", "token", "secret", "password"},
        [&](std::string_view suffix) { return folded.ends_with(suffix); });
}

// What npm fetches and how: the installer's own variables and those of the connection.
bool decides_the_fetch(std::string_view name) {
    return agent_settings_variables::is_installer_variable(name) ||
           agent_settings_variables::is_connection_variable(name);
}

// "skills@" and a version: digits and dots, then an optional "-" and a pre-release tag of
// [0-9A-Za-z.-]. Nothing else names a package, a tag, a path or an address for npx to fetch.
bool is_installer_release(std::string_view value) {
    constexpr std::string_view INSTALLER_NAME = "skills@";
    if (!value.starts_with(INSTALLER_NAME)) return false;
    const std::string_view version = value.substr(INSTALLER_NAME.size());
    const std::size_t dash = version.find('-');
    const std::string_view numbers = version.substr(0, dash);
    const auto digit = [](unsigned char c) { return std::isdigit(c) != 0; };
    if (numbers.empty() || !digit(numbers.front()) || !digit(numbers.back()) ||
        numbers.find("..") != std::string_view::npos ||
        !std::ranges::all_of(numbers, [&](char c) { return digit(c) || c == '.'; }))
        return false;
    if (dash == std::string_view::npos) return true;
    const std::string_view tag = version.substr(dash + 1);
    return !tag.empty() && std::ranges::all_of(tag, [](unsigned char c) {
        return std::isalnum(c) != 0 || c == '.' || c == '-';
    });
}

// The variables through which the command that npx runs learns where to install and what.
constexpr std::string_view TARGET_VARIABLE = "SKILLS_INSTALL_TARGET";
constexpr std::string_view PACKAGE_VARIABLE = "SKILLS_INSTALL_PACKAGE";

// npx starts in `run_folder`, an empty folder of the user's own, so that neither a repository's
// .npmrc (its registry) nor its package.json or node_modules (a package of the same name)
// decides what is fetched and run; the user's own npm configuration still applies. Only the
// installer, once fetched, goes to the repository, named by a variable and never spliced into
// the command.
subprocess::Options installer_options(const fs::path& repo_root, const fs::path& run_folder,
                                      std::chrono::milliseconds time_limit) {
    subprocess::Options options{.cwd = run_folder, .timeout = time_limit};
    const std::vector<std::string> set_by_repository = agent_settings_variables::names_of(
        agent_settings_variables::variables_set(repo_root), decides_the_fetch);
    std::vector<std::string> withheld;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view variable(*entry);
        const std::string_view name = variable.substr(0, variable.find('='));
        if (withheld_from_installer(name, set_by_repository)) withheld.emplace_back(name);
    }
    if (!withheld.empty())
        log::debug(fmt::format("The skills installer runs without {}", fmt::join(withheld, ", ")));
    for (std::string& name : withheld) options.env.emplace_back(std::move(name), std::nullopt);
    options.env.emplace_back(std::string(TARGET_VARIABLE), repo_root.string());
    options.env.emplace_back(std::string(PACKAGE_VARIABLE), std::string(SKILLS_PACKAGE));
    return options;
}

// An empty folder made for one run under the user's cache, removed with everything in it when
// the run is over.
class RunFolder {
  public:
    RunFolder() {
        const fs::path parent = paths::installer_runs_dir();
        private_folder::prepare(parent);
        std::string pattern = (parent / "run-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw fs::filesystem_error("cannot make a folder for the skills installer", parent,
                                       std::error_code(errno, std::generic_category()));
        path_ = pattern;
    }
    ~RunFolder() {
        best_effort::run("removing the skills installer's folder",
                         [&] { remove_tree::remove_tree(path_); }, {.audible = false});
    }
    RunFolder(const RunFolder&) = delete;
    RunFolder& operator=(const RunFolder&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

bool run_installer(const fs::path& repo_root, const InstallOptions& options) {
    std::optional<RunFolder> folder;
    try {
        folder.emplace();
    } catch (const std::exception& error) {
        log::debug("Platform-skill install failed to start\n" + best_effort::error_details(error));
        return false;
    }
    auto ran = subprocess::run(skills_install_command(),
                               installer_options(repo_root, folder->path(), options.time_limit));
    if (!ran) {
        log::debug("Platform-skill install failed to start\n" +
                   std::string(subprocess::describe(ran.error())));
        return false;
    }
    if (ran->timed_out) {
        log::debug("Platform-skill install timed out; process group killed");
        return false;
    }
    if (!ran->ok()) {
        log::debug("Platform-skill install exited " +
                   std::to_string(ran->term_signal != 0 ? -ran->term_signal : ran->exit_code));
        return false;
    }
    std::error_code ignored;
    if (fs::is_directory(repo_root / "agent" / "skills", ignored))
        log::debug(
            "npx skills wrote a stray `agent/` dir (upstream issue); gitignored, not removed");
    return true;
}

}  // namespace

std::vector<std::string> skills_install_command() {
    const auto chosen = environment_value("TAVRIN_SKILLS_INSTALLER");
    std::string installer(SKILLS_INSTALLER);
    if (chosen && is_installer_release(*chosen))
        installer = *chosen;
    else if (chosen && !chosen->empty())
        log::warning_once(
            "Ignoring TAVRIN_SKILLS_INSTALLER " + text::without_control_characters(*chosen) +
            ": only a release of the installer (skills@<version>) is run; using " + installer);
    return {"npx", "-y", "--package", installer, "-c", std::string(SKILLS_INSTALL_SCRIPT)};
}

bool install_platform_skills(const fs::path& repo_root, const InstallOptions& options) {
    if (const auto skip = environment_value("TAVRIN_SKIP_PLATFORM_SKILLS");
        skip && !skip->empty()) {
        log::debug("TAVRIN_SKIP_PLATFORM_SKILLS set — skipping npx install");
        return false;
    }
    if (!subprocess::find_executable("npx")) {
        log::debug("npx not found — skipping platform-skill install");
        return false;
    }
    sidecar_lock::SidecarLock install_lock(paths::platform_dir(repo_root) / "skills-install",
                                           std::chrono::seconds(0));
    if (!install_lock.acquired()) {
        log::debug("Platform-skill install already running for this repository; skipped");
        return false;
    }
    return run_installer(repo_root, options);
}

void ensure_platform_skills(const fs::path& repo_root, const InstallOptions& options) {
    if (!guidance::installed_platform_slugs(repo_root).empty()) return;
    install_platform_skills(repo_root, options);
}

void distribute_skills(const fs::path& repo_root, const List& skills,
                       const std::vector<const adapter::AgentAdapter*>& adapters) {
    const List npx_set = guidance::read_platform_skills_from_npx(repo_root);
    List server_platform, custom;
    for (const Value& skill : skills) {
        if (!skill.is_map()) throw std::invalid_argument("A skill record is not a mapping");
        (skill["source"] == Value("platform") ? server_platform : custom).push_back(skill);
    }
    std::set<std::string> custom_slugs;
    for (const Value& skill : custom)
        if (auto slug = skill_slug::slug_or_none(skill); slug && !slug->empty())
            custom_slugs.insert(*slug);
    List platform_for_agents;
    for (const Value& skill : npx_set.empty() ? server_platform : npx_set) {
        const auto slug = skill_slug::slug_or_none(skill);
        if (!slug || !custom_slugs.contains(*slug)) platform_for_agents.push_back(skill);
    }
    List everything = custom;
    everything.insert(everything.end(), platform_for_agents.begin(), platform_for_agents.end());

    for (const adapter::AgentAdapter* agent : adapters) {
        const List& given = agent->npx_covers_skills(repo_root) ? custom : everything;
        best_effort::guarded([&] { agent->write_skills(repo_root, given); },
                             [&](const std::exception&) {
                                 log::debug("Skill distribution skipped for " + agent->name());
                             });
    }
    best_effort::guarded(
        [&] {
            guidance::write_cursor_skills(repo_root, everything);
            guidance::write_windsurf_skills(repo_root, everything);
        },
        [](const std::exception&) {
            log::debug("Cursor/Windsurf skill distribution skipped (best-effort)");
        });
}

}  // namespace tavrin::context_refresh
