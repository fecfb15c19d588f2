#include "tavrin/services/doctor_checks.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <set>
#include <string>
#include <utility>

#include "tavrin/agents/adapter_registry.hpp"
#include "tavrin/agents/hook_phases.hpp"
#include "tavrin/core/agent_files.hpp"
#include "tavrin/core/local_config.hpp"
#include "tavrin/hooks/agent_detection.hpp"
#include "tavrin/hooks/hook_scripts.hpp"
#include "tavrin/hooks/installer_git.hpp"
#include "tavrin/hooks/installer_io.hpp"
#include "tavrin/hooks/installer_script_copies.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/settings/settings.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/document_file.hpp"
#include "tavrin/utils/expected.hpp"
#include "tavrin/utils/file_status.hpp"
#include "tavrin/utils/git_runner.hpp"
#include "tavrin/utils/home_folder.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/regex.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/value_repr.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::doctor_checks {
namespace {

constexpr std::chrono::seconds GIT_TIME_LIMIT{10};

// The id and label of one check: its row and its crash row carry both.
struct CheckName {
    std::string_view id;
    std::string_view label;

    DoctorCheck row(CheckStatus status, std::string detail, std::string fix = {}) const {
        return {std::string(id), std::string(label), status, std::move(detail), std::move(fix)};
    }
};

constexpr CheckName GIT_CONFIG{"git_config", "git config"};
constexpr CheckName GIT_HOOKS{"git_hooks", "git hooks"};
constexpr CheckName PROJECT_CONFIG{"project_config", "project config"};
constexpr CheckName RULES_CACHE{"rules_cache", "rules cache"};
constexpr CheckName AGENT_HOOKS{"agent_hooks", "agent hooks"};
constexpr CheckName HOOK_MANAGER{"hook_manager", "hook manager"};
constexpr CheckName SHAREABLE_HARNESS{"shareable_harness", "shareable harness"};

// Git's answer to `args` in `repo_root`: its standard output with undecodable bytes replaced,
// and its exit status; none when it could not start or ran out of time.
struct GitAnswer {
    int status;
    std::string out;
};

// The repository around `repo_root`, as the user's git finds it from there (never a bare one).
std::optional<GitAnswer> ask_git(const fs::path& repo_root, std::vector<std::string> args) {
    const auto result = git_runner::run({.root = repo_root,
                                         .search_upwards = true,
                                         .args = std::move(args),
                                         .limit = GIT_TIME_LIMIT});
    if (!result || result->timed_out || result->term_signal != 0) return std::nullopt;
    return GitAnswer{result->exit_code, text::decode_replacing(result->out)};
}

// The repository's file, strictly UTF-8, read as `files` read it. A file that is missing or
// cannot be read (a link refused among them, said once) throws a filesystem error, bytes that
// are not UTF-8 throw DecodeError.
std::string read_text(const repository_files::RepositoryFiles& files, const fs::path& path,
                      std::size_t max_bytes) {
    auto bytes = files.read(path, max_bytes);
    if (!bytes) throw bounded_file::to_exception("cannot read", path, bytes.error());
    if (!*bytes)
        throw fs::filesystem_error("cannot read", path,
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    if (!text::is_valid_utf8(**bytes)) throw installer::DecodeError(path);
    return std::move(**bytes);
}

// Whether a regular file stands at `path` as `files` reach it (a refused link is none).
bool regular_file_in(const repository_files::RepositoryFiles& files, const fs::path& path) {
    const auto type = files.type_of(path);
    return type && *type == fs::file_type::regular;
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) joined += separator;
        joined += parts[i];
    }
    return joined;
}

// ---- git hooks --------------------------------------------------------------------------------

struct HookExpectation {
    std::string_view name;
    std::vector<std::string_view> block_texts;    // any one shows the tool's block
    std::vector<std::string_view> command_texts;  // any one shows the block is complete
    std::string_view missing_command_problem;
    std::string_view marker;
    // The line this version writes under the marker: an earlier version's block runs a script
    // the repository carries, which the tool no longer runs nor keeps current.
    std::string current_line;
    // The script whose copy beside the hooks the block runs.
    std::string_view script_path;
};

