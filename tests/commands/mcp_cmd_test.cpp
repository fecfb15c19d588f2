// The `mcp` group as an agent host and a person run it: the built binary in real repositories.

#include "tavrin/commands/mcp_cmd.hpp"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/cli_runner.hpp"
#include "support/in_process_cli.hpp"
#include "support/piped_process.hpp"
#include "support/temp.hpp"
#include "tavrin/host/cli.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so the home and the repository are never
// shared between tests. Tests that must check the binary's own path or talk to a live server start
// a process instead of using run().
class McpGroup : public ::testing::Test {
  protected:
    // Runs the command line inside the test process with the temporary home's environment. Tests
    // that need further variables copy that environment and call the runner themselves.
    CliResult run(const std::vector<std::string>& args, const fs::path& cwd,
                  std::optional<std::string> input = std::nullopt) const {
        return run_tavrin_in_process(args,
                                     {.cwd = cwd, .input = std::move(input), .env = home_.env()});
    }

    TempHome home_;
    TempRepo repo_;
};

// The first run starts two directories down, yet the file must land at the repository root and not
// in the working directory. The second run starts at the root, finds the entry and has to leave
// the file byte for byte the same.
TEST_F(McpGroup, InstallWritesOnceThenLeavesTheFileAsItIs) {
    fs::create_directories(repo_ / "src/deep");
    CliResult first = run({"mcp", "install"}, repo_ / "src/deep");
    EXPECT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(first.out, "✓ tavrin MCP server installed in .mcp.json\n");
    const std::string written = read_file(repo_ / ".mcp.json");
    EXPECT_TRUE(json::parse(written)["mcpServers"]["tavrin"].is_map());
    EXPECT_FALSE(fs::exists(repo_ / "src/deep/.mcp.json"));

    CliResult second = run({"mcp", "install"}, repo_.path());
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_EQ(second.out, "⚠ tavrin MCP server already configured in .mcp.json\n");
    EXPECT_EQ(read_file(repo_ / ".mcp.json"), written);
}

// An entry that starts tavrin through uvx counts as the tool's own and is rewritten to name the
// binary directly, while the neighbouring "other" entry survives. The second install then
// recognises the new entry.
TEST_F(McpGroup, OffThePathTheEntryRunsThisBinaryAndALauncherEntryIsReplaced) {
    const std::string launcher =
        R"({"mcpServers": {"tavrin": {"command": "uvx", "args": ["--with", "tavrin[mcp]", )"
        R"("tavrin", "mcp", "serve"]}, "other": {"command": "x"}}})";
    repo_.write(".mcp.json", launcher);
    repo_.write(".codex/config.toml",
                "model = \"o3\"\n\n[mcp_servers.tavrin]\ncommand = \"uvx\"\n"
                "args = [\"--with\", \"tavrin[mcp]\", \"tavrin\", \"mcp\", \"serve\"]\n");
    auto env = home_.env();
    // PATH is narrowed to system directories, so a bare command name could not be relied on and
    // the entry has to hold a full path.
    env.emplace_back("PATH", "/usr/bin:/bin");
    // A real process is started here, since the expected command is the path of the built binary.
    CliResult first = run_tavrin({"mcp", "install"}, {.cwd = repo_.path(), .env = env});
    EXPECT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(first.out, "✓ tavrin MCP server installed in .mcp.json\n");
    const std::string binary = fs::canonical(tavrin_binary()).string();
    // Comparing parsed values keeps the check independent of the file's indentation, but still
    // fails on an extra or missing key inside an entry.
    const Value servers = json::parse(read_file(repo_ / ".mcp.json"))["mcpServers"];
    EXPECT_EQ(servers["tavrin"], Value(Map{{"command", binary}, {"args", List{"mcp", "serve"}}}));
    EXPECT_EQ(servers["other"], Value(Map{{"command", "x"}}));
    CliResult second = run_tavrin({"mcp", "install"}, {.cwd = repo_.path(), .env = env});
    EXPECT_EQ(second.out, "⚠ tavrin MCP server already configured in .mcp.json\n");

    // The same replacement for the Codex file, this time compared as text: the unrelated model
    // line and the blank line stay in place. The path is quoted with the JSON writer, whose
    // double-quoted form also reads as a TOML string.
    CliResult ensure =
        run_tavrin({"setup", "ensure", "--agent", "codex"}, {.cwd = repo_.path(), .env = env});
    EXPECT_EQ(ensure.exit_code, 0) << ensure.err;
    EXPECT_EQ(read_file(repo_ / ".codex/config.toml"),
              "model = \"o3\"\n\n[mcp_servers.tavrin]\ncommand = " + json::dump(Value(binary)) +
                  "\nargs = [\"mcp\", \"serve\"]\n");
}

// A command that is neither the launcher nor this binary belongs to the user, so install reports
// it and keeps it, still with status 0. The brackets in the path check that it is printed
// literally.
TEST_F(McpGroup, InstallNamesAnEntryThatRunsAnotherCommandAndKeepsIt) {
    const std::string custom =
        R"({"mcpServers": {"tavrin": {"command": "./bin/[my]-tavrin", "args": ["serve"]}}})";
    repo_.write(".mcp.json", custom);
    CliResult result = run({"mcp", "install"}, repo_.path());
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out,
              "⚠ tavrin MCP server entry in .mcp.json runs ./bin/[my]-tavrin; left unchanged\n");
    EXPECT_EQ(read_file(repo_ / ".mcp.json"), custom);
}

