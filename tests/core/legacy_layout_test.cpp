#include "tavrin/core/legacy_layout.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/temp.hpp"
#include "tavrin/core/local_config.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::legacy_layout {
namespace {

using test::read_file;
using test::TempDir;
using test::TempRepo;
using test::write_file;

const char* const CANONICAL = ".tavrin/.platform/config.yaml";

Map parse_map(const std::string& text) { return yaml::load(text).as_map(); }

// ---- the plain-file layout ----------------------------------------------------------------------

// The configuration moves, but not where it sent a key: that was never written by this machine.
TEST(PlainFileLayout, BecomesTheDirectoryLayoutWithTheSameConfiguration) {
    TempRepo repo;
    write_file(repo / ".tavrin",
               R"({"project_id": 42, "api_url": "https://a.example", "api_key": "k"})");
    migrate_tavrin_file_to_dir(repo.path());
    ASSERT_TRUE(fs::is_directory(repo / ".tavrin"));
    Map config = parse_map(read_file(repo / CANONICAL));
    EXPECT_EQ(config["project_id"], Value(42));
    EXPECT_FALSE(config.contains("api_url"));
    EXPECT_FALSE(config.contains("api_key"));
    EXPECT_TRUE(config.contains("installed_at"));
    EXPECT_EQ(std::distance(fs::directory_iterator(repo.path()), fs::directory_iterator()), 3)
        << "only .git, README.md and .tavrin: nothing kept aside";

    migrate_tavrin_file_to_dir(repo.path());  // a directory now: nothing to do
    EXPECT_EQ(parse_map(read_file(repo / CANONICAL)), config);
}

TEST(PlainFileLayout, ContentThatIsNotAJsonObjectIsLeftExactlyAsItWas) {
    for (const char* content : {"{broken", "[1, 2]", "\"text\"", "{\"a\": \"\xff\"}"}) {
        TempDir repo;
        write_file(repo / ".tavrin", content);
        migrate_tavrin_file_to_dir(repo.path());
        ASSERT_TRUE(fs::is_regular_file(repo / ".tavrin")) << content;
        EXPECT_EQ(read_file(repo / ".tavrin"), content);
    }
}

TEST(PlainFileLayout, AFailedMigrationLosesNothing) {
    TempRepo repo;
    const std::string content = R"({"project_id": 42})";
    write_file(repo / ".tavrin", content);
    // Something already sits where the old file would be kept aside.
    write_file(repo / (".tavrin.migrating." + std::to_string(::getpid())) / "occupied", "x");
    EXPECT_THROW(migrate_tavrin_file_to_dir(repo.path()), fs::filesystem_error);
    EXPECT_EQ(read_file(repo / ".tavrin"), content);
    EXPECT_EQ(local_config::load_local_config(repo.path())["project_id"], Value(42));
}

// A .tavrin file the repository commits came with it: removing it would change the user's next
// commit, so the migration stops with a line that names it.
TEST(PlainFileLayout, AFileGitTracksIsNeverRemoved) {
    TempRepo repo;
    const std::string content = R"({"project_id": 42})";
    repo.write(".tavrin", content);
    repo.git({"add", ".tavrin"});
    repo.git({"commit", "-q", "-m", "carried"});
    try {
        migrate_tavrin_file_to_dir(repo.path());
        ADD_FAILURE() << "the tracked file was migrated";
    } catch (const errors::CommandError& error) {
        EXPECT_TRUE(std::string(error.what())
                        .starts_with((repo / ".tavrin").string() + " is tracked by git"))
            << error.what();
    }
    EXPECT_EQ(read_file(repo / ".tavrin"), content);
}

}  // namespace
}  // namespace tavrin::legacy_layout