// The problem of the copy beside the hooks that a block of this version runs, none when it holds
// this version's text.
std::optional<std::string> copy_problem(const fs::path& hooks_dir, std::string_view script_path) {
    const std::string copy = "copy " + installer::script_copy_name(script_path);
    switch (installer::script_copy_state(hooks_dir, script_path)) {
        case installer::CopyState::current:
            return std::nullopt;
        case installer::CopyState::missing:
            return copy + " missing";
        case installer::CopyState::other_text:
            return copy + " is not this version's text";
        case installer::CopyState::left_alone:
            return copy + " is not a regular file";
    }
    return std::nullopt;
}

// The problem of one hook file, none when its block is present and complete. A hook of the
// working tree is read as the installer reads it, never through a link.
std::optional<std::string> hook_problem(const fs::path& repo_root, const fs::path& hooks_dir,
                                        const HookExpectation& hook) {
    const fs::path path = hooks_dir / hook.name;
    const std::string name(hook.name);
    if (!file_status::regular_file_at_or_throw(path)) return name + " hook missing";
    std::optional<std::string> read;
    try {
        read = installer::read_utf8(path, repo_root, installer::TreeLinks::none);
    } catch (const std::system_error&) {
        return name + " hook unreadable";
    }
    if (!read) return name + " hook missing";
    const std::string& text = *read;
    const auto holds_any = [&](const std::vector<std::string_view>& parts) {
        return std::ranges::any_of(parts,
                                   [&](std::string_view part) { return contains(text, part); });
    };
    if (!holds_any(hook.block_texts)) return name + " missing tavrin marker";
    if (!holds_any(hook.command_texts)) return std::string(hook.missing_command_problem);
    if (!installer::blocks_hold(text, hook.marker, hook.current_line))
        return name + " block is not the form this version of tavrin runs";
    return std::nullopt;
}

// ---- project configuration and rules cache ----------------------------------------------------

// The configuration's project id when set, as text.
std::optional<std::string> project_id_text(const local_config::LocalConfig& config) {
    if (!config.linked()) return std::nullopt;
    return str(config.project_id());
}

// ---- agent hooks ------------------------------------------------------------------------------

detail::ExpectedRow expected_row(const adapter::HookRow& row) {
    return {row.type, row.event, row.command};
}

bool is_non_empty_string(const Value* value) {
    return value != nullptr && value->is_string() && !value->as_string().empty();
}

// The installed commands of one event in a hook file of either shape: `grouped` reads
// hooks.<event>[].hooks[].command, otherwise hooks.<event>[].command.
// An agent's hook file is read as the installer reads it: a link the repository keeps inside
// itself is followed.
std::set<std::string> commands_in_hook_file(const fs::path& repo_root, const fs::path& path,
                                            std::string_view event, bool grouped) {
    std::optional<Value> document;
    try {
        const auto text = installer::read_utf8(path, repo_root, installer::TreeLinks::kept_inside);
        if (!text) return {};
        document = json::try_parse(*text);
    } catch (const std::system_error&) {
        return {};
    }
    if (!document || !document->is_map()) return {};
    const Value* hooks = document->get("hooks");
    if (hooks == nullptr) return {};
    if (!hooks->is_map()) return {};
    const Value* entries = hooks->get(event);
    if (entries == nullptr || !entries->is_list()) return {};
    std::set<std::string> commands;
    const auto add_handler = [&](const Value& handler) {
        const Value* command = handler.get("command");
        if (handler.is_map() && is_non_empty_string(command)) commands.insert(command->as_string());
    };
    for (const Value& entry : entries->as_list()) {
        if (!entry.is_map()) continue;
        if (!grouped) {
            add_handler(entry);
            continue;
        }
        const Value* handlers = entry.get("hooks");
        if (handlers == nullptr || !handlers->is_list()) continue;
        for (const Value& handler : handlers->as_list()) add_handler(handler);
    }
    return commands;
}

