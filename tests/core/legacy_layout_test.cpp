#include "tavrin/core/legacy_layout.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>

#include "support/temp.hpp"
#include "tavrin/core/local_config.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::legacy_layout {
namespace {

using test::read_file;
using test::TempDir;
using test::TempRepo;
using test::write_file;

const char* const CANONICAL = ".tavrin/.platform/config.yaml";

std::string today_utc() {
    std::time_t now = std::time(nullptr);
    char buffer[16];
    std::strftime(buffer, sizeof buffer, "%Y%m%d", std::gmtime(&now));
    return buffer;
}

Map parse_map(const std::string& text) { return yaml::load(text).as_map(); }

// ---- legacy residue -----------------------------------------------------------------------------

TEST(LegacyResidue, TopLevelLeftoversMoveIntoTodaysTrashFolder) {
    TempRepo repo;
    write_file(repo / ".tavrin/attestations/abc.yaml", "commit: abc\n");
    write_file(repo / ".tavrin/cache/tavrinstate.yaml", "x: 1\n");
    write_file(repo / ".tavrin/log.jsonl", "{}\n");
    fs::create_directories(repo / ".tavrin/.platform");

    EXPECT_EQ(cleanup_legacy_repo_residue(repo.path()),
              (std::vector<std::string>{"attestations", "cache", "log.jsonl"}));
    const fs::path trash = repo / ".tavrin/.platform/.trash" / today_utc();
    EXPECT_EQ(read_file(trash / "attestations/abc.yaml"), "commit: abc\n");
    EXPECT_EQ(read_file(trash / "cache/tavrinstate.yaml"), "x: 1\n");
    EXPECT_EQ(read_file(trash / "log.jsonl"), "{}\n");
    EXPECT_FALSE(fs::exists(repo / ".tavrin/cache"));

    // Reappearing the same day: parked beside the first one.
    write_file(repo / ".tavrin/cache/again.yaml", "y: 2\n");
    EXPECT_EQ(cleanup_legacy_repo_residue(repo.path()), std::vector<std::string>{"cache"});
    EXPECT_EQ(read_file(trash / ("cache." + std::to_string(::getpid())) / "again.yaml"), "y: 2\n");
    EXPECT_TRUE(cleanup_legacy_repo_residue(repo.path()).empty());
}

TEST(LegacyResidue, NothingMovesWithoutAPlatformDirectory) {
    TempRepo repo;
    write_file(repo / ".tavrin/log.jsonl", "{}\n");
    write_file(repo / ".tavrin/config.yaml", "project_id: 1\n");
    EXPECT_TRUE(cleanup_legacy_repo_residue(repo.path()).empty());
    EXPECT_TRUE(fs::exists(repo / ".tavrin/log.jsonl"));
    EXPECT_TRUE(fs::exists(repo / ".tavrin/config.yaml"));
    EXPECT_FALSE(fs::exists(repo / ".tavrin/.platform"));
}

TEST(LegacyResidue, TheTopLevelConfigurationIsMergedUnderTheCanonicalOneAndDeleted) {
    TempRepo repo;
    write_file(repo / ".tavrin/log.jsonl", "{}\n");
    write_file(repo / ".tavrin/config.yaml", "api_key: legacy-key\nproject_id: 42\n");
    write_file(repo / CANONICAL, "api_key: canonical-key\nagents: [codex-cli]\n");

    EXPECT_EQ(cleanup_legacy_repo_residue(repo.path()),
              (std::vector<std::string>{"log.jsonl", "config.yaml"}));
    Map config = local_config::load_local_config(repo.path());
    EXPECT_EQ(config["api_key"], Value("canonical-key"));
    EXPECT_EQ(config["project_id"], Value(42));
    EXPECT_EQ(config["agents"], Value(List{"codex-cli"}));
    EXPECT_TRUE(config.contains("installed_at"));
    EXPECT_FALSE(fs::exists(repo / ".tavrin/config.yaml"));
    // A file that may hold a raw key is deleted, never parked.
    const fs::path trash = repo / ".tavrin/.platform/.trash" / today_utc();
    EXPECT_FALSE(fs::exists(trash / "config.yaml"));
}

TEST(LegacyResidue, WithoutACanonicalFileTheTopLevelOneBecomesIt) {
    TempRepo repo;
    fs::create_directories(repo / ".tavrin/.platform");
    write_file(repo / ".tavrin/config.yaml",
               "project_id: 7\ninstalled_at: '2024-01-02T03:04:05Z'\n");
    EXPECT_EQ(cleanup_legacy_repo_residue(repo.path()), std::vector<std::string>{"config.yaml"});
    EXPECT_EQ(local_config::load_local_config(repo.path()),
              (Map{{"installed_at", "2024-01-02T03:04:05Z"}, {"project_id", 7}}));
}

TEST(LegacyResidue, AnEmptyTopLevelConfigurationIsMergedAsAnEmptyMap) {
    for (const char* empty : {"", "[]\n", "false\n", "0\n"}) {
        TempDir repo;
        write_file(repo / CANONICAL, "project_id: 3\n");
        write_file(repo / ".tavrin/config.yaml", empty);
        EXPECT_EQ(cleanup_legacy_repo_residue(repo.path()), std::vector<std::string>{"config.yaml"})
            << empty;
        Map config = local_config::load_local_config(repo.path());
        EXPECT_EQ(config["project_id"], Value(3));
        EXPECT_TRUE(config.contains("installed_at")) << "rewritten and stamped";
        EXPECT_FALSE(fs::exists(repo / ".tavrin/config.yaml"));
    }
}

TEST(LegacyResidue, AnUnusableTopLevelConfigurationStaysWhereItIs) {
    for (const char* unusable : {"project_id: [\n", "- a\n- b\n", "just text\n", "x: \xff\n"}) {
        TempDir repo;
        write_file(repo / CANONICAL, "project_id: 3\n");
        write_file(repo / ".tavrin/config.yaml", unusable);
        EXPECT_TRUE(cleanup_legacy_repo_residue(repo.path()).empty()) << unusable;
        EXPECT_EQ(read_file(repo / ".tavrin/config.yaml"), unusable);
        EXPECT_EQ(read_file(repo / CANONICAL), "project_id: 3\n");
    }
}

// A canonical file that does not parse would be replaced by the legacy keys alone.
TEST(LegacyResidue, ACanonicalFileThatDoesNotParseKeepsBothFilesAsTheyAre) {
    TempDir repo;
    const std::string damaged = "project_id: 3\nproject_name: \"api\n";
    write_file(repo / CANONICAL, damaged);
    write_file(repo / ".tavrin/config.yaml", "api_key: legacy-key\n");
    EXPECT_TRUE(cleanup_legacy_repo_residue(repo.path()).empty());
    EXPECT_EQ(read_file(repo / CANONICAL), damaged);
    EXPECT_EQ(read_file(repo / ".tavrin/config.yaml"), "api_key: legacy-key\n");
}

// ---- the plain-file layout ----------------------------------------------------------------------

TEST(PlainFileLayout, BecomesTheDirectoryLayoutWithTheSameConfiguration) {
    TempRepo repo;
    write_file(repo / ".tavrin", R"({"project_id": 42, "api_url": "https://a.example"})");
    migrate_tavrin_file_to_dir(repo.path());
    ASSERT_TRUE(fs::is_directory(repo / ".tavrin"));
    Map config = parse_map(read_file(repo / CANONICAL));
    EXPECT_EQ(config["project_id"], Value(42));
    EXPECT_EQ(config["api_url"], Value("https://a.example"));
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

}  // namespace
}  // namespace tavrin::legacy_layout
