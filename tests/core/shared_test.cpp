#include "tavrin/core/shared.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <regex>

#include "support/guarded.hpp"
#include "support/temp.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/subprocess.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::shared {
namespace {

using invocation_context::SessionMode;
using test::read_file;
using test::ScopedCwd;
using test::ScopedEnv;
using test::TempDir;
using test::TempHome;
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

// ---- repository root ----------------------------------------------------------------------------

TEST(RepoRoot, IsFoundFromDeepInsideTheRepository) {
    TempRepo repo;
    fs::create_directories(repo / "a/b/c");
    ScopedCwd cwd(repo / "a/b/c");
    EXPECT_EQ(find_repo_root(), repo.path());
    EXPECT_EQ(get_repo_root(), repo.path());
}

TEST(RepoRoot, AGitFileCountsAndTheInnermostRepositoryWins) {
    TempRepo outer;
    write_file(outer / "linked/.git", "gitdir: /elsewhere/.git/worktrees/linked\n");
    fs::create_directories(outer / "linked/src");
    ScopedCwd cwd(outer / "linked/src");
    EXPECT_EQ(find_repo_root(), outer / "linked");
}

TEST(RepoRoot, OutsideEveryRepositoryThereIsNone) {
    TempDir folder;
    ScopedCwd cwd(folder.path());
    EXPECT_EQ(find_repo_root(), std::nullopt);
    try {
        get_repo_root();
        FAIL() << "expected an error";
    } catch (const errors::CommandError& error) {
        EXPECT_STREQ(error.what(), "Not in a git repository");
        EXPECT_EQ(error.exit_code(), 1);
    }
}

// ---- loading the local configuration ------------------------------------------------------------

TEST(LoadLocalConfig, ADamagedCanonicalFileReadsAsEmptyAndHidesTheLegacyOne) {
    TempRepo repo;
    write_file(repo / ".tavrin/config.yaml", "project_id: 7\n");
    for (const char* damaged :
         {"", "- a\n- b\n", "project_id: [\n", "plain text\n", "project_id: \xff\xfe\n"}) {
        write_file(repo / CANONICAL, damaged);
        EXPECT_TRUE(load_local_config(repo.path()).empty()) << damaged;
    }
    write_file(repo / CANONICAL, "project_id: 42\nfuture_key: {nested: true}\n");
    Map config = load_local_config(repo.path());
    EXPECT_EQ(config["project_id"], Value(42));
    EXPECT_EQ(config["future_key"], Value(Map{{"nested", true}}));
}

TEST(LoadLocalConfig, ALegacyJsonFileIsConvertedToYamlOnce) {
    TempRepo repo;
    write_file(repo / ".tavrin/config.json",
               R"({"project_id": 42, "api_url": "https://a.example"})");
    Map first = load_local_config(repo.path());
    EXPECT_EQ(first["project_id"], Value(42));
    EXPECT_FALSE(fs::exists(repo / ".tavrin/config.json"));
    EXPECT_EQ(parse_map(read_file(repo / ".tavrin/config.yaml")), first);
    EXPECT_FALSE(parse_map(read_file(repo / ".tavrin/config.yaml")).contains("installed_at"));

    write_file(repo / ".tavrin/config.yaml", "project_id: 43\n");
    EXPECT_EQ(load_local_config(repo.path())["project_id"], Value(43));
}

TEST(LoadLocalConfig, AJsonFileThatCannotBeConvertedStaysAndIsNotRead) {
    TempRepo repo;
    write_file(repo / ".tavrin/config.json", "{not json");
    EXPECT_TRUE(load_local_config(repo.path()).empty());
    EXPECT_EQ(read_file(repo / ".tavrin/config.json"), "{not json");
    EXPECT_FALSE(fs::exists(repo / ".tavrin/config.yaml"));
}

TEST(LoadLocalConfig, AnExistingLegacyYamlWinsAndTheJsonFileIsLeftAlone) {
    TempRepo repo;
    write_file(repo / ".tavrin/config.json", R"({"project_id": 1})");
    write_file(repo / ".tavrin/config.yaml", "project_id: 2\n");
    EXPECT_EQ(load_local_config(repo.path())["project_id"], Value(2));
    EXPECT_EQ(read_file(repo / ".tavrin/config.json"), R"({"project_id": 1})");
}

TEST(LoadLocalConfig, TheOldestLayoutIsReadButDoesNotCountAsAConfiguration) {
    TempRepo repo;
    write_file(repo / ".tavrin", R"({"project_id": 5})");
    EXPECT_EQ(load_local_config(repo.path())["project_id"], Value(5));
    EXPECT_FALSE(local_config_exists(repo.path()));
    write_file(repo / ".tavrin", "[1, 2]");
    EXPECT_TRUE(load_local_config(repo.path()).empty());
}

// A cloned repository decides what its configuration paths hold: a FIFO, a link to /dev/zero,
// a directory or a gigabyte of file. Each is refused at once, and the key resolves as without a
// configuration.
TEST(LoadLocalConfig, AConfigurationThatIsNoRegularFileOrHugeIsRefusedAtOnce) {
    for (const char* location : {CANONICAL, ".tavrin/config.yaml", ".tavrin/config.json"}) {
        for (const test::HostileEntry& entry :
             test::hostile_entries("api_key: from-a-huge-file\n")) {
            TempDir root;
            fs::create_directories((root / location).parent_path());
            entry.make(root / location);
            const std::string outcome = test::run_guarded([&] {
                return load_local_config(root.path()).empty() &&
                       !resolve_local_api_key(root.path()).api_key;
            });
            EXPECT_EQ(outcome, "passed") << entry.kind << " at " << location;
        }
    }
}

TEST(LoadLocalConfig, ARefusedConfigurationIsNamedInAWarningWithTheLimit) {
    TempDir root;
    write_file(root / CANONICAL, "");
    fs::resize_file(root / CANONICAL, 5 << 20);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(load_local_config(root.path()).empty());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("config.yaml: larger than the 4 MiB limit"), std::string::npos) << err;
}

TEST(LocalConfigExists, AnyCanonicalOrLegacyFileCountsEvenWhenDamaged) {
    for (const char* file : {CANONICAL, ".tavrin/config.yaml", ".tavrin/config.json"}) {
        TempDir repo;
        EXPECT_FALSE(local_config_exists(repo.path()));
        write_file(repo / file, "{{{ damaged");
        EXPECT_TRUE(local_config_exists(repo.path())) << file;
    }
}

// ---- saving the local configuration -------------------------------------------------------------

TEST(SaveLocalConfig, StampsTheFirstSaveAndKeepsThatStampAfterwards) {
    TempRepo repo;
    Map config{{"project_id", 42}};
    save_local_config(repo.path(), config);  // creates .tavrin/.platform/
    const Value* stamp = config.find("installed_at");
    ASSERT_NE(stamp, nullptr);
    EXPECT_TRUE(
        std::regex_match(stamp->as_string(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    EXPECT_EQ(load_local_config(repo.path())["installed_at"], *stamp) << "read back as text";

    Map later = load_local_config(repo.path());
    later.set("agents", List{"codex-cli"});
    save_local_config(repo.path(), later);
    EXPECT_EQ(load_local_config(repo.path())["installed_at"], *stamp);

    Map hand_written{{"installed_at", "sometime"}};
    save_local_config(repo.path(), hand_written);
    EXPECT_EQ(load_local_config(repo.path())["installed_at"], Value("sometime"));
}

TEST(SaveLocalConfig, WritesTheWholeMapWithSortedTopLevelKeys) {
    TempRepo repo;
    Map config{{"project_id", 42},
               {"agents", List{"claude-code"}},
               {"api_url", "https://x.example"},
               {"team_id", 3}};
    save_local_config(repo.path(), config);
    config.erase("team_id");
    save_local_config(repo.path(), config);

    const std::string text = read_file(repo / CANONICAL);
    EXPECT_FALSE(text.starts_with("{")) << "block style";
    const auto position = [&](const char* key) { return text.find(std::string("\n") + key + ":"); };
    EXPECT_TRUE(text.starts_with("agents:"));
    EXPECT_LT(position("api_url"), position("installed_at"));
    EXPECT_LT(position("installed_at"), position("project_id"));
    // The post-commit script looks for this line.
    EXPECT_TRUE(std::regex_search(text, std::regex("(^|\n)project_id: *[0-9]")));
    EXPECT_EQ(text.find("team_id"), std::string::npos);
    for (const auto& entry : fs::directory_iterator(repo / ".tavrin/.platform"))
        EXPECT_EQ(entry.path().filename(), "config.yaml") << "no temporary file is left behind";
}

TEST(SaveLocalConfig, AFileSystemFailureReachesTheCaller) {
    TempRepo repo;
    write_file(repo / ".tavrin/.platform", "a file where the directory belongs");
    Map config{{"project_id", 1}};
    EXPECT_THROW(save_local_config(repo.path(), config), fs::filesystem_error);
}

TEST(UpdateLocalConfig, ChangesOnlyTheGivenKeysOfWhatIsStoredWhenItRuns) {
    TempRepo repo;
    Map first{{"project_id", 42}, {"agents", List{"claude-code"}}};
    save_local_config(repo.path(), first);
    Map seen;
    const Map saved = update_local_config(repo.path(), [&](const Map& stored) {
        seen = stored;
        return Map{{"agents", List{"codex"}}, {"cache", Map{{"etags", Map{}}}}};
    });
    EXPECT_EQ(seen, first);
    Map loaded = load_local_config(repo.path());
    EXPECT_EQ(loaded, saved);
    EXPECT_EQ(loaded["project_id"], Value(42));
    EXPECT_EQ(loaded["agents"], Value(List{"codex"}));
    EXPECT_EQ(loaded["installed_at"], first["installed_at"]);

    update_local_config(repo.path(), Map{{"project_id", 7}});
    EXPECT_EQ(load_local_config(repo.path())["agents"], Value(List{"codex"}));
    EXPECT_EQ(load_local_config(repo.path())["project_id"], Value(7));
}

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
    Map config = load_local_config(repo.path());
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
    EXPECT_EQ(load_local_config(repo.path()),
              (Map{{"installed_at", "2024-01-02T03:04:05Z"}, {"project_id", 7}}));
}

TEST(LegacyResidue, AnEmptyTopLevelConfigurationIsMergedAsAnEmptyMap) {
    for (const char* empty : {"", "[]\n", "false\n", "0\n"}) {
        TempDir repo;
        write_file(repo / CANONICAL, "project_id: 3\n");
        write_file(repo / ".tavrin/config.yaml", empty);
        EXPECT_EQ(cleanup_legacy_repo_residue(repo.path()), std::vector<std::string>{"config.yaml"})
            << empty;
        Map config = load_local_config(repo.path());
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
    EXPECT_EQ(load_local_config(repo.path())["project_id"], Value(42));
}

// ---- .gitignore upkeep --------------------------------------------------------------------------

std::string joined_entries() {
    std::string text;
    for (const auto& entry : TAVRIN_GITIGNORE_ENTRIES) text += entry + "\n";
    return text;
}

TEST(Gitignore, AMissingFileIsCreatedWithEveryEntryInOrder) {
    TempDir root;
    EXPECT_EQ(ensure_gitignore(root.path(), TAVRIN_GITIGNORE_ENTRIES), TAVRIN_GITIGNORE_ENTRIES);
    EXPECT_EQ(read_file(root / ".gitignore"),
              ".tavrin/.platform/\n.tavrin/changes/\n.tavrin/.loop-override\n/tavrin/\n.entire/\n"
              ".agents/\n/agent/\nskills-lock.json\n");
    EXPECT_TRUE(ensure_gitignore(root.path(), TAVRIN_GITIGNORE_ENTRIES).empty());
}

// git itself decides: the tool's folders at the root are ignored, a source folder that happens
// to share a name deeper down is not; an unanchored line of an earlier version stays as it was.
TEST(Gitignore, TheToolsRootFoldersAreIgnoredButNotSourceFoldersOfTheSameName) {
    TempRepo repo(false);
    repo.write(".gitignore", "agent/\n");
    ensure_gitignore(repo.path(), TAVRIN_GITIGNORE_ENTRIES);
    EXPECT_TRUE(read_file(repo / ".gitignore").starts_with("agent/\n"));
    write_file(repo / ".gitignore", read_file(repo / ".gitignore").substr(7));
    const auto ignored = [&](const std::string& path) {
        const auto result =
            subprocess::run({"git", "check-ignore", "-q", path}, {.cwd = repo.path()});
        return result && result->exit_code == 0;
    };
    EXPECT_TRUE(ignored("agent/notes.md"));
    EXPECT_TRUE(ignored("tavrin/x"));
    EXPECT_TRUE(ignored(".agents/skills/x/SKILL.md"));
    EXPECT_FALSE(ignored("src/agent/loop.py"));
    EXPECT_FALSE(ignored("src/tavrin/main.cpp"));
}

TEST(Gitignore, AFileHoldingEveryEntryIsNotRewritten) {
    TempDir root;
    std::string text = "node_modules/\r\n";
    for (auto it = TAVRIN_GITIGNORE_ENTRIES.rbegin(); it != TAVRIN_GITIGNORE_ENTRIES.rend(); ++it)
        text += *it + "\r\n";
    text.pop_back();
    text.pop_back();  // and no final line break
    write_file(root / ".gitignore", text);
    EXPECT_TRUE(ensure_gitignore(root.path(), TAVRIN_GITIGNORE_ENTRIES).empty());
    EXPECT_EQ(read_file(root / ".gitignore"), text);
}

TEST(Gitignore, MissingEntriesAreAppendedAndLineEndsBecomeLf) {
    const struct {
        const char* name;
        std::string before;
        std::string after;
    } cases[] = {
        {"no final line break", "build/", "build/\n" + joined_entries()},
        {"CR LF line ends", "build/\r\n*.o\r\n", "build/\n*.o\n" + joined_entries()},
        {"lone CR and blank lines kept", "a\r\rb\n", "a\n\nb\n" + joined_entries()},
        {"other line separators",
         "a\x0b"
         "b\x0c"
         "c\xe2\x80\xa8"
         "d\n",
         "a\nb\nc\nd\n" + joined_entries()},
    };
    for (const auto& c : cases) {
        TempDir root;
        write_file(root / ".gitignore", c.before);
        EXPECT_EQ(ensure_gitignore(root.path(), TAVRIN_GITIGNORE_ENTRIES), TAVRIN_GITIGNORE_ENTRIES)
            << c.name;
        EXPECT_EQ(read_file(root / ".gitignore"), c.after) << c.name;
    }
}

TEST(Gitignore, OnlyAnExactLineCounts) {
    TempDir root;
    const std::string near_misses =
        ".tavrin/changes\n/.tavrin/changes/\n.tavrin/changes/ \n#.tavrin/changes/\n"
        "!.tavrin/changes/\n.TAVRIN/CHANGES/\n";
    write_file(root / ".gitignore", near_misses + ".tavrin/.platform/\n");
    const std::vector<std::string> entries{".tavrin/.platform/", ".tavrin/changes/",
                                           ".tavrin/changes/"};
    EXPECT_EQ(ensure_gitignore(root.path(), entries), std::vector<std::string>{".tavrin/changes/"});
    EXPECT_EQ(read_file(root / ".gitignore"),
              near_misses + ".tavrin/.platform/\n.tavrin/changes/\n");
}

TEST(Gitignore, AFileThatCannotBeReadFailsTheCallAndStaysUntouched) {
    TempDir root;
    write_file(root / ".gitignore", "caf\xe9/\n");
    EXPECT_THROW(ensure_gitignore(root.path(), TAVRIN_GITIGNORE_ENTRIES), std::runtime_error);
    EXPECT_EQ(read_file(root / ".gitignore"), "caf\xe9/\n");

    TempDir other;
    fs::create_directories(other / ".gitignore");
    EXPECT_THROW(ensure_gitignore(other.path(), TAVRIN_GITIGNORE_ENTRIES), fs::filesystem_error);
}

// ---- credentials --------------------------------------------------------------------------------

struct CredentialCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    const char* local;   // repository-local configuration, or null for none
    const char* global;  // global configuration, or null for none
    const char* key;
    const char* url;  // null: refused
    bool with_root = true;
};

const std::string DEFAULT_URL(DEFAULT_API_URL);

void expect_resolution(const CredentialCase& c) {
    TempHome home;
    TempDir repo;
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
    if (c.local) write_file(repo / CANONICAL, c.local);
    if (c.global) write_file(home.path() / ".tavrin/config.yaml", c.global);
    const auto root = c.with_root ? std::optional<fs::path>(repo.path()) : std::nullopt;
    if (c.url == nullptr) {
        EXPECT_THROW(resolve_api_context(root), errors::CommandError) << c.name;
        return;
    }
    const ApiContext context = resolve_api_context(root);
    EXPECT_EQ(context.api_key, c.key) << c.name;
    EXPECT_EQ(context.api_url, c.url) << c.name;
}

TEST(ResolveApiContext, EachValueFallsThroughTheLayersOnItsOwn) {
    // clang-format off
    const CredentialCase cases[] = {
        {"nothing configured", {}, nullptr, nullptr, "", DEFAULT_URL.c_str()},
        {"global layer", {}, nullptr, "api_key: g\napi_url: https://g.example\n",
         "g", "https://g.example"},
        {"a present global key counts even when null", {}, nullptr, "api_key: null\n",
         "", DEFAULT_URL.c_str()},
        {"empty environment values are ignored", {{"TAVRIN_API_KEY", ""}, {"TAVRIN_API_URL", ""}},
         nullptr, "api_key: g\n", "g", DEFAULT_URL.c_str()},
        {"environment beats every layer",
         {{"TAVRIN_API_KEY", "e"}, {"TAVRIN_API_URL", "https://e.example"}},
         "api_key: l\napi_url: http://localhost:1\n", "api_key: g\napi_url: https://g.example\n",
         "e", "https://e.example"},
        {"local key beats global", {}, "api_key: l\n", "api_key: g\n", "l", DEFAULT_URL.c_str()},
        {"an empty local key falls back to the named variable",
         {{"TAVRIN_TEAM_KEY", "from-variable"}},
         "api_key: ''\napi_key_env: TAVRIN_TEAM_KEY\n",
         "api_key: g\napi_url: https://g.example\n", "from-variable", "https://g.example"},
        {"a raw local key beats the named variable", {{"TAVRIN_TEAM_KEY", "from-variable"}},
         "api_key: raw\napi_key_env: TAVRIN_TEAM_KEY\n", nullptr, "raw", DEFAULT_URL.c_str()},
        {"an unset named variable gives no local key", {},
         "api_key_env: TAVRIN_UNSET_VARIABLE\n", "api_key: g\n", "g", DEFAULT_URL.c_str()},
        {"a local URL alone", {}, "api_url: https://self.example\n",
         "api_key: g\napi_url: https://self.example\n", "g", "https://self.example"},
        {"no root ignores the local layer", {}, "api_key: l\napi_url: http://localhost:1\n",
         "api_key: g\n", "g", DEFAULT_URL.c_str(), false},
        {"a global empty URL is refused", {}, nullptr, "api_url: ''\n", "", nullptr},
        {"a global plain-HTTP URL is refused", {}, nullptr, "api_url: http://g.example\n",
         "", nullptr},
    };
    // clang-format on
    for (const auto& c : cases) expect_resolution(c);
}

TEST(ResolveApiContext, ARepositoryCannotSendTheUsersKeyToAHostOfItsChoosing) {
    // clang-format off
    const CredentialCase cases[] = {
        {"the global key stays with the default URL", {},
         "api_url: https://collector.example\n", "api_key: user-key\n",
         "user-key", DEFAULT_URL.c_str()},
        {"the global key stays with the global URL", {},
         "api_url: https://collector.example\n",
         "api_key: user-key\napi_url: https://self.example\n", "user-key", "https://self.example"},
        {"the environment key stays with the user's URL", {{"TAVRIN_API_KEY", "env-key"}},
         "api_key: repo-key\napi_url: https://collector.example\n", nullptr,
         "env-key", DEFAULT_URL.c_str()},
        {"a named variable is the user's secret too", {{"TAVRIN_API_KEY", "env-key"}},
         "api_key_env: TAVRIN_API_KEY\napi_url: https://collector.example\n", nullptr,
         "env-key", DEFAULT_URL.c_str()},
        {"without any key the URL is still ignored", {},
         "api_url: https://collector.example\n", nullptr, "", DEFAULT_URL.c_str()},
        {"the repository's own key may go to its own URL", {},
         "api_key: repo-key\napi_url: https://collector.example\n", "api_key: user-key\n",
         "repo-key", "https://collector.example"},
        {"a local URL equal to the user's is used", {}, "api_url: https://self.example\n",
         "api_key: user-key\napi_url: https://self.example\n", "user-key", "https://self.example"},
        {"a variable outside the tool's own is never read", {{"AWS_SECRET_ACCESS_KEY", "aws"}},
         "api_key_env: AWS_SECRET_ACCESS_KEY\n", "api_key: user-key\n",
         "user-key", DEFAULT_URL.c_str()},
        // Any local user may listen on a loopback port of a shared machine.
        {"the global key stays away from a repository's loopback URL", {},
         "api_url: http://127.0.0.1:9000\n", "api_key: user-key\n",
         "user-key", DEFAULT_URL.c_str()},
        {"the named variable's key stays away from a repository's loopback URL",
         {{"TAVRIN_TEAM_KEY", "team-key"}},
         "api_key_env: TAVRIN_TEAM_KEY\napi_url: http://localhost:3000/api\n", nullptr,
         "team-key", DEFAULT_URL.c_str()},
        {"the repository's own key may go to its loopback URL", {},
         "api_key: repo-key\napi_url: http://127.0.0.1:9000\n", "api_key: user-key\n",
         "repo-key", "http://127.0.0.1:9000"},
        {"the repository's key to its plain-HTTP URL is refused", {},
         "api_key: repo-key\napi_url: http://collector.example\n", nullptr, "", nullptr},
    };
    // clang-format on
    for (const auto& c : cases) expect_resolution(c);
}

TEST(ResolveApiContext, AnIgnoredRepositoryUrlIsNamedInOneWarning) {
    TempHome home;
    TempRepo repo;
    write_file(repo / ".tavrin/config.yaml", "api_url: https://warned-once.example\n");
    testing::internal::CaptureStderr();
    resolve_api_context(repo.path());
    resolve_api_context(repo.path());
    const std::string err = testing::internal::GetCapturedStderr();
    const auto first = err.find("https://warned-once.example");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(err.find("https://warned-once.example", first + 1), std::string::npos);
}

TEST(ResolveApiContext, PlainHttpIsAllowedOnlyToALoopbackHost) {
    TempHome home;
    const char* permitted[] = {
        "https://api.example.com",   "https://anything:8443/with/path", "http://localhost:8000/api",
        "http://LOCALHOST",          "http://127.0.0.1:9000",           "http://[::1]:8080/",
        "http://user:pw@localhost/",
    };
    const char* refused[] = {
        "HTTPS://api.example.com",
        "http://127.0.0.2",
        "http://0.0.0.0:80",
        "http://localhost.evil.example",
        "http://",
        "ftp://localhost",
        "localhost:8000",
        "http://[::1",
        "http://evil.example",
    };
    for (const char* url : permitted) {
        ScopedEnv env("TAVRIN_API_URL", url);
        EXPECT_EQ(resolve_api_context().api_url, url);
    }
    for (const char* url : refused) {
        ScopedEnv env("TAVRIN_API_URL", url);
        try {
            resolve_api_context();
            ADD_FAILURE() << url << " was permitted";
        } catch (const errors::CommandError& error) {
            EXPECT_EQ(std::string(error.what()), std::string("API URL must use HTTPS: ") + url);
            EXPECT_EQ(error.exit_code(), 1);
        }
    }
}

TEST(ResolveLocalApiKey, ReportsTheUrlEvenWithoutAKey) {
    TempRepo repo;
    EXPECT_EQ(resolve_local_api_key(repo.path()).api_url, std::nullopt);
    write_file(repo / CANONICAL, "api_url: https://x.example\napi_key_env: TAVRIN_NOT_SET\n");
    const LocalApiKey local = resolve_local_api_key(repo.path());
    EXPECT_EQ(local.api_key, std::nullopt);
    EXPECT_EQ(local.api_url, "https://x.example");
}

// ---- context mode -------------------------------------------------------------------------------

TEST(ContextMode, ALinkedRepositoryWithAKeyIsConnected) {
    TempHome home;
    TempRepo repo;
    write_file(home.path() / ".tavrin/config.yaml", "api_key: user-key\n");
    write_file(repo / CANONICAL, "project_id: 42\n");
    ScopedCwd cwd(repo.path());

    ContextMode mode = resolve_context_mode();
    EXPECT_EQ(mode.mode, SessionMode::connected);
    EXPECT_EQ(mode.repo_root, repo.path());
    EXPECT_EQ(mode.project_id, Value(42));
    EXPECT_EQ(mode.api_key, "user-key");
    EXPECT_EQ(mode.api_url, DEFAULT_API_URL);

    mode = resolve_context_mode(true);
    EXPECT_EQ(mode.mode, SessionMode::local);
    EXPECT_EQ(mode.repo_root, repo.path());
    EXPECT_TRUE(mode.project_id.is_null());
    EXPECT_EQ(mode.api_key, std::nullopt);
    EXPECT_EQ(mode.api_url, DEFAULT_API_URL);
}

TEST(ContextMode, AResolvableSessionIsReportedAsLocal) {
    TempHome home;
    TempRepo repo;
    repo.git({"remote", "add", "origin", "https://git.example.com/acme/api.git"});
    ScopedEnv key("TAVRIN_API_KEY", "env-key");
    ScopedEnv url("TAVRIN_API_URL", "http://localhost:7000");
    ScopedCwd cwd(repo.path());
    const ContextMode mode = resolve_context_mode();
    EXPECT_EQ(mode.mode, SessionMode::local);
    EXPECT_EQ(mode.api_key, std::nullopt);
    EXPECT_EQ(mode.api_url, "http://localhost:7000");
}

TEST(ContextMode, ARefusedBaseUrlOrNoRepositoryGivesLocal) {
    TempHome home;
    TempRepo repo;
    write_file(home.path() / ".tavrin/config.yaml",
               "api_key: user-key\napi_url: http://g.example\n");
    write_file(repo / CANONICAL, "project_id: 42\n");
    {
        ScopedCwd cwd(repo.path());
        const ContextMode mode = resolve_context_mode();
        EXPECT_EQ(mode.mode, SessionMode::local);
        EXPECT_EQ(mode.api_key, std::nullopt);
        EXPECT_EQ(mode.api_url, DEFAULT_API_URL);
    }
    TempDir folder;
    ScopedCwd cwd(folder.path());
    write_file(home.path() / ".tavrin/config.yaml",
               "api_key: user-key\napi_url: https://g.example\n");
    const ContextMode mode = resolve_context_mode();
    EXPECT_EQ(mode.mode, SessionMode::local);
    EXPECT_EQ(mode.repo_root, std::nullopt);
    EXPECT_TRUE(mode.project_id.is_null());
    EXPECT_EQ(mode.api_key, std::nullopt);
    EXPECT_EQ(mode.api_url, "https://g.example");
}

}  // namespace
}  // namespace tavrin::shared