// The configured agents of the canonical configuration file: the set entries of its "agents"
// list, as text. Anything unreadable gives none.
std::vector<std::string> configured_agents(const repository_files::RepositoryFiles& files) {
    const fs::path path = paths::config_yaml(files.root());
    const auto document = document_file::read(files, path, document_file::Format::yaml,
                                              bounded_file::CONFIG_MAX_BYTES);
    if (!document || !document->is_map()) return {};
    return local_config::LocalConfig(document->as_map()).agents();
}

// ---- hook manager -----------------------------------------------------------------------------

// simple-git-hooks takes its configuration from the first of these files that loads, in this
// order, and from package.json's "simple-git-hooks" object only when none of them does.
constexpr std::array<std::string_view, 8> SIMPLE_GIT_HOOKS_FILES{
    ".simple-git-hooks.cjs",  ".simple-git-hooks.js", ".simple-git-hooks.mjs",
    "simple-git-hooks.cjs",   "simple-git-hooks.js",  "simple-git-hooks.mjs",
    ".simple-git-hooks.json", "simple-git-hooks.json"};

// Whether a configuration object keeps the post-commit hook when the hooks are set: a list
// under "preserveUnused" keeps the hooks it names, any other true value (in JavaScript's sense,
// where an empty object is true) keeps them all.
bool keeps_post_commit(const Value& config) {
    const Value* preserve = config.is_map() ? config.get("preserveUnused") : nullptr;
    if (preserve == nullptr) return false;
    if (preserve->is_list())
        return std::ranges::any_of(preserve->as_list(), [](const Value& hook) {
            return hook.is_string() && hook.as_string() == "post-commit";
        });
    return preserve->is_map() || preserve->truthy();
}

// A script's text without its comments, line and block: an option commented out is not set.
// Quoted texts are kept whole, so a "//" inside a URL starts no comment.
std::string without_script_comments(std::string_view text) {
    std::string code;
    code.reserve(text.size());
    char quote = 0;
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (quote != 0) {
            code.push_back(c);
            if (c == '\\' && pos + 1 < text.size())
                code.push_back(text[++pos]);
            else if (c == quote)
                quote = 0;
        } else if (text.substr(pos).starts_with("//")) {
            pos = std::min(text.find('\n', pos), text.size()) - 1;
        } else if (text.substr(pos).starts_with("/*")) {
            const std::size_t end = text.find("*/", pos + 2);
            pos = end == std::string_view::npos ? text.size() : end + 1;
            code.push_back(' ');  // a comment still separates what stands on either side
        } else {
            if (c == '"' || c == '\'' || c == '`') quote = c;
            code.push_back(c);
        }
    }
    return code;
}

