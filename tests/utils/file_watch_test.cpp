// The file watcher on the real disk: what it reports, what it never looks at, and its stop.

#include "tavrin/utils/file_watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

#include "support/temp.hpp"

namespace tavrin::file_watch {
namespace {

using namespace std::chrono_literals;

// The paths reported so far, and a wait for one of them.
class Reports {
  public:
    void add(const std::string& path) {
        std::lock_guard lock(mutex_);
        paths_.insert(path);
        changed_.notify_all();
    }
    bool wait_for(const fs::path& path) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return paths_.contains(path.string()); });
    }
    bool contains(const fs::path& path) {
        std::lock_guard lock(mutex_);
        return paths_.contains(path.string());
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::string> paths_;
};

TEST(FileWatch, ReportsChangesBelowTheRootButNotInExcludedOrLinkedFolders) {
    test::TempDir root;
    test::TempDir outside;
    fs::create_directories(root / "src");
    fs::create_directories(root / "skip" / "deep");
    fs::create_directory_symlink(outside.path(), root / "link");
    Reports reports;
    auto watcher = Watcher::start(
        root.path(), {.excluded = [&](const fs::path& folder) { return folder == root / "skip"; },
                      .on_change = [&](const std::string& path) { reports.add(path); }});
    ASSERT_TRUE(watcher) << watcher.error();

    test::write_file(root / "skip" / "deep" / "a.txt", "x");
    test::write_file(outside / "b.txt", "x");
    test::write_file(root / "src" / "c.txt", "x");
    ASSERT_TRUE(reports.wait_for(root / "src" / "c.txt"));
    fs::remove(root / "src" / "c.txt");
    // A folder made while watching is watched, and what was written in it before its watch
    // existed is reported too.
    fs::create_directories(root / "new" / "inner");
    test::write_file(root / "new" / "inner" / "d.txt", "x");
    ASSERT_TRUE(reports.wait_for(root / "new" / "inner" / "d.txt"));
    // Events arrive in order: once this one is in, the ones written before it were seen.
    test::write_file(root / "last.txt", "x");
    ASSERT_TRUE(reports.wait_for(root / "last.txt"));
    EXPECT_FALSE(reports.contains(root / "skip" / "deep" / "a.txt"));
    EXPECT_FALSE(reports.contains(outside / "b.txt"));
    EXPECT_FALSE(reports.contains(root / "link" / "b.txt"));

    (*watcher)->stop();
    EXPECT_TRUE((*watcher)->join(5s));
    EXPECT_EQ((*watcher)->error(), "");
}

TEST(FileWatch, AMissingRootLeavesNothingToWatchAndStopsAtOnce) {
    test::TempDir root;
    auto watcher =
        Watcher::start(root / "gone", {.excluded = {}, .on_change = [](const std::string&) {}});
    // A root that vanished leaves nothing to watch: no error, and a stop that ends at once.
    ASSERT_TRUE(watcher) << watcher.error();
    (*watcher)->stop();
    EXPECT_TRUE((*watcher)->join(5s));
}

}  // namespace
}  // namespace tavrin::file_watch
