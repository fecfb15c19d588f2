// Which Claude Code plan `state impact --plan` analyses: the repository's plans and the
// project's plans folder compete, the global folder is the fallback, ties go to the first found.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/temp.hpp"
#include "tavrin/commands/state/state_cmd.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/subprocess.hpp"

namespace tavrin::state_cmd {
namespace {

namespace fs = std::filesystem;

// Only the date matters, so the content is the same for each plan. ASSERT_TRUE needs a function
// returning void, and on failure it leaves this helper but not the test that called it.
void write_plan(const fs::path& file, const std::string& date) {
    fs::create_directories(file.parent_path());
    test::write_file(file, "# plan\n");
    const auto touched = subprocess::run({"touch", "-d", date, file.string()});
    ASSERT_TRUE(touched && touched->ok()) << file;
}

TEST(LatestPlan, PicksTheNewestOfTheRepositoryAndProjectFoldersElseTheGlobalOne) {
    test::TempHome home;
    test::TempDir work;
    const fs::path root = work / "my.repo";  // the dot stays in Claude Code's own folder name
    fs::create_directories(root);
    // The leading slash is cut here and comes back as the dash in front of the folder name:
    // /tmp/x/my.repo becomes -tmp-x-my.repo, and folded it is -tmp-x-my-repo.
    std::string encoded = root.string().substr(1);
    std::ranges::replace(encoded, '/', '-');
    const fs::path projects = home.path() / ".claude" / "projects";
    const fs::path local = root / ".claude" / "plans";
    const fs::path global = home.path() / ".claude" / "plans";
    // The same folder written as Claude Code writes it, or with every odd character folded.
    const fs::path project = projects / ("-" + encoded) / "plans";
    std::string folded = encoded;
    std::ranges::replace(folded, '.', '-');
    const fs::path folded_project = projects / ("-" + folded) / "plans";
    // Each case lists plans with their dates and the one that must win. In the second, the global
    // plan from March is the newest but loses, because the global folder counts only when the
    // other two have no plan. In the tie, the project's plan is written first, so the order of
    // writing can't explain the repository's win. In the last, the newer files are skipped, one
    // for its extension and one for its depth.
    const struct {
        const char* name;
        std::vector<std::pair<fs::path, std::string>> plans;
        fs::path expected;
    } cases[] = {
        {"global only",
         {{global / "a.md", "2024-01-01"}, {global / "b.md", "2024-02-01"}},
         global / "b.md"},
        {"project beats repository, global not asked",
         {{local / "a.md", "2024-01-01"},
          {project / "b.md", "2024-02-01"},
          {global / "c.md", "2024-03-01"}},
         project / "b.md"},
        {"a folded folder name is the same project",
         {{local / "a.md", "2024-01-01"}, {folded_project / "b.md", "2024-02-01"}},
         folded_project / "b.md"},
        {"a tie goes to the repository",
         {{project / "b.md", "2024-02-01"}, {local / "a.md", "2024-02-01"}},
         local / "a.md"},
        {"other names and subfolders are no plans",
         {{local / "a.md", "2024-01-01"},
          {local / "notes.txt", "2024-05-01"},
          {local / "sub" / "deep.md", "2024-05-01"}},
         local / "a.md"},
    };
    for (const auto& c : cases) {
        // A plan left from an earlier case could be newer than those of the next and win, so all
        // the folders are emptied first.
        fs::remove_all(projects);
        fs::remove_all(global);
        fs::remove_all(root / ".claude");
        for (const auto& [file, date] : c.plans) write_plan(file, date);
        EXPECT_EQ(resolve_latest_plan(root), c.expected.string()) << c.name;
    }
}

// The message names the repository's folder and the global one, in that order, and leaves out the
// project's folder.
TEST(LatestPlan, WithoutPlansSaysWhereItLooked) {
    test::TempHome home;
    test::TempDir root;
    try {
        resolve_latest_plan(root.path());
        // Reached only if the call returns normally, which without any plan it must not do.
        FAIL() << "expected a usage error";
    } catch (const errors::UsageError& error) {
        EXPECT_EQ(std::string(error.what()), "No plan files found. Checked:\n  " +
                                                 (root / ".claude/plans").string() + "\n  " +
                                                 (home.path() / ".claude/plans").string());
    }
}

}  // namespace
}  // namespace tavrin::state_cmd