// A script form is never run: its code, comments left out, is searched for the option, quoted
// or not.
bool script_keeps_post_commit(std::string_view text) {
    static const auto pattern = regex::Regex::compile(
        R"re(["']?\bpreserveUnused["']?\s*:\s*(?:true\b|\[[^\]]*["']post-commit["']))re");
    const auto found = pattern->search(without_script_comments(text));
    return found && *found;
}

struct HookManagerConfig {
    std::string_view file;
    bool keeps_post_commit = false;
};

// The standalone configuration file simple-git-hooks would use, none when no file loads. A
// JSON file loads when it parses to an object; a script file counts when it can be read.
std::optional<HookManagerConfig> simple_git_hooks_file_config(
    const repository_files::RepositoryFiles& files) {
    for (std::string_view name : SIMPLE_GIT_HOOKS_FILES) {
        const fs::path path = files.root() / name;
        if (!regular_file_in(files, path)) continue;
        if (name.ends_with(".json")) {
            const auto document = document_file::read(files, path, document_file::Format::json,
                                                      bounded_file::CONFIG_MAX_BYTES);
            if (document && document->is_map())
                return HookManagerConfig{name, keeps_post_commit(*document)};
            continue;
        }
        try {
            return HookManagerConfig{name, script_keeps_post_commit(read_text(
                                               files, path, bounded_file::CONFIG_MAX_BYTES))};
        } catch (const fs::filesystem_error& error) {
            best_effort::report("Reading " + path.string(), error, {.audible = false});
        } catch (const installer::DecodeError& error) {
            best_effort::report("Reading " + path.string(), error, {.audible = false});
        }
    }
    return std::nullopt;
}

bool depends_on(const Value& manifest, std::string_view package) {
    for (std::string_view section : {"dependencies", "devDependencies"}) {
        const Value* dependencies = manifest.get(section);
        if (dependencies != nullptr && dependencies->is_map() &&
            dependencies->get(package) != nullptr)
            return true;
    }
    return false;
}

bool uses_simple_git_hooks(const Value& manifest) {
    return depends_on(manifest, "simple-git-hooks") || manifest.get("simple-git-hooks") != nullptr;
}

bool holds_marker(const fs::path& repo_root, const fs::path& hook, std::string_view marker) {
    try {
        const auto text = installer::read_utf8(hook, repo_root, installer::TreeLinks::none);
        return text && text->find(marker) != std::string::npos;
    } catch (const std::exception& error) {
        best_effort::report("Reading the hook " + hook.string(), error, {.audible = false});
        return false;
    }
}

// husky rewrites its .husky/_ on every npm install; the blocks last only in the files its
// runner calls, .husky/pre-commit and .husky/post-commit.
DoctorCheck husky_row(const fs::path& repo_root) {
    const fs::path folder = repo_root / ".husky";
    if (holds_marker(repo_root, folder / "pre-commit", installer::TAVRIN_MARKER) &&
        holds_marker(repo_root, folder / "post-commit", installer::TAVRIN_POST_COMMIT_MARKER))
        return HOOK_MANAGER.row(CheckStatus::PASS,
                                "husky runs .husky/pre-commit and .husky/post-commit, which hold "
                                "tavrin's blocks");
    return HOOK_MANAGER.row(CheckStatus::WARN,
                            "husky runs .husky/pre-commit and .husky/post-commit, and tavrin's "
                            "blocks are not in both",
                            "tavrin setup hooks");
}

// ---- shareable harness ------------------------------------------------------------------------

std::string relative_name(const fs::path& path, const fs::path& repo_root) {
    return path.lexically_relative(repo_root).string();
}

// The candidates git lists when asked `subcommand` about them, as paths under `repo_root`.
// An exit status above `highest_listing_status`, a failure to run or a time-out gives none.
std::set<fs::path> git_listed(const fs::path& repo_root, std::string_view subcommand,
                              const std::vector<fs::path>& candidates, int highest_listing_status) {
    std::vector<std::string> args{std::string(subcommand), "--"};
    for (const fs::path& candidate : candidates)
        args.push_back(relative_name(candidate, repo_root));
    const auto answer = ask_git(repo_root, std::move(args));
    if (!answer || answer->status < 0 || answer->status > highest_listing_status) return {};
    std::set<fs::path> listed;
    for (std::string_view line : text::splitlines(answer->out))
        if (!line.empty()) listed.insert(repo_root / fs::path(line));
    return listed;
}

std::vector<std::string> sorted_names(const std::vector<fs::path>& paths,
                                      const fs::path& repo_root) {
    std::vector<std::string> names;
    for (const fs::path& path : paths) names.push_back(relative_name(path, repo_root));
    std::ranges::sort(names);
    return names;
}

// `path` with "." and empty segments dropped; ".." stays, nothing is resolved.
fs::path drop_empty_segments(const fs::path& path) {
    fs::path cleaned;
    for (const fs::path& part : path) {
        if (part.empty() || part == ".") continue;
        cleaned /= part;
    }
    return cleaned;
}

// The home directory "~" or "~user" names, as git expands it; none when it cannot tell.
std::optional<fs::path> user_home(std::string_view user) {
    if (user.empty()) return settings::find_home_directory();
    return home_folder::home_of(std::string(user));
}

}  // namespace

std::string_view status_value(CheckStatus status) {
    switch (status) {
        case CheckStatus::PASS:
            return "pass";
        case CheckStatus::FAIL:
            return "fail";
        case CheckStatus::WARN:
            return "warn";
    }
    return "fail";
}

std::optional<std::string> git_config(const fs::path& repo_root, std::string_view key) {
    const auto answer = ask_git(repo_root, {"config", std::string(key)});
    if (!answer || answer->status != 0) return std::nullopt;
    const std::string_view value = text::strip(answer->out);
    if (value.empty()) return std::nullopt;
    return std::string(value);
}

bool is_git_repo(const fs::path& repo_root) {
    if (file_status::entry_exists_or_throw(repo_root / ".git")) return true;
    return git_config(repo_root, "core.bare").has_value();
}

DoctorCheck check_git_config(const fs::path& repo_root) {
    if (!is_git_repo(repo_root))
        return GIT_CONFIG.row(CheckStatus::WARN,
                              "not a git repository — hook checks may not apply");
    const auto bare = git_config(repo_root, "core.bare");
    if (bare && text::lower(*bare) == "true")
        return GIT_CONFIG.row(CheckStatus::FAIL,
                              "core.bare is true — tavrin hooks require a normal working tree",
                              "use a non-bare clone for development");
    const installer::HooksFolder folder = installer::hooks_folder(repo_root);
    if (folder.disabled)
        return GIT_CONFIG.row(CheckStatus::FAIL,
                              "core.hooksPath is set and empty — git runs no hooks at all",
                              "git config --unset core.hooksPath  and run tavrin setup hooks");
    const auto hooks_path = git_config(repo_root, "core.hooksPath");
    if (!hooks_path) return GIT_CONFIG.row(CheckStatus::PASS, "default .git/hooks");
    const fs::path directory = detail::hooks_path_directory(repo_root, *hooks_path);
    if (fs::is_directory(directory) && folder.shared)
        return GIT_CONFIG.row(
            CheckStatus::WARN,
            "core.hooksPath → " + directory.string() +
                " is shared with other repositories — tavrin's blocks there act only in "
                "repositories set up for tavrin",
            "git config core.hooksPath <folder>  gives this repository hooks of its own (then "
            "run tavrin setup hooks)");
    if (fs::is_directory(directory))
        return GIT_CONFIG.row(CheckStatus::PASS, "core.hooksPath → " + directory.string());
    return GIT_CONFIG.row(CheckStatus::FAIL,
                          "core.hooksPath=" + repr(Value(*hooks_path)) +
                              " but directory missing (" + directory.string() +
                              ") — git runs no hooks at all",
                          "git config --unset core.hooksPath  or  mkdir the directory and run "
                          "tavrin setup hooks");
}

DoctorCheck check_git_hooks(const fs::path& repo_root) {
    if (!is_git_repo(repo_root))
        return GIT_HOOKS.row(CheckStatus::WARN, "not a git repository — skipped");
    const installer::HooksFolder folder = installer::hooks_folder(repo_root);
    const fs::path& hooks_dir = folder.dir;
    const HookExpectation pre_commit{
        "pre-commit",
        {installer::TAVRIN_MARKER, "tavrin-precommit"},
        {installer::PRE_COMMIT_COMMAND, "tavrin-attestation-check", "tavrin check"},
        "pre-commit missing attestation check command",
        installer::TAVRIN_MARKER,
        installer::pre_commit_line(installer::PRE_COMMIT_COMMAND, folder),
        hook_scripts::GATE_SCRIPT_PATH};
    const HookExpectation post_commit{
        "post-commit",
        {installer::TAVRIN_POST_COMMIT_MARKER},
        {installer::POST_COMMIT_COMMAND, "tavrin-post-commit-upload"},
        "post-commit missing upload command",
        installer::TAVRIN_POST_COMMIT_MARKER,
        installer::post_commit_line(installer::POST_COMMIT_COMMAND, folder),
        hook_scripts::CAPTURE_SCRIPT_PATH};
    std::vector<std::string> problems;
    for (const HookExpectation* hook : {&pre_commit, &post_commit}) {
        auto problem = hook_problem(repo_root, hooks_dir, *hook);
        // A copy matters once the block that runs it is this version's.
        if (!problem && installer::takes_script_copies(folder))
            problem = copy_problem(hooks_dir, hook->script_path);
        if (problem) problems.push_back(std::move(*problem));
    }
    if (problems.empty()) return GIT_HOOKS.row(CheckStatus::PASS, hooks_dir.string());
    return GIT_HOOKS.row(CheckStatus::FAIL, hooks_dir.string() + ": " + join(problems, "; "),
                         "tavrin setup hooks");
}

DoctorCheck check_project_config(const repository_files::RepositoryFiles& files) {
    const fs::path path = paths::config_yaml(files.root());
    if (!file_status::regular_file_at_or_throw(path))
        return PROJECT_CONFIG.row(CheckStatus::PASS,
                                  "no .tavrin/.platform/config.yaml (no project linked)");
    // `tavrin setup` refuses a file it cannot read: it writes a new one only once this is gone.
    constexpr std::string_view fix = "mend the file, or remove it and run tavrin setup";
    const auto document = document_file::read(files, path, document_file::Format::yaml,
                                              bounded_file::CONFIG_MAX_BYTES);
    if (!document)
        return PROJECT_CONFIG.row(
            CheckStatus::FAIL,
            "config.yaml unreadable or invalid YAML: " + document.error().message,
            std::string(fix));
    if (!document->is_map())
        return PROJECT_CONFIG.row(CheckStatus::FAIL, "config.yaml must be a YAML mapping",
                                  std::string(fix));
    if (auto project_id = project_id_text(document->as_map()))
        return PROJECT_CONFIG.row(CheckStatus::PASS, "project_id=" + *project_id);
    return PROJECT_CONFIG.row(CheckStatus::PASS,
                              "readable config, no project_id (harness-only / team-scoped rules)");
}

DoctorCheck check_rules_cache(const repository_files::RepositoryFiles& files,
                              const local_config::LocalConfig& config) {
    const fs::path path = paths::rules_yaml(files.root());
    if (!file_status::regular_file_at_or_throw(path)) {
        if (config.linked())
            return RULES_CACHE.row(CheckStatus::FAIL, std::string(paths::RULES_FILE) + " not found",
                                   "tavrin sync");
        return RULES_CACHE.row(CheckStatus::PASS,
                               "no project linked — sign in and run tavrin sync to add one");
    }
    const auto document = document_file::read(files, path, document_file::Format::yaml,
                                              bounded_file::CACHE_MAX_BYTES);
    if (!document)
        return RULES_CACHE.row(
            CheckStatus::FAIL,
            std::string(paths::RULES_FILE) + " invalid: " + document.error().message,
            "tavrin sync");
    if (document->is_null()) return RULES_CACHE.row(CheckStatus::PASS, "no rules yet");
    return RULES_CACHE.row(CheckStatus::PASS, relative_name(path, files.root()));
}

DoctorCheck check_agent_hooks(const repository_files::RepositoryFiles& files) {
    const fs::path& repo_root = files.root();
    const std::vector<std::string> agents = configured_agents(files);
    if (agents.empty())
        return AGENT_HOOKS.row(
            CheckStatus::WARN, "no agents configured — phase injection hooks not verified",
            "add agents in .tavrin/.platform/config.yaml and run tavrin setup hooks");
    std::vector<std::string> problems;
    for (const std::string& agent : agents) {
        const auto expected = detail::expected_agent_hook_rows(agent);
        if (!expected) {
            problems.push_back(agent + ": unknown agent name (no adapter)");
            continue;
        }
        std::vector<std::string> missing;
        for (const detail::ExpectedRow& row : *expected)
            if (!detail::commands_at_event(repo_root, row.hook_type, row.event)
                     .contains(row.command))
                missing.push_back(row.event);
        if (!missing.empty()) problems.push_back(agent + ": missing " + join(missing, ", "));
    }
    if (!problems.empty())
        return AGENT_HOOKS.row(CheckStatus::FAIL, join(problems, "; "), "tavrin setup hooks");
    return AGENT_HOOKS.row(CheckStatus::PASS, "verified for " + join(agents, ", "));
}

DoctorCheck check_hook_manager(const repository_files::RepositoryFiles& files) {
    const fs::path& repo_root = files.root();
    const fs::path manifest_path = repo_root / "package.json";
    if (!file_status::regular_file_at_or_throw(manifest_path))
        return HOOK_MANAGER.row(CheckStatus::PASS, "no package.json");
    const auto manifest = document_file::read(files, manifest_path, document_file::Format::json,
                                              bounded_file::CONFIG_MAX_BYTES);
    if (!manifest || !manifest->is_map())
        return HOOK_MANAGER.row(CheckStatus::PASS, "package.json unreadable — skipped");
    if (depends_on(*manifest, "husky")) return husky_row(repo_root);
    if (!uses_simple_git_hooks(*manifest))
        return HOOK_MANAGER.row(CheckStatus::PASS, "no hook manager detected");
    const auto file_config = simple_git_hooks_file_config(files);
    if (file_config ? file_config->keeps_post_commit
                    : keeps_post_commit((*manifest)["simple-git-hooks"]))
        return HOOK_MANAGER.row(CheckStatus::PASS, "simple-git-hooks preserves unmanaged hooks");
    // The remedy goes where simple-git-hooks reads it: package.json's setting is ignored
    // while a standalone file configures it.
    std::string fix = R"(set "preserveUnused": true under "simple-git-hooks" in package.json)";
    if (file_config)
        fix = (file_config->file.ends_with(".json") ? R"(set "preserveUnused": true in )"
                                                    : "set preserveUnused: true in ") +
              std::string(file_config->file);
    return HOOK_MANAGER.row(CheckStatus::WARN,
                            "npm install deletes tavrin's post-commit hook; add `preserveUnused: "
                            "true` to the simple-git-hooks config",
                            fix);
}

std::vector<fs::path> shareable_harness_paths(const fs::path& repo_root) {
    std::vector<fs::path> candidates{repo_root / ".mcp.json"};
    for (const hook_phases::HookTypeFile& file : hook_phases::HOOK_TYPE_FILES)
        if (auto path = hook_phases::hook_file_for(repo_root, Value(file.hook_type)))
            candidates.push_back(std::move(*path));
    return candidates;
}

DoctorCheck check_shareable_harness(const repository_files::RepositoryFiles& files) {
    const fs::path& repo_root = files.root();
    if (!is_git_repo(repo_root))
        return SHAREABLE_HARNESS.row(CheckStatus::WARN,
                                     "not a git repository — nothing to commit into");
    // A configuration the repository keeps elsewhere in its tree is committed where its link
    // leads: git is asked about that file.
    const repository_files::RepositoryFiles harness_files = agent_files::of(repo_root);
    std::vector<fs::path> present;
    for (const fs::path& candidate : shareable_harness_paths(repo_root))
        if (regular_file_in(harness_files, candidate))
            if (const auto resolved = harness_files.resolved(candidate))
                present.push_back(*resolved);
    if (present.empty())
        return SHAREABLE_HARNESS.row(CheckStatus::WARN, "no agent config or .mcp.json written yet",
                                     "tavrin setup");
    const std::set<fs::path> tracked = git_listed(repo_root, "ls-files", present, 0);
    std::vector<fs::path> missing;
    for (const fs::path& path : present)
        if (!tracked.contains(path)) missing.push_back(path);
    if (missing.empty())
        return SHAREABLE_HARNESS.row(CheckStatus::PASS,
                                     "committed: " + join(sorted_names(present, repo_root), ", "));
    // git exits 1 when no path is ignored: an answer all the same.
    const std::set<fs::path> ignored_set = git_listed(repo_root, "check-ignore", missing, 1);
    const std::vector<std::string> names = sorted_names(missing, repo_root);
    const std::string detail = "not committed: " + join(names, ", ") +
                               " — a fresh clone or cloud container gets no tavrin harness";
    if (!ignored_set.empty()) {
        const std::vector<fs::path> ignored(ignored_set.begin(), ignored_set.end());
        return SHAREABLE_HARNESS.row(
            CheckStatus::WARN,
            detail + "; .gitignore excludes " + join(sorted_names(ignored, repo_root), ", "),
            "un-ignore them in .gitignore, then git add them");
    }
    return SHAREABLE_HARNESS.row(CheckStatus::WARN, detail, "git add " + join(names, " "));
}

std::vector<DoctorCheck> run_doctor_checks(const repository_files::RepositoryFiles& files,
                                           const local_config::LocalConfig& config) {
    // git is asked about the repository from its root.
    const auto from_root = [](DoctorCheck (*check)(const fs::path&)) {
        return [check](const repository_files::RepositoryFiles& of) { return check(of.root()); };
    };
    const auto rules_cache = [&](const repository_files::RepositoryFiles& of) {
        return check_rules_cache(of, config);
    };
    const std::array<detail::CheckEntry, 7> table{{
        {GIT_CONFIG.id, GIT_CONFIG.label, from_root(check_git_config)},
        {GIT_HOOKS.id, GIT_HOOKS.label, from_root(check_git_hooks)},
        {PROJECT_CONFIG.id, PROJECT_CONFIG.label, check_project_config},
        {RULES_CACHE.id, RULES_CACHE.label, rules_cache},
        {AGENT_HOOKS.id, AGENT_HOOKS.label, check_agent_hooks},
        {HOOK_MANAGER.id, HOOK_MANAGER.label, check_hook_manager},
        {SHAREABLE_HARNESS.id, SHAREABLE_HARNESS.label, check_shareable_harness},
    }};
    return detail::run_checks(files, table);
}

namespace detail {

std::vector<DoctorCheck> run_checks(const repository_files::RepositoryFiles& files,
                                    std::span<const CheckEntry> table) {
    std::vector<DoctorCheck> rows;
    for (const CheckEntry& entry : table) {
        rows.push_back(best_effort::guarded(
            [&] { return entry.check(files); },
            [&](const std::exception& error) {
                return CheckName{entry.id, entry.label}.row(
                    CheckStatus::FAIL, "check crashed: " + best_effort::what_happened(error));
            }));
    }
    return rows;
}

fs::path hooks_path_directory(const fs::path& repo_root, std::string_view raw) {
    fs::path value(raw);
    if (raw.starts_with('~')) {
        const std::size_t slash = raw.find('/');
        const std::string_view user =
            raw.substr(1, slash == std::string_view::npos ? raw.npos : slash - 1);
        if (auto home = user_home(user))
            value = slash == std::string_view::npos ? *home : *home / raw.substr(slash + 1);
    }
    return drop_empty_segments(value.is_absolute() ? value : repo_root / value);
}

std::optional<std::vector<ExpectedRow>> expected_agent_hook_rows(std::string_view agent_name) {
    const adapter::AgentAdapter* agent = adapter_registry::get_adapter_by_name(agent_name);
    if (agent == nullptr) {
        // An agent served by its instruction file alone installs no hook rows.
        if (agent_detection::resolve_file_map_agent(agent_name)) return std::vector<ExpectedRow>{};
        return std::nullopt;
    }
    std::vector<ExpectedRow> rows;
    if (auto session_start = agent->get_session_start_config())
        if (!session_start->command.empty()) rows.push_back(expected_row(*session_start));
    for (const adapter::HookRow& row : agent->get_hook_configs())
        if (!row.command.empty() && !row.user_level) rows.push_back(expected_row(row));
    return rows;
}

std::set<std::string> commands_at_event(const fs::path& repo_root, std::string_view hook_type,
                                        std::string_view event) {
    const auto path = hook_phases::hook_file_for(repo_root, Value(hook_type));
    if (!path) return {};
    return commands_in_hook_file(
        repo_root, *path, event,
        hook_phases::hook_shape_of(hook_type) == hook_phases::HookShape::grouped);
}

}  // namespace detail

}  // namespace tavrin::doctor_checks
