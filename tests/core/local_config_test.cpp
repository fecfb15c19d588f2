#include "tavrin/core/local_config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "support/guarded.hpp"
#include "support/temp.hpp"
#include "tavrin/core/api_credentials.hpp"
#include "tavrin/core/written_credentials.hpp"
#include "tavrin/settings/settings.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::local_config {
namespace {

using test::read_file;
using test::TempDir;
using test::TempRepo;
using test::write_file;

const char* const CANONICAL = ".tavrin/.platform/config.yaml";

Map parse_map(const std::string& text) { return yaml::load(text).as_map(); }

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

TEST(LoadLocalConfig, ALegacyJsonFileIsReadInPlaceAndConvertedOnlyWhenAsked) {
    TempRepo repo;
    const std::string json = R"({"project_id": 42, "api_url": "https://a.example"})";
    write_file(repo / ".tavrin/config.json", json);
    Map first = load_local_config(repo.path());
    EXPECT_EQ(first["project_id"], Value(42));
    EXPECT_EQ(read_file(repo / ".tavrin/config.json"), json) << "a read leaves the file";
    EXPECT_FALSE(fs::exists(repo / ".tavrin/config.yaml"));

    // Converted, it keeps everything but where a key would go: that stays behind.
    convert_legacy_config(repo.path());
    EXPECT_EQ(load_local_config(repo.path()), (Map{{"project_id", 42}}));
    EXPECT_FALSE(fs::exists(repo / ".tavrin/config.json"));
    EXPECT_EQ(parse_map(read_file(repo / ".tavrin/config.yaml")), (Map{{"project_id", 42}}));
    EXPECT_FALSE(parse_map(read_file(repo / ".tavrin/config.yaml")).contains("installed_at"));

    write_file(repo / ".tavrin/config.yaml", "project_id: 43\n");
    EXPECT_EQ(load_local_config(repo.path())["project_id"], Value(43));
}

TEST(LoadLocalConfig, ATrackedLegacyJsonFileStaysAndIsConvertedIntoTheToolsOwnFile) {
    TempRepo repo;
    const std::string json = R"({"project_id": 42, "api_key": "tvr_authors"})";
    repo.write(".tavrin/config.json", json);
    repo.git({"add", "-f", ".tavrin/config.json"});
    repo.git({"commit", "-q", "-m", "the team's configuration"});

    convert_legacy_config(repo.path());
    EXPECT_EQ(read_file(repo / ".tavrin/config.json"), json);
    EXPECT_FALSE(fs::exists(repo / ".tavrin/config.yaml")) << "no new file beside the team's";
    EXPECT_EQ(parse_map(read_file(repo / CANONICAL)), (Map{{"project_id", 42}}));
    EXPECT_EQ(load_local_config(repo.path()), (Map{{"project_id", 42}}));
}

TEST(LoadLocalConfig, AJsonFileThatCannotBeConvertedStaysAndIsNotRead) {
    TempRepo repo;
    write_file(repo / ".tavrin/config.json", "{not json");
    convert_legacy_config(repo.path());
    EXPECT_TRUE(load_local_config(repo.path()).empty());
    EXPECT_EQ(read_file(repo / ".tavrin/config.json"), "{not json");
    EXPECT_FALSE(fs::exists(repo / ".tavrin/config.yaml"));
}

TEST(LoadLocalConfig, AnExistingLegacyYamlWinsAndTheJsonFileIsLeftAlone) {
    TempRepo repo;
    write_file(repo / ".tavrin/config.json", R"({"project_id": 1})");
    write_file(repo / ".tavrin/config.yaml", "project_id: 2\n");
    convert_legacy_config(repo.path());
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
                       !api_credentials::resolve_local_api_key(root.path(),
                                                               load_local_config(root.path()))
                            .api_key;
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

// ---- a configuration that holds no mapping ------------------------------------------------

// A hand edit gone wrong: every key below the unclosed quote would be lost by a rewrite.
constexpr const char* UNCLOSED_QUOTE =
    "project_id: 12\nproject_name: \"Acme\nagents: [codex]\nharness:\n  enforcement: false\n"
    "installed_at: '2020-01-01T00:00:00Z'\n";

struct Unreadable {
    const char* location;
    const char* content;
};

const Unreadable UNREADABLE[] = {
    {CANONICAL, UNCLOSED_QUOTE},
    {CANONICAL, "project_id: [\n"},
    {CANONICAL, "project_id: \xff\xfe\n"},
    {CANONICAL, "- a\n- b\n"},
    {CANONICAL, "plain text\n"},
    {".tavrin/config.yaml", UNCLOSED_QUOTE},
    {".tavrin/config.json", "{\"project_id\": 12,"},
    {".tavrin/config.json", "[1, 2]"},
};

TEST(UpdateLocalConfig, AFileThatHoldsNoMappingIsNeverRewritten) {
    for (const Unreadable& c : UNREADABLE) {
        SCOPED_TRACE(std::string(c.location) + ": " + c.content);
        TempRepo repo;
        write_file(repo / c.location, c.content);
        const LocalConfig read = read_local_config(repo.path());
        EXPECT_TRUE(read.empty());
        EXPECT_EQ(read.unreadable_file(), repo / c.location);

        bool asked = false;
        try {
            update_local_config(repo.path(), [&](const LocalConfig&) {
                asked = true;
                return Updates{{Key::project_id, 7}};
            });
            ADD_FAILURE() << "the update went through";
        } catch (const UnreadableConfigError& refusal) {
            EXPECT_EQ(refusal.file(), repo / c.location);
        }
        EXPECT_FALSE(asked) << "refused before the writer's updates run";
        EXPECT_EQ(read_file(repo / c.location), c.content);
        const bool legacy = std::string_view(c.location) != CANONICAL;
        EXPECT_EQ(fs::exists(repo / CANONICAL), !legacy)
            << "no canonical file hides the legacy one";
    }
}

// Nothing is lost by writing over an empty document: it is an empty configuration.
TEST(UpdateLocalConfig, AnEmptyDocumentIsAnEmptyConfigurationThatASaveFills) {
    for (const char* empty : {"", "# nothing yet\n"}) {
        TempRepo repo;
        write_file(repo / CANONICAL, empty);
        EXPECT_EQ(read_local_config(repo.path()).unreadable_file(), std::nullopt);
        update_local_config(repo.path(), Updates{{Key::project_id, 7}});
        EXPECT_EQ(load_local_config(repo.path())["project_id"], Value(7)) << empty;
    }
}

TEST(LoadLocalConfig, AFileThatHoldsNoMappingIsNamedInOneWarning) {
    for (const Unreadable& c : {UNREADABLE[0], UNREADABLE[6]}) {
        TempRepo repo;
        write_file(repo / c.location, c.content);
        testing::internal::CaptureStderr();
        load_local_config(repo.path());
        read_local_config(repo.path());
        EXPECT_THROW(update_local_config(repo.path(), Updates{{Key::agents, List{}}}),
                     UnreadableConfigError);
        const std::string format = fs::path(c.location).extension() == ".json" ? "JSON" : "YAML";
        EXPECT_EQ(testing::internal::GetCapturedStderr(), (repo / c.location).string() +
                                                              " cannot be read as " + format +
                                                              "; it is left as it is\n");
    }
}

// ---- the typed configuration --------------------------------------------------------------

// Every key the enumeration names has a name of its own in the file, is saved under it, and a
// key no row names survives the save.
TEST(LocalConfig, EachKeyReadsAndWritesUnderItsOwnNameInTheFile) {
    // The keys are the enumerators from 0 up to the first value the table does not name.
    std::vector<Key> keys;
    for (int at = 0;; ++at) {
        try {
            key_name(static_cast<Key>(at));
        } catch (const std::invalid_argument&) {
            break;
        }
        keys.push_back(static_cast<Key>(at));
    }
    ASSERT_FALSE(keys.empty());
    const test::TempHome home;
    std::set<std::string_view> names;
    for (const Key key : keys) {
        const std::string_view name = key_name(key);
        EXPECT_FALSE(name.empty());
        EXPECT_TRUE(names.insert(name).second) << name << " names two keys";
        TempRepo repo;
        write_file(repo / CANONICAL, "future_key: kept\n");
        const bool credential =
            std::ranges::find(CREDENTIAL_KEYS, key) != std::end(CREDENTIAL_KEYS);
        const LocalConfig saved = credential
                                      ? update_credentials(repo.path(),
                                                           [&](const LocalConfig&) {
                                                               return Updates{{key, "value"}};
                                                           })
                                      : update_local_config(repo.path(), Updates{{key, "value"}});
        EXPECT_EQ(saved[key], Value("value")) << name;
        const Map stored = load_local_config(repo.path());
        EXPECT_EQ(stored[name], Value("value")) << name;
        EXPECT_EQ(stored["future_key"], Value("kept")) << "a key no table row names survives";
        EXPECT_EQ(LocalConfig(stored), saved) << name;
    }
}

// Where the key goes is written by one writer alone: it sees, and keeps, only the settings this
// machine wrote, and records what it saves. Any other update leaves them as stored and may not
// set them; one that moves a legacy configuration leaves them behind.
TEST(LocalConfig, OnlyTheCredentialWriterWritesWhereTheKeyGoesAndRecordsIt) {
    const test::TempHome home;
    TempRepo repo;
    write_file(repo / CANONICAL,
               "project_id: 1\napi_key: carried-key\napi_key_env: TAVRIN_CARRIED\n");
    EXPECT_THROW(update_local_config(repo.path(), Updates{{Key::api_url, "https://a.example"}}),
                 std::invalid_argument);
    const LocalConfig kept = update_local_config(repo.path(), Updates{{Key::team_id, 3}});
    EXPECT_EQ(kept[Key::api_key], Value("carried-key"));

    const LocalConfig written = update_credentials(repo.path(), [](const LocalConfig& own) {
        EXPECT_FALSE(own.contains(Key::api_key));
        EXPECT_FALSE(own.contains(Key::api_key_env));
        return Updates{{Key::api_url, "https://a.example"}};
    });
    EXPECT_EQ(written.credentials(), (Map{{"api_url", "https://a.example"}}));
    EXPECT_EQ(written[Key::team_id], Value(3));
    EXPECT_TRUE(written_credentials::recorded(settings::load_config(), repo.path(),
                                              read_local_config(repo.path()).credentials()));

    // Written here, they are seen and kept by the next writer.
    const LocalConfig again = update_credentials(repo.path(), [](const LocalConfig& own) {
        EXPECT_EQ(own[Key::api_url], Value("https://a.example"));
        return Updates{{Key::api_key_env, "TAVRIN_API_KEY"}};
    });
    EXPECT_EQ(again.credentials(),
              (Map{{"api_key_env", "TAVRIN_API_KEY"}, {"api_url", "https://a.example"}}));

    TempRepo legacy;
    write_file(legacy / ".tavrin/config.yaml", "project_id: 2\napi_url: https://b.example\n");
    update_local_config(legacy.path(), Updates{{Key::team_id, 3}});
    EXPECT_FALSE(parse_map(read_file(legacy / CANONICAL)).contains("api_url"));
    EXPECT_EQ(load_local_config(legacy.path())["project_id"], Value(2));
    EXPECT_TRUE(fs::exists(legacy / ".tavrin/config.yaml"));
}

TEST(LocalConfig, TypedReadsTakeWhatEachReaderTreatsAsSet) {
    const LocalConfig config(parse_map(
        "project_id: 0\nagents: [claude-code, null, '', false, 0, 7, codex]\napi_url: ''\n"
        "api_key_env: TAVRIN_API_KEY\nharness: {enforcement: false}\n"));
    EXPECT_EQ(config.project_id(), Value(0));
    EXPECT_FALSE(config.linked()) << "a project id 0 links nothing";
    EXPECT_EQ(config.agents(), (std::vector<std::string>{"claude-code", "7", "codex"}));
    EXPECT_EQ(config.text(Key::api_url), std::nullopt);
    EXPECT_EQ(config.text(Key::api_key_env), "TAVRIN_API_KEY");
    EXPECT_EQ(config.enforcement_switch(), false);
    EXPECT_TRUE(config.contains(Key::api_url));
    EXPECT_FALSE(config.contains(Key::team_id));
    EXPECT_TRUE(config[Key::team_id].is_null());

    for (const char* harness : {"harness: off\n", "harness: {enforcement: 'no'}\n", "{}\n"})
        EXPECT_EQ(LocalConfig(parse_map(harness)).enforcement_switch(), std::nullopt) << harness;
    EXPECT_TRUE(LocalConfig(parse_map("agents: claude-code\n")).agents().empty());
    EXPECT_TRUE(LocalConfig(parse_map("project_id: '42'\n")).linked());
}

TEST(LocalConfig, ATypedUpdateSeesWhatIsStoredWhenItRuns) {
    TempRepo repo;
    write_file(repo / CANONICAL, "agents: [codex]\ninstalled_at: '2026-01-01T00:00:00Z'\n");
    const LocalConfig saved = update_local_config(repo.path(), [](const LocalConfig& stored) {
        return stored.contains(Key::project_id) ? Updates{}
                                                : Updates{{Key::project_id, 5}, {Key::team_id, 2}};
    });
    EXPECT_EQ(saved.project_id(), Value(5));
    EXPECT_EQ(saved.agents(), std::vector<std::string>{"codex"});
    EXPECT_EQ(LocalConfig(load_local_config(repo.path())), saved);
    const std::string before = read_file(repo / CANONICAL);
    update_local_config(repo.path(), [](const LocalConfig&) { return Updates{}; });
    EXPECT_EQ(read_file(repo / CANONICAL), before) << "nothing to change writes nothing";
}

}  // namespace
}  // namespace tavrin::local_config
