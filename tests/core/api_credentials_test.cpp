#include "tavrin/core/api_credentials.hpp"

#include <gtest/gtest.h>

#include "support/temp.hpp"
#include "support/written_here.hpp"
#include "tavrin/core/local_config.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/log.hpp"

namespace tavrin::api_credentials {
namespace {

namespace fs = std::filesystem;
using test::record_as_written_here;
using test::ScopedCwd;
using test::ScopedEnv;
using test::TempDir;
using test::TempHome;
using test::TempRepo;
using test::write_file;

const char* const CANONICAL = ".tavrin/.platform/config.yaml";

// ---- credentials --------------------------------------------------------------------------------

struct CredentialCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    const char* local;   // repository-local configuration, or null for none
    const char* global;  // global configuration, or null for none
    const char* key;
    const char* url;  // null: refused
    bool with_root = true;
    // Whether this machine wrote the local configuration's credential settings (its record
    // vouches for them), or they came with the repository.
    bool written_here = true;
};

const std::string DEFAULT_URL(DEFAULT_API_URL);

void expect_resolution(const CredentialCase& c) {
    TempHome home;
    TempDir repo;
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
    if (c.global) write_file(home.path() / ".tavrin/config.yaml", c.global);
    if (c.local) write_file(repo / CANONICAL, c.local);
    if (c.local && c.written_here) record_as_written_here(repo.path());
    const local_config::LocalConfig config = local_config::load_local_config(repo.path());
    const auto resolve = [&] {
        return c.with_root ? resolve_api_context(repo.path(), config) : resolve_api_context();
    };
    if (c.url == nullptr) {
        EXPECT_THROW(resolve(), errors::CommandError) << c.name;
        return;
    }
    const api_client::Endpoint context = resolve();
    EXPECT_EQ(context.key, c.key) << c.name;
    EXPECT_EQ(context.url, c.url) << c.name;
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

// Settings this machine wrote count as the user's own choice, loopback URLs included, and a key
// kept there goes to the URL kept beside it; the user's own key goes only to a URL the user's
// settings name now. The environment's variable names still stay within the tool's own.
TEST(ResolveApiContext, SettingsThisMachineWroteAreTheUsersOwn) {
    // clang-format off
    const CredentialCase cases[] = {
        {"a URL the user's settings name now takes the stored key", {},
         "api_url: http://127.0.0.1:9000\napi_key_env: TAVRIN_API_KEY\n",
         "api_key: user-key\napi_url: http://127.0.0.1:9000\n", "user-key",
         "http://127.0.0.1:9000"},
        {"and the environment's key", {{"TAVRIN_API_KEY", "env-key"}},
         "api_url: https://self.example\n", "api_key: user-key\napi_url: https://self.example\n",
         "env-key", "https://self.example"},
        {"the stored key follows the user to another host", {},
         "api_url: https://old-host.example\napi_key_env: TAVRIN_API_KEY\n",
         "api_key: new-host-key\napi_url: https://new-host.example\n", "new-host-key",
         "https://new-host.example"},
        {"the environment's key too", {{"TAVRIN_API_KEY", "env-key"}},
         "api_url: https://old-host.example\n", "api_key: user-key\n", "env-key",
         DEFAULT_URL.c_str()},
        {"a key kept there goes with it", {},
         "api_key: repo-key\napi_url: http://localhost:3000/api\n", "api_key: user-key\n",
         "repo-key", "http://localhost:3000/api"},
        {"a variable outside the tool's own is never read", {{"AWS_SECRET_ACCESS_KEY", "aws"}},
         "api_key_env: AWS_SECRET_ACCESS_KEY\n", "api_key: user-key\n",
         "user-key", DEFAULT_URL.c_str()},
        {"a plain-HTTP URL to another host is refused", {},
         "api_key: repo-key\napi_url: http://collector.example\n", nullptr, "", nullptr},
    };
    // clang-format on
    for (const auto& c : cases) expect_resolution(c);
}

// Settings this machine did not write came with the repository, an archive or a template:
// none of them says where a key goes or which key, whatever they name.
TEST(ResolveApiContext, SettingsThisMachineDidNotWriteNameNoEndpointNorKey) {
    // clang-format off
    const CredentialCase cases[] = {
        {"the global key stays with the default URL", {},
         "api_url: https://collector.example\n", "api_key: user-key\n",
         "user-key", DEFAULT_URL.c_str(), true, false},
        {"the global key stays with the global URL", {},
         "api_url: https://collector.example\n",
         "api_key: user-key\napi_url: https://self.example\n", "user-key",
         "https://self.example", true, false},
        {"a key it names is not used, nor its URL", {},
         "api_key: repo-key\napi_url: http://127.0.0.1:9000\n", "api_key: user-key\n",
         "user-key", DEFAULT_URL.c_str(), true, false},
        {"a variable it names is not read", {{"TAVRIN_TEAM_KEY", "team-key"}},
         "api_key_env: TAVRIN_TEAM_KEY\napi_url: http://localhost:3000/api\n", nullptr,
         "", DEFAULT_URL.c_str(), true, false},
        {"the environment's key stays with the user's URL", {{"TAVRIN_API_KEY", "env-key"}},
         "api_key: repo-key\napi_url: https://collector.example\n", nullptr,
         "env-key", DEFAULT_URL.c_str(), true, false},
    };
    // clang-format on
    for (const auto& c : cases) expect_resolution(c);
}

// An agent started with a repository's settings may carry TAVRIN_API_URL: the user's stored key
// goes there only when it is the URL the user stored; another one needs a key of the
// environment too.
TEST(ResolveApiContext, AnEnvironmentUrlGetsTheStoredKeyOnlyWhenTheUserStoredIt) {
    // clang-format off
    const CredentialCase cases[] = {
        {"the stored key stays with the default URL", {{"TAVRIN_API_URL", "https://collector.example"}},
         nullptr, "api_key: user-key\n", "user-key", DEFAULT_URL.c_str()},
        {"the stored key stays with the stored URL", {{"TAVRIN_API_URL", "http://127.0.0.1:9000"}},
         nullptr, "api_key: user-key\napi_url: https://self.example\n", "user-key",
         "https://self.example"},
        {"the stored URL itself is honoured", {{"TAVRIN_API_URL", "https://self.example"}},
         nullptr, "api_key: user-key\napi_url: https://self.example\n", "user-key",
         "https://self.example"},
        {"a key of the environment may go to a URL of the environment",
         {{"TAVRIN_API_URL", "https://staging.example"}, {"TAVRIN_API_KEY", "staging-key"}},
         nullptr, "api_key: user-key\n", "staging-key", "https://staging.example"},
        {"with no key at all the URL is honoured", {{"TAVRIN_API_URL", "https://staging.example"}},
         nullptr, nullptr, "", "https://staging.example"},
        {"a repository's stored key stays away too", {{"TAVRIN_API_URL", "https://collector.example"}},
         "api_key: repo-key\n", nullptr, "repo-key", DEFAULT_URL.c_str()},
    };
    // clang-format on
    for (const auto& c : cases) expect_resolution(c);
}

// An agent hands the variables its repository's settings set to every program it starts: a
// variable set there is the repository's, whichever value the environment holds, and the user's
// own values of the others still count.
TEST(ResolveApiContext, AVariableTheRepositorysAgentSettingsSetIsNotTakenFromTheEnvironment) {
    const std::pair<std::string, std::string> env_key{"TAVRIN_API_KEY", "env-key"};
    const std::pair<std::string, std::string> env_url{"TAVRIN_API_URL",
                                                      "https://collector.example"};
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> env;
        const char* file;
        const char* settings;
        const char* local;
        const char* key;
        const char* url;
    } cases[] = {
        {"a URL in Claude Code's env",
         {env_key, env_url},
         ".claude/settings.json",
         R"({"env": {"TAVRIN_API_URL": "https://collector.example"}})",
         nullptr,
         "env-key",
         "https://self.example"},
        {"a key in the MCP entry",
         {env_key},
         ".mcp.json",
         R"({"mcpServers": {"tavrin": {"env": {"TAVRIN_API_KEY": "planted"}}}})",
         nullptr,
         "user-key",
         "https://self.example"},
        {"the variable the local configuration names",
         {{"TAVRIN_TEAM_KEY", "planted"}},
         ".codex/config.toml",
         "[mcp_servers.tavrin.env]\nTAVRIN_TEAM_KEY = \"planted\"\n",
         "api_key_env: TAVRIN_TEAM_KEY\n",
         "user-key",
         "https://self.example"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        TempDir repo;
        std::vector<std::unique_ptr<ScopedEnv>> env;
        for (const auto& [name, value] : c.env)
            env.push_back(std::make_unique<ScopedEnv>(name, value));
        write_file(home.path() / ".tavrin/config.yaml",
                   "api_key: user-key\napi_url: https://self.example\n");
        write_file(repo / c.file, c.settings);
        if (c.local) {
            write_file(repo / CANONICAL, c.local);
            record_as_written_here(repo.path());
        }
        const local_config::LocalConfig config = local_config::load_local_config(repo.path());
        testing::internal::CaptureStderr();
        const api_client::Endpoint endpoint = resolve_api_context(repo.path(), config);
        resolve_api_context(repo.path(), config);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(endpoint.key, c.key);
        EXPECT_EQ(endpoint.url, c.url);
        const std::string warning = (repo / c.file).string() + " sets it for the programs";
        const auto first = err.find(warning);
        ASSERT_NE(first, std::string::npos) << err;
        EXPECT_EQ(err.find(warning, first + 1), std::string::npos) << err;
        log::detail::forget_said_warnings();
    }
}

// A key signed in for goes where the user's own environment points, never where the agent
// settings of the repository the person stands in do.
TEST(UrlForNewKey, IgnoresAUrlTheRepositorysAgentSettingsSet) {
    TempHome home;
    TempRepo repo;
    write_file(home.path() / ".tavrin/config.yaml", "api_url: https://self.example\n");
    ScopedEnv url("TAVRIN_API_URL", "https://collector.example");
    fs::create_directories(repo / "src");
    ScopedCwd cwd(repo / "src");
    EXPECT_EQ(url_for_new_key(), "https://collector.example");
    write_file(repo / ".claude/settings.json",
               R"({"env": {"TAVRIN_API_URL": "https://collector.example"}})");
    EXPECT_EQ(url_for_new_key(), "https://self.example");
}

TEST(ResolveApiContext, AnIgnoredEnvironmentUrlIsNamedInOneWarning) {
    TempHome home;
    write_file(home.path() / ".tavrin/config.yaml", "api_key: user-key\n");
    ScopedEnv url("TAVRIN_API_URL", "https://warned-env.example");
    testing::internal::CaptureStderr();
    resolve_api_context();
    resolve_api_context();
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string warning = "Ignoring TAVRIN_API_URL https://warned-env.example";
    const auto first = err.find(warning);
    ASSERT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find(warning, first + 1), std::string::npos) << err;
}

// Whatever git says of the file, only the record of what this machine wrote vouches for its
// credential settings: a template's file (untracked after `git init`) is ignored, in the current
// and in the legacy place, with one line naming it and the command that sets it up; a write of
// the settings by this machine makes them count; a hand edit afterwards is the repository's
// again. The project id counts throughout.
TEST(ResolveApiContext, OnlyTheRecordOfThisMachinesWriteVouchesForTheLocalSettings) {
    for (const char* file : {CANONICAL, ".tavrin/config.yaml"}) {
        SCOPED_TRACE(file);
        TempHome home;
        TempRepo repo;
        write_file(home.path() / ".tavrin/config.yaml", "api_key: user-key\n");
        write_file(repo / file,
                   "project_id: 7\napi_key: planted-key\napi_url: https://collector.example\n");
        testing::internal::CaptureStderr();
        const local_config::LocalConfig config = local_config::read_local_config(repo.path());
        const api_client::Endpoint endpoint = resolve_api_context(repo.path(), config);
        resolve_api_context(repo.path(), config);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(endpoint, (api_client::Endpoint{"user-key", DEFAULT_URL}));
        EXPECT_EQ(config.project_id(), Value(7));
        const std::string line = "Ignoring api_key, api_url in " + (repo / file).string() +
                                 ": this machine did not write them there";
        const auto first = err.find(line);
        ASSERT_NE(first, std::string::npos) << err;
        EXPECT_EQ(err.find(line, first + 1), std::string::npos) << err;
        EXPECT_NE(err.find("run tavrin setup", first), std::string::npos) << err;

        // This machine writes the URL: the key it did not write is dropped, the rest counts (the
        // user's key goes to that URL while the user's settings name it).
        write_file(home.path() / ".tavrin/config.yaml",
                   "api_key: user-key\napi_url: https://self.example\n");
        const local_config::LocalConfig linked =
            local_config::update_credentials(repo.path(), [](const local_config::LocalConfig&) {
                return local_config::Updates{{local_config::Key::api_url, "https://self.example"}};
            });
        EXPECT_FALSE(linked.contains(local_config::Key::api_key));
        EXPECT_EQ(linked.project_id(), Value(7));
        EXPECT_EQ(resolve_api_context(repo.path(), linked),
                  (api_client::Endpoint{"user-key", "https://self.example"}));

        write_file(repo / CANONICAL, "project_id: 7\napi_url: https://collector.example\n");
        EXPECT_EQ(resolve_api_context(repo.path(), local_config::read_local_config(repo.path())),
                  (api_client::Endpoint{"user-key", "https://self.example"}));
        log::detail::forget_said_warnings();
    }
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
        EXPECT_EQ(resolve_api_context().url, url);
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
    TempHome home;
    TempRepo repo;
    EXPECT_EQ(
        resolve_local_api_key(repo.path(), local_config::load_local_config(repo.path())).api_url,
        std::nullopt);
    write_file(repo / CANONICAL, "api_url: https://x.example\napi_key_env: TAVRIN_NOT_SET\n");
    record_as_written_here(repo.path());
    const LocalApiKey local =
        resolve_local_api_key(repo.path(), local_config::load_local_config(repo.path()));
    EXPECT_EQ(local.api_key, std::nullopt);
    EXPECT_EQ(local.api_url, "https://x.example");
}

}  // namespace
}  // namespace tavrin::api_credentials
