// The values of a repository's configuration come with the clone. Whichever command quotes one
// (a URL it ignores or refuses, a variable name, the linked project's id), it reaches the
// terminal stripped of control characters: an escape sequence there can neither clear the
// screen nor set the terminal's title.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/fake_service.hpp"
#include "support/in_process_cli.hpp"
#include "support/temp.hpp"
#include "support/written_here.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/codepoint.hpp"

namespace tavrin::test {
namespace {

// The first character a terminal would act on (C0 but newline and tab, DEL, C1), as its code.
std::optional<char32_t> control_character(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t cp = codepoint::next(text, pos);
        if ((cp < 0x20 && cp != '\n' && cp != '\t') || (cp >= 0x7F && cp < 0xA0)) return cp;
    }
    return std::nullopt;
}

// A repository that names a host and a variable of its own, and a project id that is text: the
// user's key stays with the user's host, the file is named, and the other values are shown.
constexpr const char* CARRIED =
    "api_url: \"https://x.example/\\e]0;PWN\\a\\e[2J\"\n"
    "api_key_env: \"EVIL\\e]0;T\\a\"\n"
    "project_id: \"12\\e[2J\"\n"
    "project_name: \"Acme\\e]0;T\\a\"\n"
    "team_id: \"7\\e[5m\"\n"
    "agents: [\"claude-code\\e[2J\", codex]\n";
// The same variable in a configuration this machine set up is named as it stands: only the
// tool's own variables are read.
constexpr const char* OWN_VARIABLE =
    "api_key_env: \"EVIL\\e]0;T\\a\"\n"
    "project_id: \"12\\e[2J\"\n";
// A configuration this machine set up with a key for a plain-HTTP host: the URL is refused by
// name.
constexpr const char* REFUSED =
    "api_key: k\napi_url: \"http://x.example/\\e]0;PWN\\a\"\n"
    "project_id: 12\n";

constexpr const char* NOT_WRITTEN_HERE = "Ignoring api_key_env, api_url in ";
constexpr const char* IGNORED_VARIABLE = "Ignoring api_key_env EVIL]0;T in";

TEST(ConfigValuesShown, NoControlCharacterOfTheConfigurationReachesEitherStream) {
    TempHome home;
    TempRepo repo;
    FakeService service;
    repo.git({"remote", "add", "origin", "https://git.example.com/acme/api.git"});
    write_file(home.path() / ".tavrin/config.yaml",
               "api_key: user-key\napi_url: " + service.url() + "\n");
    const struct {
        const char* config;
        bool written_here;
        std::vector<std::string> args;
        std::vector<std::string> shown;  // the values' messages, stripped
    } cases[] = {
        {CARRIED, false, {"sync"}, {NOT_WRITTEN_HERE}},
        {CARRIED, false, {"memory", "show"}, {NOT_WRITTEN_HERE}},
        {CARRIED, false, {"context", "status"}, {NOT_WRITTEN_HERE}},
        {CARRIED, false, {"sync", "--session-start"}, {NOT_WRITTEN_HERE, "\n  project: 12[2J\n"}},
        {OWN_VARIABLE, true, {"sync"}, {IGNORED_VARIABLE}},
        {OWN_VARIABLE, true, {"context", "status"}, {IGNORED_VARIABLE}},
        {REFUSED, true, {"sync"}, {"Error: API URL must use HTTPS: http://x.example/]0;PWN\n"}},
        {REFUSED, true, {"memory", "show"}, {}},
        {REFUSED, true, {"context", "status"}, {}},
        {REFUSED, true, {"sync", "--session-start"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back() + " with " + c.config);
        write_file(paths::config_yaml(repo.path()), c.config);
        if (c.written_here) record_as_written_here(repo.path());
        const CliResult result =
            run_tavrin_in_process(c.args, {.cwd = repo.path(), .env = home.env()});
        const std::string streams = result.out + result.err;
        EXPECT_EQ(control_character(result.out), std::nullopt) << result.out;
        EXPECT_EQ(control_character(result.err), std::nullopt) << result.err;
        for (const std::string& shown : c.shown)
            EXPECT_NE(streams.find(shown), std::string::npos) << shown << " in\n" << streams;
    }
}

}  // namespace
}  // namespace tavrin::test
