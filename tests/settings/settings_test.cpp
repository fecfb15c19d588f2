#include "tavrin/settings/settings.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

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
    EXPECT_FALSE(fs::exists(home.path() / ".tavrin"));
}

TEST(Settings, SaveReplacesTheGivenKeysAndKeepsEveryOther) {
    TempHome home;
    write_file(get_config_file(),
               "api_key: old\napi_url: https://self.example\nprojects:\n  /src/a: '7'\nextra: 1\n");
    save_config(Map{{"workspaces", List{"/src/b"}}, {"api_key", "new"}});

    Map stored = load_config();
    EXPECT_EQ(stored["api_key"], Value("new"));
    EXPECT_EQ(stored["api_url"], Value("https://self.example"));
    EXPECT_EQ(stored["projects"], Value(Map{{"/src/a", "7"}}));
    EXPECT_EQ(stored["workspaces"], Value(List{"/src/b"}));
    EXPECT_EQ(stored["extra"], Value(1));
}

TEST(Settings, TheSavedFileIsReadableByItsOwnerOnly) {
    TempHome home;
    write_file(get_config_file(), "api_url: https://self.example\n");
    fs::permissions(get_config_file(), fs::perms(0644));
    save_config(Map{{"api_key", "secret"}});
    EXPECT_EQ(fs::status(get_config_file()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST(Settings, ADamagedFileReadsAsEmptyButIsNeverOverwritten) {
    TempHome home;
    for (const char* damaged : {"api_key: [unclosed\n", "- a list\n- not a map\n"}) {
        write_file(get_config_file(), damaged);
        testing::internal::CaptureStderr();
        EXPECT_TRUE(load_config().empty());
        EXPECT_NE(testing::internal::GetCapturedStderr().find(get_config_file().string()),
                  std::string::npos);
        EXPECT_THROW(save_config(Map{{"api_key", "new"}}), errors::CommandError);
        EXPECT_EQ(read_file(get_config_file()), damaged);
    }
}

}  // namespace
}  // namespace tavrin::settings
