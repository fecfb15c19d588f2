// The one write sequence behind `rules add`, `skills add` and `memory add`, through the built
// command in a temporary HOME: the three report an error of no expected kind the same way, as
// the root's error line, and leave the personal tree as it was.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cli_runner.hpp"
#include "support/fake_service.hpp"
#include "support/in_process_cli.hpp"
#include "support/temp.hpp"
#include "tavrin/config/personal_tree.hpp"
#include "tavrin/settings/paths.hpp"

namespace tavrin::test {
namespace {

class ScopedWrite : public ::testing::Test {
  protected:
    void SetUp() override { write_file(repo_ / "skill.md", "Steps.\n"); }
    CliResult run(const std::vector<std::string>& args) const {
        Env env = home_.env();
        env.emplace_back("TAVRIN_API_KEY", "sk-test");
        env.emplace_back("TAVRIN_API_URL", service_.url());
        return run_tavrin_in_process(args, {.cwd = repo_.path(), .env = env});
    }
    // One add of each primitive, with `more` options after its own.
    static std::vector<std::vector<std::string>> adds(const std::vector<std::string>& more) {
        std::vector<std::vector<std::string>> commands{
            {"rules", "add", "-n", "No ORM", "-d", "Use raw SQL"},
            {"skills", "add", "skill.md", "-n", "Debug flow"},
            {"memory", "add", "Tokens refresh at the edge", "-n", "Token refresh"}};
        for (auto& command : commands) command.insert(command.end(), more.begin(), more.end());
        return commands;
    }

    const TempHome home_;
    const TempRepo repo_;
    FakeService service_;
};

TEST_F(ScopedWrite, AnUnwritablePersonalTreeIsTheRootsErrorForEveryPrimitive) {
    // A file where the personal tree's folder belongs: no store can be written below it.
    write_file(personal_tree::user_dir(), "not a folder\n");
    for (const auto& command : adds({"--local", "--json"})) {
        const CliResult result = run(command);
        EXPECT_EQ(result.exit_code, 1) << command[0];
        EXPECT_EQ(result.out, "") << command[0];
        EXPECT_TRUE(result.err.starts_with("Error: ")) << result.err;
        EXPECT_NE(result.err.find("Not a directory"), std::string::npos) << result.err;
        EXPECT_EQ(read_file(personal_tree::user_dir()), "not a folder\n");
    }
}

// A linked project id that cannot stand in a request's path is refused before anything is
// sent: `memory add` shows its save's validation as a refusal, the others let it reach the root.
TEST_F(ScopedWrite, AHostedValueErrorIsARefusalOnlyForMemories) {
    write_file(paths::platform_dir(repo_.path()) / "config.yaml", "project_id: a/b\n");
    const std::vector<std::vector<std::string>> commands = adds({});
    const std::vector<std::string> expected_err{"Error: Invalid project id: 'a/b'\n",
                                                "Error: Invalid project id: 'a/b'\n", ""};
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const CliResult result = run(commands[i]);
        EXPECT_EQ(result.exit_code, 1) << commands[i][0];
        EXPECT_EQ(result.err, expected_err[i]) << commands[i][0];
    }
    EXPECT_EQ(run(commands[2]).out, "✘ Invalid project id: 'a/b'\n");
    EXPECT_TRUE(service_.requests().empty());
    EXPECT_FALSE(fs::exists(personal_tree::user_dir()));
}

}  // namespace
}  // namespace tavrin::test
