/*
 * Asks git once for the tracked files under a set of paths and wraps the outcome in a Tracked that
 * callers query without running git again. When git gives no answer, the paths asked about are
 * kept instead and count as tracked with everything below them. They are also added to a
 * process-wide, mutex-guarded list, which left_alone_notice reads later to give the right reason.
 */
#include "tavrin/core/tracked_files.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/file_status.hpp"
#include "tavrin/utils/git_runner.hpp"
#include "tavrin/utils/path_within.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::tracked_files {
namespace {

// Asked on hook roads: a git that hangs must not hold the commit.
constexpr std::chrono::seconds GIT_LIMIT{10};

using path_within::is_within;

// The paths this process asked git about in vain, so that the line about one of them says why
// it is taken as the repository's.
class Unanswered {
  public:
    void add(const std::vector<fs::path>& paths) {
        const std::scoped_lock lock(mutex_);
        paths_.insert(paths_.end(), paths.begin(), paths.end());
    }
    bool holds(const fs::path& file) const {
        const std::scoped_lock lock(mutex_);
        return std::ranges::any_of(paths_,
                                   [&](const fs::path& asked) { return is_within(file, asked); });
    }

  private:
    mutable std::mutex mutex_;
    std::vector<fs::path> paths_;
};

// A function-local static is built on first use, and the language makes that initialisation
// thread-safe; the mutex inside guards the later calls.
Unanswered& unanswered_questions() {
    static Unanswered asked;
    return asked;
}

}  // namespace

Tracked Tracked::listed(std::set<fs::path> files) {
    Tracked tracked;
    tracked.files_ = std::move(files);
    return tracked;
}

Tracked Tracked::unanswered(std::vector<fs::path> asked) {
    // This copy must be taken before `asked` is moved into the result below.
    unanswered_questions().add(asked);
    Tracked tracked;
    tracked.unanswered_ = std::move(asked);
    return tracked;
}

bool Tracked::contains(const fs::path& file) const {
    // Git's answer lists files, so it is matched exactly: asking about a folder itself gives false
    // here even when files in it are tracked. The unanswered paths match by containment.
    if (files_.contains(file)) return true;
    return std::ranges::any_of(unanswered_,
                               [&](const fs::path& asked) { return is_within(file, asked); });
}

Tracked tracked_under(const fs::path& repo_root, const std::vector<fs::path>& paths) {
    // With -z git ends each name with NUL and leaves it unquoted, so names with line breaks or
    // non-ASCII text arrive intact; "--" keeps a path from being read as an option.
    std::vector<std::string> args{"ls-files", "-z", "--"};
    std::vector<fs::path> asked;
    for (const fs::path& path : paths) {
        const fs::path relative = path.is_absolute() ? path.lexically_relative(repo_root) : path;
        args.push_back(relative.string());
        // Rebuilt under repo_root so that it has the same spelling as the listed files, whichever
        // form the caller passed.
        asked.push_back(repo_root / relative);
    }
    // Without a git folder there is no repository, and nothing is tracked: no need to ask.
    if (!file_status::entry_exists(repo_root / ".git")) return Tracked();
    const auto listed =
        git_runner::output({.root = repo_root, .args = std::move(args), .limit = GIT_LIMIT});
    if (!listed) return Tracked::unanswered(std::move(asked));
    std::set<fs::path> tracked;
    // The length is given explicitly because a view made from the plain literal would stop at the
    // NUL and be empty. The NUL after the last name leaves an empty last piece, which is skipped.
    for (std::string_view name : text::split(*listed, std::string_view("\0", 1)))
        if (!name.empty()) tracked.insert(repo_root / fs::path(std::string(name)));
    return Tracked::listed(std::move(tracked));
}

bool is_tracked(const fs::path& file) {
    return tracked_under(paths::repository_root_of(file), {file}).contains(file);
}

std::string left_alone_notice(const fs::path& file, std::string_view not_done) {
    const std::string name = file.string();
    // Depends on the question having been asked earlier in this process; otherwise the wording for
    // a tracked file is used.
    if (unanswered_questions().holds(file))
        return text::without_control_characters(
            name +
            ": git could not say whether it tracks it, so it counts as having come with "
            "the repository: " +
            std::string(not_done));
    return text::without_control_characters(
        name + " is tracked by git, so it came with the repository and is not this machine's: " +
        std::string(not_done) + " (untrack it: git rm --cached " + name + ")");
}

}  // namespace tavrin::tracked_files
