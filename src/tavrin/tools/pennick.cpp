#include "tavrin/tools/pennick.hpp"

#include <git2.h>

#include <chrono>
#include <expected>
#include <memory>
#include <vector>

#include "tavrin/utils/subprocess.hpp"

namespace tavrin::pennick {
namespace fs = std::filesystem;
using tool_result::failure;

namespace {

struct GitError {
    bool not_a_repository = false;
    std::string message;
};

struct RepositoryDeleter {
    void operator()(git_repository* repository) const { git_repository_free(repository); }
};
using Repository = std::unique_ptr<git_repository, RepositoryDeleter>;

struct ConfigDeleter {
    void operator()(git_config* config) const { git_config_free(config); }
};

struct ReferenceDeleter {
    void operator()(git_reference* reference) const { git_reference_free(reference); }
};

// The tools answer an agent inside its turn; a git held up by a lock or a huge repository must
// not hold the turn forever.
constexpr std::chrono::seconds GIT_TOOL_LIMIT{30};

void initialise_library() {
    static const bool initialised = (git_libgit2_init(), true);
    (void)initialised;
}

std::string last_library_error() {
    const git_error* error = git_error_last();
    return error && error->message ? error->message : "unknown git error";
}

// The repository containing `repo_root`, searched upwards to the file-system root.
std::expected<Repository, GitError> open_repository(const fs::path& repo_root) {
    initialise_library();
    git_repository* raw = nullptr;
    int rc = git_repository_open_ext(&raw, repo_root.c_str(), 0, nullptr);
    if (rc == 0) return Repository(raw);
    const git_error* error = git_error_last();
    // A missing path is reported by the library as an operating-system error instead.
    bool not_found = rc == GIT_ENOTFOUND && error && error->klass == GIT_ERROR_REPOSITORY;
    return std::unexpected(GitError{not_found, last_library_error()});
}

fs::path top_level_directory(git_repository* repository) {
    const char* workdir = git_repository_workdir(repository);
    return workdir ? fs::path(workdir) : fs::path(git_repository_path(repository));
}

std::string command_line(const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& arg : argv) line += (line.empty() ? "" : " ") + arg;
    return line;
}

std::string without_final_newline(std::string text) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// A git run about the repository at `cwd` alone, that takes no lock a commit might need.
subprocess::Options read_only_git_options(const fs::path& cwd, std::chrono::milliseconds timeout) {
    subprocess::Options options{.cwd = cwd, .timeout = timeout};
    for (auto name : REPOSITORY_LOCATION_VARIABLES)
        options.env.emplace_back(std::string(name), std::nullopt);
    // Read-only: `git status` would otherwise refresh the index under its lock, and a commit
    // running at the same moment would fail on that lock.
    options.env.emplace_back("GIT_OPTIONAL_LOCKS", "0");
    return options;
}

// git's standard output, or a message naming the command, how it ended and its error output.
std::expected<std::string, std::string> run_git(const fs::path& cwd,
                                                const std::vector<std::string>& args) {
    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = subprocess::run(argv, read_only_git_options(cwd, GIT_TOOL_LIMIT));
    if (!result) {
        return std::unexpected(result.error() == subprocess::SpawnError::not_found
                                   ? std::string("Git executable not found: git")
                                   : "Command '" + command_line(argv) + "' " +
                                         std::string(subprocess::describe(result.error())));
    }
    if (result->timed_out) {
        return std::unexpected("Command '" + command_line(argv) + "' did not finish within " +
                               std::to_string(GIT_TOOL_LIMIT.count()) + " seconds");
    }
    if (result->ok()) return without_final_newline(std::move(result->out));
    std::string ending = result->term_signal != 0
                             ? "was killed by signal " + std::to_string(result->term_signal)
                             : "failed with exit status " + std::to_string(result->exit_code);
    return std::unexpected("Command '" + command_line(argv) + "' " + ending + ": " +
                           without_final_newline(std::move(result->err)));
}

ToolResult run_git_tool(const fs::path& repo_root, const std::vector<std::string>& args) {
    auto repository = open_repository(repo_root);
    if (!repository)
        return failure(repository.error().not_a_repository ? std::string(NOT_A_GIT_REPOSITORY)
                                                           : repository.error().message);
    auto output = run_git(top_level_directory(repository->get()), args);
    if (!output) return failure(std::move(output.error()));
    return ToolResult{.success = true, .data = std::move(*output)};
}

std::optional<std::string> config_string(git_repository* repository, const char* key) {
    git_config* raw = nullptr;
    if (git_repository_config(&raw, repository) != 0) return std::nullopt;
    std::unique_ptr<git_config, ConfigDeleter> config(raw);
    git_buf value = GIT_BUF_INIT;
    if (git_config_get_string_buf(&value, config.get(), key) != 0) return std::nullopt;
    std::string text(value.ptr, value.size);
    git_buf_dispose(&value);
    return text;
}

}  // namespace

ToolResult git_status(const fs::path& repo_root) { return run_git_tool(repo_root, {"status"}); }

ToolResult git_log(const fs::path& repo_root, std::int64_t n) {
    return run_git_tool(repo_root, {"log", "-" + std::to_string(n), "--oneline"});
}

ToolResult get_diff(const fs::path& repo_root, std::string_view base, std::string_view head) {
    return run_git_tool(repo_root,
                        {"diff", "--end-of-options", std::string(base), std::string(head)});
}

std::optional<std::string> get_remote_url(const fs::path& repo_root) {
    auto repository = open_repository(repo_root);
    if (!repository) return std::nullopt;
    // A remote without a URL is no remote, so the key alone answers both questions. (The
    // library's own remote listing matches names with a pattern matcher that leaks memory.)
    return config_string(repository->get(), "remote.origin.url");
}

bool is_git_repo(const fs::path& repo_root) { return open_repository(repo_root).has_value(); }

std::optional<std::string> get_current_branch(const fs::path& repo_root) {
    auto repository = open_repository(repo_root);
    if (!repository) return std::nullopt;
    git_reference* raw = nullptr;
    if (git_reference_lookup(&raw, repository->get(), "HEAD") != 0) return std::nullopt;
    std::unique_ptr<git_reference, ReferenceDeleter> head(raw);
    if (git_reference_type(head.get()) != GIT_REFERENCE_SYMBOLIC) return std::nullopt;
    constexpr std::string_view BRANCH_PREFIX = "refs/heads/";
    std::string_view target = git_reference_symbolic_target(head.get());
    if (!target.starts_with(BRANCH_PREFIX)) return std::nullopt;
    return std::string(target.substr(BRANCH_PREFIX.size()));
}

std::optional<std::string> git_stdout(const fs::path& cwd, const std::vector<std::string>& args,
                                      std::chrono::milliseconds timeout) {
    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = subprocess::run(argv, read_only_git_options(cwd, timeout));
    if (!result || result->timed_out || result->term_signal != 0) return std::nullopt;
    return std::move(result->out);
}

}  // namespace tavrin::pennick
