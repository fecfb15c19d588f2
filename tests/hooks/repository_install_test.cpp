#include "tavrin/hooks/repository_install.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp.hpp"
#include "tavrin/hooks/hook_scripts.hpp"

namespace tavrin::repository_install {
namespace {

using test::read_file;
using test::TempRepo;

constexpr const char* GATE = "scripts/tavrin-attestation-check.sh";
constexpr const char* UPLOAD = "scripts/tavrin-post-commit-upload.sh";

// One repository whose gate script was edited by hand (other text, not executable) and whose
// upload script is missing: setup puts the gate back, the workspace wiring keeps it; both write
// the missing script and the ignore entries.
TEST(RepositoryInstall, AnExistingScriptIsReplacedOrKeptAsThePolicySays) {
    struct Case {
        ExistingScript existing;
        std::string gate_text;
        fs::perms gate_mode;
        std::vector<std::string> written;
    };
    const std::vector<Case> cases{
        {ExistingScript::replace,
         hook_scripts::attestation_pre_commit_script(),
         fs::perms(0755),
         {GATE, UPLOAD}},
        {ExistingScript::keep, "# edited\n", fs::perms(0644), {UPLOAD}},
    };
    for (const Case& c : cases) {
        const TempRepo repo;
        repo.write(GATE, "# edited\n");
        fs::permissions(repo / GATE, fs::perms(0644));
        std::vector<std::string> written;
        const std::vector<std::string> added =
            install_hook_files(repo.path(), c.existing, [&](const fs::path& script) {
                written.push_back(script.lexically_relative(repo.path()).string());
            }).ignore_entries_added;
        EXPECT_EQ(written, c.written);
        EXPECT_EQ(read_file(repo / GATE), c.gate_text);
        EXPECT_EQ(fs::status(repo / GATE).permissions() & fs::perms::all, c.gate_mode);
        EXPECT_EQ(read_file(repo / UPLOAD), hook_scripts::post_commit_upload_script());
        EXPECT_EQ(fs::status(repo / UPLOAD).permissions() & fs::perms::all, fs::perms(0755));
        EXPECT_FALSE(added.empty());
        EXPECT_NE(read_file(repo / ".gitignore").find(added.front()), std::string::npos);
    }
}

}  // namespace
}  // namespace tavrin::repository_install
