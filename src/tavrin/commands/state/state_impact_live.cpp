// The live impact view: a watcher thread records the files that change, and the main thread
// redraws their impact at most once per period, forgets them on 'r' and stops on Ctrl+C with the
// terminal as it found it.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/bootstrap/directory_tree.hpp"
#include "tavrin/commands/common/cached_views_impact.hpp"
#include "tavrin/commands/state/state_cmd.hpp"
#include "tavrin/commands/state/working_tree.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/file_status.hpp"
#include "tavrin/utils/file_watch.hpp"
#include "tavrin/utils/gitignore.hpp"
#include "tavrin/utils/interrupts.hpp"
#include "tavrin/utils/terminal.hpp"

namespace tavrin::state_cmd {
namespace {

namespace fs = std::filesystem;

constexpr int MIN_DEBOUNCE_MS = 50;

// The view's model. The watcher's thread records into it while the main thread resets and
// draws it, so every access holds the lock.
class MonitorState {
  public:
    void record(const std::string& path, std::string_view status) {
        std::lock_guard lock(mutex_);
        changed_.set(path, std::string(status));
        dirty_ = true;
    }
    bool dirty() const {
        std::lock_guard lock(mutex_);
        return dirty_;
    }
    void reset() {
        std::lock_guard lock(mutex_);
        changed_ = Map();
        dirty_ = true;
    }
    // The changes to draw (path to status letter); the view is clean until the next change.
    Map take_for_drawing() {
        std::lock_guard lock(mutex_);
        dirty_ = false;
        return changed_;
    }

  private:
    mutable std::mutex mutex_;
    Map changed_;
    bool dirty_ = false;
};

// Which paths of the repository the view leaves out: git's own folder and what the
// repository's ignore rules exclude.
class IgnoreMatcher {
  public:
    explicit IgnoreMatcher(const fs::path& repo_root) {
        std::error_code error;
        const fs::path real_root = fs::canonical(repo_root, error);
        if (!error) spec_ = directory_tree::load_ignore_spec(real_root);
    }
    bool excludes(const std::string& rel, bool is_dir) const {
        if (rel == ".git" || rel.starts_with(".git/")) return true;
        return spec_ && spec_->matches(is_dir ? rel + "/" : rel);
    }

  private:
    std::optional<gitignore::IgnoreSpec> spec_;
};

IgnoreMatcher load_gitignore(const fs::path& repo_root) { return IgnoreMatcher(repo_root); }

void handle_event(const std::string& path, const fs::path& repo_root, MonitorState& state,
                  const IgnoreMatcher& ignore) {
    const std::string rel = working_tree::normalize_filepath(path, repo_root);
    if (rel == "." || fs::path(rel).is_absolute() || ignore.excludes(rel, false)) return;
    // An entry that cannot be examined is still there: only a sure absence reads as deleted.
    const bool exists = file_status::entry_type(path) != fs::file_type::not_found;
    state.record(rel, exists ? "M" : "D");
}

// Standard input switched to single keys without echo while the view runs.
class SingleKeyInput {
  public:
    SingleKeyInput() : keys_(terminal::STANDARD_INPUT, terminal::Mode::single_keys) {}
    void restore() { keys_.restore(); }

    // Whether 'r' was pressed since the last look; never waits.
    bool check_for_reset() const {
        if (!keys_.active()) return false;
        const std::string keys = terminal::waiting_input(terminal::STANDARD_INPUT);
        return keys.find_first_of("rR") != std::string::npos;
    }

