#include "tavrin/services/commits/project_resolution.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/fake_service.hpp"
#include "support/temp.hpp"
#include "tavrin/core/local_config.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::commits {
namespace {

using test::FakeService;
using test::read_file;
using test::RecordedRequest;
using test::Reply;
using test::TempHome;
using test::TempRepo;
using test::write_file;

constexpr const char* KEY = "key-1";
constexpr const char* RESOLVE = "/api/agent/projects/resolve";

class ProjectResolutionTest : public ::testing::Test {
  protected:
    ProjectResolutionTest() {
        repo_.git({"remote", "add", "origin", "https://bot:token@git.example.com/acme/api.git"});
    }
    const fs::path& root() const { return repo_.path(); }
    ProjectResolution resolve(const Value& team = Value()) const {
        return resolve_project_id(root(), config(), {KEY, service_.url()}, team);
    }
    Map config() const { return local_config::load_local_config(root()); }
    void configure(const std::string& text) const { write_file(paths::config_yaml(root()), text); }

    TempHome home_;
    TempRepo repo_;
    FakeService service_;
};

TEST_F(ProjectResolutionTest, TheAnswerIsSavedWithTheTeamTheQuestionCarried) {
    configure("project_name: demo\napi_url: http://127.0.0.1:1\n");
    const ProjectResolution resolution = resolve();
    EXPECT_TRUE(resolution.ok());
    EXPECT_EQ(resolution.project_id, 12);
    EXPECT_EQ(resolution.title, "Demo");
    EXPECT_FALSE(resolution.created);
    EXPECT_EQ(resolution.reason, std::nullopt);

    const RecordedRequest request = service_.last();
    EXPECT_EQ(request.path, RESOLVE);
    // The remote identifies the repository; its credentials never leave the machine.
    EXPECT_EQ(request.body, R"({"repositoryRemote":"https://git.example.com/acme/api.git"})");
    const Map saved = config();
    EXPECT_EQ(saved.find("project_id")->as_int(), 12);
    EXPECT_FALSE(saved.contains("team_id"));
    EXPECT_EQ(saved.find("project_name")->as_string(), "demo");
    EXPECT_TRUE(saved.contains("installed_at"));
}

TEST_F(ProjectResolutionTest, TheTeamIdComesFromTheCallerElseTheConfiguration) {
    const struct {
        const char* configured;
        Value given;
        std::optional<int> sent;
    } cases[] = {
        {"team_id: 7\n", Value(), 7},
        {"a: 1\n", 12, 12},
        {"team_id: 7\n", 12, 12},
    };
    for (const auto& c : cases) {
        configure(c.configured);
        ASSERT_TRUE(resolve(c.given).ok());
        EXPECT_EQ(service_.last().json()["teamId"].as_int(), *c.sent);
        EXPECT_EQ(config().find("team_id")->as_int(), *c.sent);
        EXPECT_EQ(config().find("project_id")->as_int(), 12);
    }
}

TEST_F(ProjectResolutionTest, TheSavedConfigurationIsReadableByItsOwnerAlone) {
    configure("api_key: secret\n");
    fs::permissions(paths::config_yaml(root()), fs::perms::owner_read | fs::perms::owner_write |
                                                    fs::perms::group_read | fs::perms::others_read);
    ASSERT_TRUE(resolve().ok());
    EXPECT_EQ(fs::status(paths::config_yaml(root())).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(config().find("api_key")->as_string(), "secret");
}

TEST_F(ProjectResolutionTest, FailuresBeforeTheQuestionAskNothing) {
    TempRepo no_origin;
    const struct {
        const char* name;
        fs::path root;
        std::string key;
        std::string url;
        std::string reason;
        std::string_view code;
    } cases[] = {
        {"no key", root(), "", service_.url(), "not signed in", NOT_SIGNED_IN},
        {"no url", root(), KEY, "", "not signed in", NOT_SIGNED_IN},
        {"no origin", no_origin.path(), KEY, service_.url(), "this repo has no origin remote",
         NO_ORIGIN},
    };
    for (const auto& c : cases) {
        const ProjectResolution resolution =
            resolve_project_id(c.root, local_config::load_local_config(c.root), {c.key, c.url});
        EXPECT_FALSE(resolution.ok()) << c.name;
        EXPECT_EQ(resolution.reason, c.reason) << c.name;
        EXPECT_EQ(resolution.code, c.code) << c.name;
    }
    EXPECT_TRUE(service_.requests().empty());
    EXPECT_FALSE(fs::exists(paths::config_yaml(root())));
}

// Each failure says what happened in words a person reads, never an error's type name nor its
// message (which can hold the service's address or answer).
TEST_F(ProjectResolutionTest, EveryFailedAnswerIsAReasonAndACodeWithNothingSaved) {
    const struct {
        const char* name;
        Reply reply;
        std::optional<std::string> reason;  // none: the client's refusal message
        std::string code;
        const char* url = nullptr;  // none: the fake service
    } cases[] = {
        {"ambiguous team",
         Reply::json(Map{{"message", "several teams"}, {"code", "ambiguous_team"}}, 409),
         std::nullopt, "ambiguous_team"},
        {"rate limited", Reply::json(Map{{"message", "slow down"}}, 429), std::nullopt,
         "rate_limited"},
        {"key refused", Reply::json(Map{{"message", "no"}}, 401),
         "API key was rejected (HTTP 401). Run `tavrin auth login` to re-authenticate, or check "
         "your API key in Settings > Agent API.",
         "key_rejected"},
        {"connection refused", Reply::json(Map{}),
         "could not reach tavrin (could not connect to the service)", "unreachable",
         "http://127.0.0.1:1"},
        {"connection dropped", Reply::dropped(),
         "could not reach tavrin (the exchange with the service broke off)", "unreachable"},
        {"not json", Reply::text(200, "<html>"),
         "could not reach tavrin (the service's answer is not JSON)", "unreachable"},
        {"no title", Reply::json(Map{{"projectId", 5}}),
         "could not reach tavrin (an unexpected error)", "unreachable"},
        {"null id", Reply::json(Map{{"projectId", Value()}, {"title", "T"}}),
         "the server returned no usable project id", "bad_response"},
        {"text id", Reply::json(Map{{"projectId", "abc"}, {"title", "T"}}),
         "the server returned no usable project id", "bad_response"},
    };
    for (const auto& c : cases) {
        service_.on("POST", RESOLVE, c.reply);
        const ProjectResolution resolution =
            c.url ? resolve_project_id(root(), config(), {KEY, c.url}) : resolve();
        EXPECT_FALSE(resolution.ok()) << c.name;
        EXPECT_EQ(resolution.code, c.code) << c.name;
        ASSERT_TRUE(resolution.reason) << c.name;
        if (c.reason)
            EXPECT_EQ(*resolution.reason, *c.reason) << c.name;
        else
            EXPECT_FALSE(resolution.reason->empty()) << c.name;
        EXPECT_EQ(resolution.title, std::nullopt) << c.name;
        EXPECT_FALSE(resolution.created) << c.name;
    }
    EXPECT_FALSE(fs::exists(paths::config_yaml(root())));
}

TEST_F(ProjectResolutionTest, TheProjectIdIsTakenInAnyWholeNumberForm) {
    const struct {
        Value answered;
        std::int64_t resolved;
    } cases[] = {{" 42 ", 42}, {"-3", -3}, {42.9, 42}, {0, 0}};
    for (const auto& c : cases) {
        service_.on(
            "POST", RESOLVE,
            Reply::json(Map{{"projectId", c.answered}, {"title", Value()}, {"created", 1}}));
        const ProjectResolution resolution = resolve();
        EXPECT_TRUE(resolution.ok());  // a project id of 0 is still a project id
        EXPECT_EQ(resolution.project_id, c.resolved);
        EXPECT_EQ(resolution.title, std::nullopt);
        EXPECT_TRUE(resolution.created);
        EXPECT_EQ(config().find("project_id")->as_int(), c.resolved);
    }
}

TEST_F(ProjectResolutionTest, AnUnwritableConfigurationFailsAndIsAskedAgainNextTime) {
    // A directory where the configuration file belongs: no user can write the file.
    fs::create_directories(paths::config_yaml(root()));
    const ProjectResolution resolution = resolve();
    EXPECT_FALSE(resolution.ok());
    EXPECT_EQ(resolution.code, CONFIG_UNWRITABLE);
    EXPECT_EQ(resolution.reason,
              "could not save the project id locally (a file could not be read or written (Is a "
              "directory))");

    fs::remove(paths::config_yaml(root()));
    resolve();
    EXPECT_EQ(service_.requests().size(), 2u);
    EXPECT_EQ(config().find("project_id")->as_int(), 12);
}

// The id could not be saved in a file that does not parse: the configuration as read says so
// before anything is asked, and one read without that knowledge fails at the save alike.
TEST_F(ProjectResolutionTest, AConfigurationThatDoesNotParseIsNeitherAskedForNorRewritten) {
    const std::string damaged = "team_id: 7\nproject_name: \"api\n";
    configure(damaged);
    const ProjectResolution as_read =
        resolve_project_id(root(), local_config::read_local_config(root()), {KEY, service_.url()});
    EXPECT_TRUE(service_.requests().empty()) << "no project is created that cannot be linked";
    const ProjectResolution as_map = resolve();
    for (const ProjectResolution& resolution : {as_read, as_map}) {
        EXPECT_FALSE(resolution.ok());
        EXPECT_EQ(resolution.code, CONFIG_UNREADABLE);
        EXPECT_EQ(resolution.reason, "the local configuration does not parse");
    }
    EXPECT_EQ(read_file(paths::config_yaml(root())), damaged);
}

TEST(ProjectRemedy, NamesTheWayOutOfEachFailure) {
    const std::string next_sync =
        "They will upload on the next `tavrin sync` that can reach a project.";
    const struct {
        std::optional<std::string_view> code;
        std::string starts;
    } cases[] = {
        {"ambiguous_team", "You belong to several teams."},
        {"key_rejected", "Run `tavrin auth login`."},
        {NOT_SIGNED_IN, "Run `tavrin auth login` and they upload"},
        {NO_ORIGIN, "tavrin identifies a repo by its origin remote, and this one has none."},
        {CONFIG_UNWRITABLE, "The project resolved but the id could not be saved."},
        {CONFIG_UNREADABLE,
         "The project id cannot be saved: .tavrin/.platform/config.yaml does "
         "not parse"},
        {"unreachable", next_sync},
        {"rate_limited", next_sync},
        {"", next_sync},
        {std::nullopt, next_sync},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(remedy(c.code).starts_with(c.starts)) << c.code.value_or("none");
}

}  // namespace
}  // namespace tavrin::commits
