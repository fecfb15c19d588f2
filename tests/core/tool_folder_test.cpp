/*
 * Checks when a folder may be used by the tool and how a refusal reads. A table of cases builds a
 * layout in two fresh temporary folders, one as the repository and one as the place outside it,
 * then puts the same folder to refusal, usable and require_safe, which must agree. A second test
 * asks top_folders_refusal about the repository as a whole.
 */
#include "tavrin/core/tool_folder.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "support/temp.hpp"
#include "tavrin/settings/paths.hpp"

namespace tavrin::tool_folder {
namespace {

using test::TempDir;

// Both callbacks take the paths as arguments because the temporary folders don't exist until the
// loop reaches the case.
struct Case {
    const char* name;
    std::function<void(const fs::path& repo, const fs::path& outside)> make;
    std::function<fs::path(const fs::path& repo)> folder;
    // The text the refusal ends with, or none when the folder may be used.
    std::optional<std::string> refused;
};

TEST(ToolFolder, RefusesEveryFolderReachedThroughALink) {
    const auto link = [](const char* at, const char* to) {
        // Captures by copy, since the returned callback runs after link has returned.
        return [=](const fs::path& repo, const fs::path& outside) {
            fs::create_directories((repo / at).parent_path());
            // Other targets are stored as written and resolve from the link's own folder, so
            // "../src" at .tavrin/docs leads to src in the repository root.
            fs::create_directory_symlink(std::string(to) == "outside" ? outside : fs::path(to),
                                         repo / at);
        };
    };
    const auto nothing = [](const fs::path&, const fs::path&) {};
    const Case cases[] = {
        {"nothing there yet", nothing, paths::skills_dir, std::nullopt},
        {"real folders",
         [](const fs::path& repo, const fs::path&) {
             fs::create_directories(paths::skills_dir(repo));
         },
         paths::skills_dir, std::nullopt},
        {"the platform folder links out", link(".tavrin/.platform", "outside"), paths::skills_dir,
         ".tavrin/.platform is a link to OUTSIDE"},
        {"the tool folder links out", link(".tavrin", "outside"), paths::platform_dir,
         ".tavrin is a link to OUTSIDE"},
        {"the specs folder links up", link(".tavrin/specs", "../.."), paths::specs_dir,
         ".tavrin/specs is a link to ../.."},
        {"a link to a folder inside the repository", link(".tavrin/docs", "../src"),
         paths::canonical_docs_dir, ".tavrin/docs is a link to ../src"},
        {"a dangling link", link(".tavrin/.platform", "/nowhere/at/all"), paths::platform_dir,
         ".tavrin/.platform is a link to /nowhere/at/all"},
        {"a folder outside the repository", nothing,
         [](const fs::path& repo) { return repo.parent_path() / "elsewhere"; },
         "it is not a folder inside the repository"},
    };
    for (const Case& c : cases) {
        TempDir repo;
        TempDir outside;
        // Gives the "../src" link a real target, so that case isn't just another dangling link.
        fs::create_directory(repo / "src");
        c.make(repo.path(), outside.path());
        const fs::path folder = c.folder(repo.path());
        const auto message = refusal(repo.path(), folder);
        if (!c.refused) {
            EXPECT_EQ(message, std::nullopt) << c.name;
            EXPECT_TRUE(usable(repo.path(), folder)) << c.name;
            EXPECT_NO_THROW(require_safe(repo.path(), folder)) << c.name;
            continue;
        }
        std::string expected = *c.refused;
        // The outside path is known only at run time; 7 is the length of "OUTSIDE".
        if (const auto at = expected.find("OUTSIDE"); at != std::string::npos)
            expected.replace(at, 7, outside.path().string());
        // Stops the whole test here, as the next line dereferences the message.
        ASSERT_TRUE(message) << c.name;
        EXPECT_EQ(*message, folder.string() + " is left alone: " + expected) << c.name;
        EXPECT_FALSE(usable(repo.path(), folder)) << c.name;
        EXPECT_THROW(require_safe(repo.path(), folder), LinkedFolderError) << c.name;
    }
}

TEST(ToolFolder, TheTopFoldersAreTheToolFolderAndItsPlatformFolder) {
    TempDir repo;
    TempDir outside;
    EXPECT_EQ(top_folders_refusal(repo.path()), std::nullopt);
    fs::create_directory(repo / ".tavrin");
    // .tavrin itself is a real folder here, so the refusal has to come from the link one level
    // down.
    fs::create_directory_symlink(outside.path(), repo / ".tavrin/.platform");
    EXPECT_TRUE(top_folders_refusal(repo.path()));
}

}  // namespace
}  // namespace tavrin::tool_folder
