#include "tavrin/core/tracked_files.hpp"

#include <chrono>

#include "tavrin/utils/git_runner.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::tracked_files {
namespace {

// Asked on hook roads: a git that hangs must not hold the commit.
constexpr std::chrono::seconds GIT_LIMIT{10};

}  // namespace

std::set<fs::path> tracked_under(const fs::path& repo_root, const std::vector<fs::path>& paths) {
    std::vector<std::string> args{"ls-files", "-z", "--"};
    for (const fs::path& path : paths)
        args.push_back(path.is_absolute() ? path.lexically_relative(repo_root).string()
                                          : path.string());
    const auto listed =
        git_runner::output({.root = repo_root, .args = std::move(args), .limit = GIT_LIMIT});
    std::set<fs::path> tracked;
    if (!listed) return tracked;
    for (std::string_view name : text::split(*listed, std::string_view("\0", 1)))
        if (!name.empty()) tracked.insert(repo_root / fs::path(std::string(name)));
    return tracked;
}

bool is_tracked(const fs::path& file) {
    const auto outcome =
        git_runner::run({.root = file.parent_path(),
                         .args = {"ls-files", "--error-unmatch", "--", file.filename().string()},
                         .limit = GIT_LIMIT});
    return outcome && outcome->ok();
}

std::string left_alone_notice(const fs::path& file, std::string_view not_done) {
    return text::without_control_characters(
        file.string() +
        " is tracked by git, so it came with the repository and is not this "
        "machine's: " +
        std::string(not_done) + " (untrack it: git rm --cached " + file.string() + ")");
}

}  // namespace tavrin::tracked_files
