/*
 * Runs the command-line root and checks its help texts, usage errors and exit statuses. One test
 * starts the built binary; the others stay in this process, either through the full in-process run
 * or by giving a `CLI::App` built here to `host::run_parsed`. That second path lets a test compare
 * against the whole command tree, or add a probe command that throws a chosen error. Standard
 * error is captured around each direct call to `run_parsed`, and the capture must be closed before
 * the text is compared.
 */
#include "tavrin/host/cli.hpp"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/cli_runner.hpp"
#include "support/console_capture.hpp"
#include "support/in_process_cli.hpp"
#include "support/temp.hpp"
#include "tavrin/utils/errors.hpp"

namespace tavrin::test {
namespace {

// The built binary itself: every other check of the root's texts runs it in this process.
TEST(CommandLineRoot, VersionPrintsTheBareVersionString) {
    TempHome home;
    auto result = run_tavrin({"--version"}, {.env = home.env()});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, std::string(TAVRIN_VERSION) + "\n");
}

TEST(CommandLineRoot, HelpListsTheTool) {
    TempHome home;
    auto result = run_tavrin_in_process({"--help"}, {.env = home.env()});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_NE(result.out.find("tavrin"), std::string::npos);
}

// The names of the "Subcommands:" block of a help text, in the order shown.
std::vector<std::string> listed_commands(const std::string& help) {
    std::vector<std::string> names;
    const auto start = help.find("\nSubcommands:\n");
    if (start == std::string::npos) return names;
    // 14 is the length of the heading with both its newlines (1 + 12 + 1), so reading starts at
    // the first command line.
    std::istringstream lines(help.substr(start + 14));
    // The block ends at the first line without two leading spaces, such as an empty line or the
    // next heading.
    for (std::string line; std::getline(lines, line) && line.rfind("  ", 0) == 0;) {
        // In `  sync  Text` the first space from position 2 on is at 6, so 4 characters are taken.
        // A name with nothing after it is taken whole, since `substr` clamps the huge count that
        // `npos` gives. A line indented deeper would yield an empty name, so each command has to
        // keep to one line.
        names.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
    return names;
}

TEST(CommandLineRoot, HelpListsEachGroupsCommandsByName) {
    TempHome home;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"setup", "--help"}}) {
        auto result = run_tavrin_in_process(args, {.env = home.env()});
        ASSERT_EQ(result.exit_code, 0);
        const auto names = listed_commands(result.out);
        // An empty or one-name list is sorted by definition; this keeps a changed heading from
        // passing the order check unnoticed.
        ASSERT_GT(names.size(), 3U) << result.out;
        EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << result.out;
    }
}

// An unknown command word ends the run where it stands: no later word is matched, no help is
// printed for it.
TEST(CommandLineRoot, AnUnknownCommandWordIsNamedWhereverItStands) {
    TempHome home;
    const std::string at_root =
        "Usage: tavrin [OPTIONS] COMMAND [ARGS]...\nTry 'tavrin --help' for help.\n\n";
    const std::string in_project =
        "Usage: tavrin project [OPTIONS] COMMAND [ARGS]...\nTry "
        "'tavrin project --help' for help.\n\n";
    // `--help` after the bad word does not turn the error into help, and `-v` before it is taken
    // as an option, not as the command word. Inside a group, the usage lines name the group.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"nosuch"}, at_root + "Error: No such command 'nosuch'.\n"},
        {{"nosuch", "--help"}, at_root + "Error: No such command 'nosuch'.\n"},
        {{"foo", "context"}, at_root + "Error: No such command 'foo'.\n"},
        {{"-v", "foo", "context"}, at_root + "Error: No such command 'foo'.\n"},
        {{"project", "nosuch", "list"}, in_project + "Error: No such command 'nosuch'.\n"},
    };
    for (const auto& [args, err] : cases) {
        const auto result = run_tavrin_in_process(args, {.env = home.env()});
        EXPECT_EQ(result.exit_code, 2) << args.front();
        EXPECT_EQ(result.out, "") << args.front();
        EXPECT_EQ(result.err, err) << args.front();
    }
}

TEST(CommandLineRoot, HelpOfACommandAndOfABareGroupName) {
    TempHome home;
    // A command's help carries only its own closing text, not its group's.
    const auto setup = run_tavrin_in_process({"setup", "--help"}, {.env = home.env()});
    const auto mcp = run_tavrin_in_process({"setup", "mcp", "--help"}, {.env = home.env()});
    ASSERT_EQ(mcp.exit_code, 0);
    const std::string group_text = "Re-run ``tavrin setup`` in each repo";
    // The text must be in the group's help first, or its absence from the command's help would
    // prove nothing.
    ASSERT_NE(setup.out.find(group_text), std::string::npos) << setup.out;
    EXPECT_EQ(mcp.out.find(group_text), std::string::npos) << mcp.out;
    // A group named alone shows its help under its full name.
    for (const char* group : {"project", "mcp"}) {
        const auto result = run_tavrin_in_process({group}, {.env = home.env()});
        EXPECT_EQ(result.exit_code, 0) << group;
        EXPECT_NE(result.out.find(std::string("Usage: tavrin ") + group + " [OPTIONS]"),
                  std::string::npos)
            << result.out;
    }
}

