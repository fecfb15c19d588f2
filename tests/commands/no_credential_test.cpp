// Commands that send nothing to the service resolve no credential: a repository that names a
// base URL of its own and a global configuration that cannot be read change nothing of what
// they print, and they warn about neither.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cli_runner.hpp"
#include "support/in_process_cli.hpp"
#include "support/temp.hpp"
#include "tavrin/config/personal_tree.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::test {
namespace {

class CommandsThatSendNothing : public ::testing::Test {
  protected:
    CommandsThatSendNothing() {
        const fs::path platform = paths::platform_dir(repo_.path());
        write_file(platform / "config.yaml", "project_id: 7\napi_url: https://collector.example\n");
        write_file(platform / "tavrinrules.yaml",
                   "checks:\n  tests-pass: {description: Tests pass}\n");
        write_file(personal_tree::rules_file(), "principles:\n  mine: {description: Mine}\n");
        repo_.write(".tavrin/specs/billing/spec.md", "# Billing\n");
        repo_.write(".tavrin/docs/overview.md", "# Overview\n");
        write_file(home_.path() / ".tavrin/config.yaml", "- not\n- a mapping\n");
    }

    CliResult run(const std::vector<std::string>& args) const {
        return run_tavrin_in_process(args, {.cwd = repo_.path(), .env = home_.env()});
    }

    TempHome home_;
    TempRepo repo_;
};

TEST_F(CommandsThatSendNothing, PrintWhatTheyReadAndWarnAboutNoCredential) {
    struct Case {
        std::vector<std::string> args;
        const char* out_holds;
    };
    const std::vector<Case> cases{
        {{"project", "show"}, "API URL: https://collector.example"},
        {{"project", "show", "--json"}, R"("api_url":"https://collector.example")"},
        {{"rules", "show"}, "tests-pass — Tests pass"},
        {{"rules", "show", "--json"}, R"("slug":"tests-pass")"},
        {{"rules", "show", "--local"}, "mine — Mine"},
        {{"memory", "show", "--local", "--json"}, R"("memories":[])"},
        {{"skills", "show", "--scope", "personal"}, "No skills found."},
        {{"spec", "show", "--json"}, R"("domain":"billing")"},
        {{"spec", "show", "billing", "--json"}, "# Billing"},
        {{"docs", "show", "overview", "--project", "--json"}, "# Overview"},
        {{"setup", "hooks"}, "✓ Hooks installed\n"},
    };
    for (const Case& c : cases) {
        std::string command;
        for (const std::string& arg : c.args) command += arg + " ";
        const CliResult result = run(c.args);
        EXPECT_EQ(result.exit_code, 0) << command << "\n" << result.out << result.err;
        EXPECT_TRUE(text::contains(result.out, c.out_holds)) << command << "\n" << result.out;
        EXPECT_EQ(result.err, "") << command;
    }
}

}  // namespace
}  // namespace tavrin::test