TEST_F(McpGroup, InstallRefusesWhatItCannotUse) {
    // A file that does not parse: a warning naming it, status 1, the file as it was.
    repo_.write(".mcp.json", "{\"mcpServers\": {},}\n");
    // The trailing comma makes the file invalid JSON. Rewriting it could lose the user's other
    // servers, so the text must come back unchanged.
    CliResult broken = run({"mcp", "install"}, repo_.path());
    EXPECT_EQ(broken.exit_code, 1);
    EXPECT_NE(broken.err.find((repo_ / ".mcp.json").string()), std::string::npos) << broken.err;
    EXPECT_EQ(read_file(repo_ / ".mcp.json"), "{\"mcpServers\": {},}\n");

    // A base URL the tool refuses, and no repository at all: nothing written.
    fs::remove(repo_ / ".mcp.json");
    // The broken file was removed first, so the existence checks at the end can show that neither
    // refused run wrote one. The URL goes into a copy of the environment and does not reach the
    // next run.
    auto env = home_.env();
    env.emplace_back("TAVRIN_API_URL", "http://example.com");
    CliResult refused =
        run_tavrin_in_process({"mcp", "install"}, {.cwd = repo_.path(), .env = env});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, "Error: API URL must use HTTPS: http://example.com\n");
    TempDir outside;
    CliResult nowhere = run({"mcp", "install"}, outside.path());
    EXPECT_EQ(nowhere.exit_code, 1);
    EXPECT_EQ(nowhere.err, "Error: Not in a git repository\n");
    EXPECT_FALSE(fs::exists(repo_ / ".mcp.json"));
    EXPECT_FALSE(fs::exists(outside / ".mcp.json"));
}

// Four messages go in, one per line, but the "initialized" notification has no id and gets no
// reply, so three replies are expected.
TEST_F(McpGroup, ServeSpeaksOnlyTheProtocolOnStandardOutputAndEndsWithItsInput) {
    const std::string input =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
        "\n"
        R"({"jsonrpc":"2.0","id":"two","method":"tools/list"})"
        "\n"
        R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"get_context","arguments":{}}})"
        "\n";
    // A server of its own process: its tool calls run on threads, and their replies come before
    // the input ends (a call still in flight then gets none).
    PipedProcess server({tavrin_binary().string(), "mcp", "serve"}, repo_.path(), home_.env());
    server.write(input);
    // The replies by their id as JSON text, in whatever order they came.
    std::map<std::string, Value> replies;
    // The loop counts distinct ids, so a repeated reply would not fill the place of a missing one.
    // A minute without a line fails the test instead of hanging it.
    while (replies.size() < 3) {
        const std::optional<std::string> line = server.read_line(std::chrono::minutes(1));
        ASSERT_TRUE(line) << replies.size() << " replies";
        const Value reply = json::parse(*line);
        // Dumping the id keeps numbers and strings apart: 1 is stored under 1, and "two" under its
        // quoted form.
        replies[json::dump(reply["id"])] = reply;
    }
    // Closing the input is what tells the server to stop, so it comes only after the last reply
    // has been read.
    server.close_input();
    EXPECT_EQ(server.wait_for_exit(std::chrono::seconds(10)), 0);
    EXPECT_FALSE(server.read_line(std::chrono::seconds(1))) << "nothing but the replies";
    const Value& initialized = replies["1"];
    EXPECT_EQ(initialized["result"]["protocolVersion"], Value("2025-03-26"));
    EXPECT_EQ(initialized["result"]["serverInfo"]["name"], Value("tavrin"));
    EXPECT_FALSE(replies["\"two\""]["result"]["tools"].as_list().empty());
    const Value& called = replies["3"];
    EXPECT_EQ(called["result"]["isError"], Value(false));
    // The tool's answer is JSON carried as text inside the JSON reply, hence the second parse. The
    // root is compared in canonical form because a temporary directory may be reached through a
    // symbolic link.
    const Value context = json::parse(called["result"]["content"].as_list()[0]["text"].as_string());
    EXPECT_EQ(context["repo_root"], Value(fs::canonical(repo_.path()).string()));
}

// An empty server is registered first, which sends the serve command to its refusal: status 1,
// nothing on standard output, and the help on standard error.
TEST(McpServe, WithoutAServerInTheBuildItPrintsHowToGetOne) {
    mcp_cmd::set_server({});
    CLI::App root;
    host::build_command_tree(root);
    std::vector<std::string> words{"tavrin", "mcp", "serve"};
    // The pointers refer to the buffers inside words, so that vector must not change or go away
    // before the run has ended.
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = host::run_parsed(root, static_cast<int>(argv.size()), argv.data());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(status, 1);
    // The first literal is wrapped in std::string so that the additions after it join text. The
    // installer and launcher names are defined outside the test, so the expected message follows
    // them.
    EXPECT_EQ(err, std::string("MCP server requires the 'mcp' package.\n"
                               "Install with: ") +
                       TAVRIN_MCP_INSTALLER + " 'tavrin[mcp]'\nOr use: " + TAVRIN_MCP_LAUNCHER +
                       " --with tavrin[mcp] tavrin mcp serve\n");
}

}  // namespace
}  // namespace tavrin::test
