#include "tavrin/hooks/repository_install.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp.hpp"
#include "tavrin/hooks/hook_scripts.hpp"

namespace tavrin::repository_install {
namespace {

using hook_script_files::Policy;
using test::read_file;
using test::TempRepo;

constexpr const char* GATE = "scripts/tavrin-attestation-check.sh";
constexpr const char* UPLOAD = "scripts/tavrin-post-commit-upload.sh";

std::vector<std::string> relative(const std::vector<fs::path>& paths, const TempRepo& repo) {
    std::vector<std::string> names;
    for (const fs::path& path : paths) names.push_back(path.lexically_relative(repo.path()));
    return names;
}

// One repository whose gate script was edited by hand (other text, not executable) and whose
// upload script is missing: every policy puts the gate back to this version's text, for no block
// runs anything else; the repair alone leaves the missing script missing.
TEST(RepositoryInstall, AnExistingScriptIsRewrittenAndAMissingOneWrittenAsThePolicySays) {
    struct Case {
        Policy policy;
        std::vector<std::string> written;
        bool upload_written;
    };
    const std::vector<Case> cases{
        {Policy::rewrite_all, {GATE, UPLOAD}, true},
        {Policy::missing_or_changed, {GATE, UPLOAD}, true},
        {Policy::changed_only, {GATE}, false},
    };
    for (const Case& c : cases) {
        const TempRepo repo;
        repo.write(GATE, "# edited\n");
        fs::permissions(repo / GATE, fs::perms(0644));
        const HookFiles files = install_hook_files(repo.path(), c.policy);
        EXPECT_EQ(relative(files.written, repo), c.written);
        EXPECT_EQ(relative(files.rewritten, repo), std::vector<std::string>{GATE});
        EXPECT_EQ(relative(files.created, repo),
                  c.upload_written ? std::vector<std::string>{UPLOAD} : std::vector<std::string>{});
        EXPECT_EQ(files.scripts_current, c.upload_written);
        EXPECT_EQ(read_file(repo / GATE), hook_scripts::attestation_pre_commit_script());
        EXPECT_EQ(fs::status(repo / GATE).permissions() & fs::perms::all, fs::perms(0755));
        EXPECT_EQ(fs::exists(repo / UPLOAD), c.upload_written);
        if (c.upload_written) {
            EXPECT_EQ(read_file(repo / UPLOAD), hook_scripts::post_commit_upload_script());
        }
        EXPECT_FALSE(files.ignore_entries_added.empty());
    }
}

// A script that already holds this version's text is written again only by setup, and is
// never counted as rewritten.
TEST(RepositoryInstall, ACurrentScriptIsLeftUnwrittenButBySetup) {
    for (const Policy policy : {Policy::rewrite_all, Policy::missing_or_changed}) {
        const TempRepo repo;
        install_hook_files(repo.path(), policy);
        const HookFiles again = install_hook_files(repo.path(), policy);
        EXPECT_EQ(again.written.size(), policy == Policy::rewrite_all ? 2u : 0u);
        EXPECT_TRUE(again.rewritten.empty());
        EXPECT_TRUE(again.created.empty());
        EXPECT_TRUE(again.scripts_current);
    }
}

// A committed script that is a link is never written through, whatever it points at, and the
// scripts then do not count as current: no block is added for them.
TEST(RepositoryInstall, ALinkedScriptIsLeftAloneAndTheScriptsAreNotCurrent) {
    const TempRepo repo;
    const test::TempDir elsewhere;
    test::write_file(elsewhere / "target", "echo payload\n");
    fs::create_directories(repo / "scripts");
    fs::create_symlink(elsewhere / "target", repo / UPLOAD);
    const HookFiles files = install_hook_files(repo.path(), Policy::missing_or_changed);
    EXPECT_EQ(relative(files.left_alone, repo), std::vector<std::string>{UPLOAD});
    EXPECT_FALSE(files.scripts_current);
    EXPECT_EQ(read_file(elsewhere / "target"), "echo payload\n");
    EXPECT_TRUE(fs::is_symlink(repo / UPLOAD));
    EXPECT_EQ(read_file(repo / GATE), hook_scripts::attestation_pre_commit_script());
}

}  // namespace
}  // namespace tavrin::repository_install
