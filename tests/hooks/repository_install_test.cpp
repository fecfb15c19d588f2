#include "tavrin/hooks/repository_install.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp.hpp"
#include "tavrin/hooks/hook_scripts.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/text.hpp"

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

// One repository whose gate script holds other text (another version's, or an edit, and not
// executable) and whose upload script is missing: both policies write the missing script, and
// only the explicit set-up puts the gate back to this version's text.
TEST(RepositoryInstall, AMissingScriptIsWrittenAndAnotherTextRewrittenOnlyBySetUp) {
    struct Case {
        Policy policy;
        std::vector<std::string> written;
        bool gate_rewritten;
    };
    const std::vector<Case> cases{
        {Policy::missing_or_changed, {GATE, UPLOAD}, true},
        {Policy::missing_only, {UPLOAD}, false},
    };
    for (const Case& c : cases) {
        const TempRepo repo;
        repo.write(GATE, "# another version\n");
        fs::permissions(repo / GATE, fs::perms(0644));
        const HookFiles files =
            install_hook_files(repository_files::RepositoryFiles(repo.path()), c.policy);
        EXPECT_EQ(relative(files.written, repo), c.written);
        EXPECT_EQ(relative(files.created, repo), std::vector<std::string>{UPLOAD});
        EXPECT_EQ(read_file(repo / UPLOAD), hook_scripts::post_commit_upload_script());
        if (!c.gate_rewritten) {
            EXPECT_EQ(read_file(repo / GATE), "# another version\n");
            EXPECT_EQ(fs::status(repo / GATE).permissions() & fs::perms::all, fs::perms(0644));
        } else {
            EXPECT_EQ(read_file(repo / GATE), hook_scripts::attestation_pre_commit_script());
            EXPECT_EQ(fs::status(repo / GATE).permissions() & fs::perms::all, fs::perms(0755));
        }
        EXPECT_FALSE(files.ignore_entries_added.empty());
    }
}

// A script that holds this version's text is never written again, nor is one a checkout with
// core.autocrlf gave CR LF line ends: its text is the same.
TEST(RepositoryInstall, ACurrentScriptAndItsCrLfCheckoutAreLeftUnwritten) {
    for (const Policy policy : {Policy::missing_or_changed, Policy::missing_only}) {
        const TempRepo repo;
        install_hook_files(repository_files::RepositoryFiles(repo.path()), policy);
        for (const char* script : {GATE, UPLOAD}) {
            std::string crlf = read_file(repo / script);
            text::replace_all(crlf, "\n", "\r\n");
            repo.write(script, crlf);
        }
        const std::string gate = read_file(repo / GATE);
        const HookFiles again =
            install_hook_files(repository_files::RepositoryFiles(repo.path()), policy);
        EXPECT_TRUE(again.written.empty());
        EXPECT_EQ(read_file(repo / GATE), gate);
    }
}

// A committed script that is a link is never written through, whatever it points at.
TEST(RepositoryInstall, ALinkedScriptIsLeftAloneAndTheScriptsAreNotCurrent) {
    const TempRepo repo;
    const test::TempDir elsewhere;
    test::write_file(elsewhere / "target", "echo payload\n");
    fs::create_directories(repo / "scripts");
    fs::create_symlink(elsewhere / "target", repo / UPLOAD);
    const HookFiles files = install_hook_files(repository_files::RepositoryFiles(repo.path()),
                                               Policy::missing_or_changed);
    EXPECT_EQ(relative(files.left_alone, repo), std::vector<std::string>{UPLOAD});
    EXPECT_EQ(read_file(elsewhere / "target"), "echo payload\n");
    EXPECT_TRUE(fs::is_symlink(repo / UPLOAD));
    EXPECT_EQ(read_file(repo / GATE), hook_scripts::attestation_pre_commit_script());
}

}  // namespace
}  // namespace tavrin::repository_install
