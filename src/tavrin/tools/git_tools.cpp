#include "tavrin/tools/git_tools.hpp"

#include <chrono>
#include <vector>

#include "tavrin/utils/expected.hpp"
#include "tavrin/utils/git_runner.hpp"

namespace tavrin::git_tools {
namespace fs = std::filesystem;
using tool_result::failure;

namespace {

// The tools answer an agent inside its turn; a git held up by a lock or a huge repository must
// not hold the turn forever. The plain helpers ask one small question each.
constexpr std::chrono::seconds GIT_TOOL_LIMIT{30};
constexpr std::chrono::seconds GIT_QUESTION_LIMIT{10};

// A git run that takes no lock a commit might need: `git status` would otherwise refresh the
// index under its lock, and a commit running at the same moment would fail on that lock.
// `where` is the repository's top-level folder, or a folder git searches upwards from.
git_runner::Request read_only(const fs::path& where, bool search_upwards,
                              std::vector<std::string> args, std::chrono::milliseconds limit) {
    return {.root = where,
            .search_upwards = search_upwards,
            .args = std::move(args),
            .limit = limit,
            .env = {{"GIT_OPTIONAL_LOCKS", "0"}}};
}

std::string without_final_newline(std::string text) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// git's standard output, or a message naming the command, how it ended and its error output.
// `top` is the repository's top-level folder; with `search_upwards` any folder inside one.
Expected<std::string, std::string> run_git(const fs::path& top,
                                           const std::vector<std::string>& args,
                                           bool search_upwards = false) {
    auto outcome = git_runner::run(read_only(top, search_upwards, args, GIT_TOOL_LIMIT));
    const std::string command = git_runner::command_line(args);
    if (!outcome) {
        return Unexpected(outcome.error() == subprocess::SpawnError::not_found
                              ? std::string("Git executable not found: git")
                              : "Command '" + command + "' " +
                                    std::string(subprocess::describe(outcome.error())));
    }
    if (outcome->timed_out) {
        return Unexpected("Command '" + command + "' did not finish within " +
                          std::to_string(GIT_TOOL_LIMIT.count()) + " seconds");
    }
    if (outcome->ok()) return without_final_newline(std::move(outcome->out));
    std::string ending = outcome->term_signal != 0
                             ? "was killed by signal " + std::to_string(outcome->term_signal)
                             : "failed with exit status " + std::to_string(outcome->exit_code);
    return Unexpected("Command '" + command + "' " + ending + ": " +
                      without_final_newline(std::move(outcome->err)));
}

// The repository around `folder`, searched upwards from it.
std::optional<std::string> answer(const fs::path& folder, std::vector<std::string> args) {
    auto out = git_runner::output({.root = folder,
                                   .search_upwards = true,
                                   .args = std::move(args),
                                   .limit = GIT_QUESTION_LIMIT});
    if (!out) return std::nullopt;
    return without_final_newline(std::move(*out));
}

// Where the tools run git: the working tree's top-level directory, so that the paths git
// prints are relative to it. No bare repository is one: a folder that looks like a git folder
// may be a checkout's planted files. A root that does not exist fails with git's own message
// for it; a root in no repository with the fixed text.
Expected<fs::path, std::string> top_level_directory(const fs::path& repo_root) {
    if (auto top = answer(repo_root, {"rev-parse", "--show-toplevel"})) return fs::path(*top);
    std::error_code error;
    if (fs::is_directory(repo_root, error)) return Unexpected(std::string(NOT_A_GIT_REPOSITORY));
    auto complaint = run_git(repo_root, {"rev-parse", "--git-dir"}, /*search_upwards=*/true);
    return Unexpected(complaint ? std::string(NOT_A_GIT_REPOSITORY) : complaint.error());
}

ToolResult run_git_tool(const fs::path& repo_root, const std::vector<std::string>& args) {
    auto top = top_level_directory(repo_root);
    if (!top) return failure(std::move(top.error()));
    auto output = run_git(*top, args);
    if (!output) return failure(std::move(output.error()));
    return ToolResult{.success = true, .data = std::move(*output)};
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
    // A remote without a URL is no remote, so the key alone answers both questions. Only the
    // repository's configuration (and what it includes) is asked: outside a repository git
    // refuses, where a plain lookup would answer from the user's own settings.
    return answer(repo_root, {"config", "--local", "--includes", "--get", "remote.origin.url"});
}

bool is_git_repo(const fs::path& repo_root) {
    return answer(repo_root, {"rev-parse", "--git-dir"}).has_value();
}

std::optional<std::string> get_current_branch(const fs::path& repo_root) {
    // Quiet: a detached HEAD is an exit status of 1 and no output, which is none here.
    const auto head = answer(repo_root, {"symbolic-ref", "-q", "HEAD"});
    constexpr std::string_view BRANCH_PREFIX = "refs/heads/";
    if (!head || !head->starts_with(BRANCH_PREFIX)) return std::nullopt;
    return head->substr(BRANCH_PREFIX.size());
}

std::optional<std::string> git_stdout(const fs::path& cwd, const std::vector<std::string>& args,
                                      std::chrono::milliseconds timeout) {
    auto result = git_runner::run(read_only(cwd, /*search_upwards=*/true, args, timeout));
    if (!result || result->timed_out || result->term_signal != 0) return std::nullopt;
    return std::move(result->out);
}

}  // namespace tavrin::git_tools
