/*
 * Checks how the user's configuration file is found, read and changed. The tests work in a
 * temporary home, so the paths resolve there and the real configuration stays untouched. Loading
 * is lenient and gives an empty map for a missing or damaged file, while saving and updating merge
 * into what is stored and refuse a damaged file.
 */
#include "tavrin/settings/settings.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "support/temp.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::settings {
namespace {

using test::read_file;
using test::ScopedEnv;
using test::TempHome;
using test::TempRepo;
using test::write_file;

TEST(Settings, TheConfigurationLivesInTheDotDirectoryOfHome) {
    TempHome home;
    EXPECT_EQ(get_config_dir(), home.path() / ".tavrin");
    EXPECT_EQ(get_config_file(), home.path() / ".tavrin" / "config.yaml");
}

TEST(Settings, HomeIsHomeElseThePasswordDatabaseEntry) {
    TempHome home;
    EXPECT_EQ(home_directory(), home.path());
    const passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    // An empty HOME and one without a value must both fall back to the password database; taking
    // the empty string as it is would make the configuration path relative.
    for (const std::optional<std::string>& unusable :
         {std::optional<std::string>(""), std::optional<std::string>()}) {
        ScopedEnv no_home("HOME", unusable);
        EXPECT_EQ(find_home_directory(), fs::path(entry->pw_dir));
        EXPECT_EQ(get_config_dir(), fs::path(entry->pw_dir) / ".tavrin");
    }
}

TEST(Settings, AMissingConfigurationIsEmptyAndCreatesNothing) {
    TempHome home;
    EXPECT_TRUE(load_config().empty());
    // Reading must not create the folder as a side effect.
    EXPECT_FALSE(fs::exists(home.path() / ".tavrin"));
}

TEST(Settings, SaveReplacesTheGivenKeysAndKeepsEveryOther) {
    TempHome home;
    // The quoted '7' has to come back as a string and the bare 1 as a number, so the rewrite must
    // keep the types of values it does not touch.
    write_file(get_config_file(),
               "api_key: old\napi_url: https://self.example\nprojects:\n  /src/a: '7'\nextra: 1\n");
    // One key is new and one replaces a stored value; the three others are not mentioned and must
    // survive.
    save_config(Map{{"workspaces", List{"/src/b"}}, {"api_key", "new"}});

    Map stored = load_config();
    EXPECT_EQ(stored["api_key"], Value("new"));
    EXPECT_EQ(stored["api_url"], Value("https://self.example"));
    EXPECT_EQ(stored["projects"], Value(Map{{"/src/a", "7"}}));
    EXPECT_EQ(stored["workspaces"], Value(List{"/src/b"}));
    EXPECT_EQ(stored["extra"], Value(1));
}

TEST(Settings, TheSavedFileIsReadableByItsOwnerOnlyWhateverTheUmaskOrTheOldMode) {
    TempHome home;
    // With a umask of 0 the system takes no permission away, so the owner-only mode can come only
    // from the save itself. The umask belongs to the whole process and is put back before the
    // checks.
    const mode_t previous_umask = ::umask(0);
    save_config(Map{{"api_key", "fresh"}});  // a new file
    // Read now, because the next lines change the mode of the same file.
    const auto fresh_mode = fs::status(get_config_file()).permissions() & fs::perms::all;
    fs::permissions(get_config_file(), fs::perms(0644));
    save_config(Map{{"api_key", "secret"}});  // an existing file others could read
    ::umask(previous_umask);
    EXPECT_EQ(fresh_mode, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(get_config_file()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST(Settings, ConcurrentUpdatesOfDifferentKeysAllSurvive) {
    TempHome home;
    write_file(get_config_file(), "api_url: https://self.example\n");
    constexpr int WRITERS = 8;
    {
        // The threads join when this vector goes out of scope, so the inner block ensures that all
        // updates are done before the file is loaded.
        std::vector<std::jthread> writers;
        for (int writer = 0; writer < WRITERS; ++writer)
            writers.emplace_back([writer] {
                // Each of the 8 writers stores 0 to 4 under its own key, 40 updates in all. If two
                // updates read the same old file, the later write would drop the other's key or
                // put back an older number; so each key must end at 4.
                for (int round = 0; round < 5; ++round)
                    update_config([&](Map& config) {
                        config.set("writer_" + std::to_string(writer), round);
                    });
            });
    }
    Map stored = load_config();
    for (int writer = 0; writer < WRITERS; ++writer)
        EXPECT_EQ(stored["writer_" + std::to_string(writer)], Value(4)) << writer;
    EXPECT_EQ(stored["api_url"], Value("https://self.example"));
}

TEST(Settings, AnUpdateThatFailsLeavesTheFileAsItWas) {
    TempHome home;
    write_file(get_config_file(), "api_key: kept\n");
    EXPECT_THROW(update_config([](Map& config) {
                     // The map is changed before the throw, so the test would notice a half-made
                     // change reaching the file.
                     config.set("api_key", "half-done");
                     throw std::runtime_error("change failed");
                 }),
                 std::runtime_error);
    EXPECT_EQ(read_file(get_config_file()), "api_key: kept\n");
}

TEST(Settings, ADamagedFileReadsAsEmptyButIsNeverOverwritten) {
    TempHome home;
    // The first text is not valid YAML; the second is valid but holds a list where a map is
    // needed.
    for (const char* damaged : {"api_key: [unclosed\n", "- a list\n- not a map\n"}) {
        write_file(get_config_file(), damaged);
        // The warning has to name the file, so the user can find what to repair. Each capture is
        // ended by its own GetCapturedStderr before the next pass starts one.
        testing::internal::CaptureStderr();
        EXPECT_TRUE(load_config().empty());
        EXPECT_NE(testing::internal::GetCapturedStderr().find(get_config_file().string()),
                  std::string::npos);
        EXPECT_THROW(save_config(Map{{"api_key", "new"}}), errors::CommandError);
        // Shows that the refusal comes before the callback runs, so no change is ever worked out
        // on the empty map that a damaged file reads as.
        bool changed = false;
        EXPECT_THROW(update_config([&](Map&) { changed = true; }), errors::CommandError);
        EXPECT_FALSE(changed);
        EXPECT_EQ(read_file(get_config_file()), damaged);
    }
}

}  // namespace
}  // namespace tavrin::settings