TEST(CommandLineRoot, EachRegistrationAddsExactlyTheCommandItIsFoundBy) {
    CLI::App whole;
    host::build_command_tree(whole);
    // With an empty filter CLI11 lists every subcommand defined; called without arguments it would
    // list only those a parse had matched, and nothing is parsed here.
    const auto commands = whole.get_subcommands({});
    ASSERT_GT(commands.size(), 5U);
    for (const CLI::App* command : commands) {
        // A fresh root for each command, so a count of 1 afterwards shows both that `build_root`
        // adds no command itself and that the registration brought in no other.
        CLI::App root;
        host::build_root(root);
        ASSERT_TRUE(host::register_command(root, command->get_name())) << command->get_name();
        const auto added = root.get_subcommands({});
        ASSERT_EQ(added.size(), 1U) << command->get_name();
        EXPECT_EQ(added.front()->get_name(), command->get_name());
    }
    CLI::App root;
    // An unknown name is reported by the return value and leaves the root without commands.
    EXPECT_FALSE(host::register_command(root, "no-such-command"));
    EXPECT_TRUE(root.get_subcommands({}).empty());
}

// What the whole command tree prints on standard error for `args`, parsed in this process.
std::string whole_tree_error(const std::vector<std::string>& args) {
    CLI::App root;
    host::build_command_tree(root);
    std::vector<std::string> words{"tavrin"};
    words.insert(words.end(), args.begin(), args.end());
    // `argv` points into the strings of `words`, so `words` must be complete before the first
    // pointer is taken: a later insertion could move the strings and leave the pointers dangling.
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    testing::internal::CaptureStderr();
    EXPECT_EQ(host::run_parsed(root, static_cast<int>(argv.size()), argv.data()), 2);
    return testing::internal::GetCapturedStderr();
}

TEST(CommandLineRoot, UsageErrorsReadAsTheWholeTreeWordsThem) {
    TempHome home;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"sync", "--no-such-option"},
          {"sync", "attest"},
          {"ledger", "no-such-subcommand"}}) {
        auto result = run_tavrin_in_process(args, {.env = home.env()});
        EXPECT_EQ(result.exit_code, 2) << args.front();
        // The expected text is not written out here but taken from the whole tree, so a rewording
        // in one place passes only if both paths show it.
        EXPECT_EQ(result.err, whole_tree_error(args)) << args.front();
    }
}

// A root with one command that ends the way `ending` says.
int run_command_that(const std::function<void()>& ending, std::string& err) {
    CLI::App root;
    root.name("tavrin");
    // CLI11 calls the callback while it parses, so whatever `ending` throws passes through the
    // parser before `run_parsed` turns it into a status.
    root.add_subcommand("probe", "")->callback(ending);
    std::vector<std::string> words{"tavrin", "probe"};
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    testing::internal::CaptureStderr();
    const int status = host::run_parsed(root, static_cast<int>(argv.size()), argv.data());
    err = testing::internal::GetCapturedStderr();
    return status;
}

TEST(CommandLineRoot, EveryErrorEndsAsAnExitStatusWithOneLine) {
    struct Case {
        const char* name;
        std::function<void()> ending;
        int status;
        std::string err;
    };
    // A line break inside a message becomes a space, which keeps the error on one line. 130 is the
    // shell's convention for an interrupt, 128 + 2 for SIGINT. An interrupt and an unanswered
    // question print the same text and differ only in status; an exit request prints nothing.
    const Case cases[] = {
        {"a standard error", [] { throw std::out_of_range("index 7\nof 3"); }, 1,
         "Error: index 7 of 3\n"},
        {"something not an error class", [] { throw 42; }, 1, "Error: unknown error\n"},
        {"the command's own error", [] { throw errors::CommandError("bad input", 4); }, 4,
         "Error: bad input\n"},
        {"an interrupt", [] { throw errors::Interrupted(); }, 130, "\nAborted!\n"},
        {"an unanswered question", [] { throw errors::Aborted(); }, 1, "\nAborted!\n"},
        {"an exit request", [] { throw errors::Exit(3); }, 3, ""},
    };
    for (const auto& c : cases) {
        std::string err;
        EXPECT_EQ(run_command_that(c.ending, err), c.status) << c.name;
        EXPECT_EQ(err, c.err) << c.name;
    }
}

TEST(CommandLineRoot, ACommandsFailurePrintsItsOneLineInTheFormItChose) {
    struct Case {
        const char* name;
        errors::FailureLine line;
        std::string console;
        std::string err;
    };
    // The message thrown is `No \[x] here`, with the bracket escaped for console markup. The error
    // line prints it as it stands, backslash included; the other two forms drop the backslash.
    // Only the console form leaves standard error empty.
    const Case cases[] = {
        {"the error line", errors::FailureLine::error, "", "Error: No \\[x] here\n"},
        {"the console's line", errors::FailureLine::console, "✘ No [x] here\n", ""},
        {"plain text beside a contract line", errors::FailureLine::plain, "", "No [x] here\n"},
    };
    for (const auto& c : cases) {
        // New for each case, so no text carries over. `shared` is declared second and therefore
        // destroyed first, while the console it refers to still exists.
        const FileConsole console;
        const SharedConsole shared(console.console());
        std::string err;
        const int status =
            run_command_that([&] { throw errors::CommandError(c.line, "No \\[x] here", 2); }, err);
        EXPECT_EQ(status, 2) << c.name;
        EXPECT_EQ(console.text(), c.console) << c.name;
        EXPECT_EQ(err, c.err) << c.name;
    }
}

}  // namespace
}  // namespace tavrin::test