  private:
    terminal::ModeHold keys_;
};

void render(const output::Console& console, MonitorState& state, const fs::path& repo_root,
            const LoadedCache& cache, bool verbose) {
    const Map changed = state.take_for_drawing();
    std::vector<std::string> paths;
    for (const auto& [path, status] : changed) paths.push_back(path);
    const architecture_index::PlanImpact impact = analyse_paths(paths, cache);
    std::optional<Map> facts;
    if (verbose && !impact.touched.empty()) {
        if (const auto diff = working_tree::get_uncommitted_diff(repo_root)) {
            std::vector<std::string> dot_paths;
            for (const auto& [dot_path, touched] : impact.touched) dot_paths.push_back(dot_path);
            facts = architecture_index::filter_facts_by_tokens(architecture_index::tokenize(*diff),
                                                               dot_paths, state_of(cache));
        }
    }
    console.print();
    cached_views::render_impact(
        console,
        {impact.touched, impact.triggered_rules, impact.unmapped, state_of(cache), cache.has_rules},
        {.header = "tavrin state impact --live \u2014 " + std::to_string(paths.size()) +
                   (paths.size() == 1 ? " changed file" : " changed files"),
         .verbose = verbose,
         .relevant_facts = facts ? &*facts : nullptr,
         .file_statuses = &changed});
}

void print_start(const output::Console& console, const fs::path& repo_root,
                 const LoadedCache& cache, bool keys) {
    output::command_header("state impact --live", &console);
    console.print("  [dim]Watching " + output::escape(repo_root.string()) +
                  " for file changes...[/dim]");
    console.print("  [dim]" + std::to_string(cache.file_to_elements.size()) +
                  " files tracked across map[/dim]");
    if (cache.has_rules) console.print("  [dim]Rules loaded from tavrinrules[/dim]");
    console.print(keys ? "  [dim]Press Ctrl+C to stop, 'r' to reset.[/dim]"
                       : "  [dim]Press Ctrl+C to stop.[/dim]");
    console.print();
}

// Draws until Ctrl+C (a normal end) or until the watcher fails (its message).
std::optional<std::string> watch(const output::Console& console, MonitorState& state,
                                 const file_watch::Watcher& watcher, const SingleKeyInput& keys,
                                 const fs::path& repo_root, const LoadedCache& cache,
                                 const LiveOptions& options) {
    const auto period = std::chrono::milliseconds(std::max(options.debounce, MIN_DEBOUNCE_MS));
    interrupts::Scope scope;
    try {
        for (;;) {
            scope.sleep_for(period);
            if (keys.check_for_reset()) state.reset();
            if (std::string failed = watcher.error(); !failed.empty()) return failed;
            if (state.dirty()) render(console, state, repo_root, cache, options.verbose);
        }
    } catch (const errors::Interrupted&) {
        console.print("\n  [dim]Stopped.[/dim]");
        return std::nullopt;
    }
}

}  // namespace

void run_live_watcher(const fs::path& repo_root, const LoadedCache& cache,
                      const LiveOptions& options) {
    MonitorState state;
    const IgnoreMatcher ignore = load_gitignore(repo_root);
    auto watcher = file_watch::Watcher::start(
        repo_root,
        {.excluded =
             [&](const fs::path& folder) {
                 const std::string rel =
                     working_tree::normalize_filepath(folder.string(), repo_root);
                 return rel != "." && ignore.excludes(rel, true);
             },
         .on_change =
             [&](const std::string& path) { handle_event(path, repo_root, state, ignore); }});
    if (!watcher)
        throw errors::CommandError(errors::FailureLine::console, output::escape(watcher.error()));
    if (options.seed_diff)
        for (const std::string& rel : working_tree::get_uncommitted_files(repo_root))
            handle_event((repo_root / rel).string(), repo_root, state, ignore);
    const output::Console console = output::make_console();
    SingleKeyInput keys;
    print_start(console, repo_root, cache, terminal::is_terminal(terminal::STANDARD_INPUT));
    std::optional<std::string> failed;
    try {
        failed = watch(console, state, **watcher, keys, repo_root, cache, options);
    } catch (...) {
        (*watcher)->stop();
        keys.restore();
        (*watcher)->join(std::chrono::seconds(5));
        throw;
    }
    (*watcher)->stop();
    keys.restore();
    (*watcher)->join(std::chrono::seconds(5));
    if (failed) throw errors::CommandError(errors::FailureLine::console, output::escape(*failed));
}

}  // namespace tavrin::state_cmd
