// `tavrin help` and `tavrin help rules` run as the built binary outside any repository: each
// prints its own topic rendered as Markdown, piped without the header, at a terminal with it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cli_runner.hpp"
#include "support/console_capture.hpp"
#include "support/in_process_cli.hpp"
#include "support/temp.hpp"
#include "support/terminal_session.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::test {
namespace {

using tavrin::text::contains;

// The topics as the reader must get them, line by line.
constexpr const char* OVERVIEW =
    "**tavrin** tracks your project's architecture, rules, and capabilities — giving AI coding "
    "agents the context they need to make good decisions.\n"
    "\n"
    "## Core concepts\n"
    "\n"
    "- **Rules** — team processes, patterns, principles, and ADRs. Run `tavrin help rules` to "
    "learn more.\n"
    "- **Architecture** — C4-style elements, connections, and layers. View with `tavrin state "
    "show -c architecture`.\n"
    "- **Capabilities** — what your project can do, organized by feature. View with `tavrin "
    "state show -c capabilities`.\n"
    "- **State** — full project snapshot in one structured file. View with `tavrin state "
    "show`.\n"
    "\n"
    "## Common workflows\n"
    "\n"
    "- `tavrin setup project <pid>` — link a repo to a tavrin project\n"
    "- `tavrin sync` — pull latest context from tavrin\n"
    "- `tavrin rules add` — define a new rule from the terminal\n"
    "- `tavrin rules show` — view current project rules\n";

// The shell examples sit in fenced blocks, so the first test can check that the ``` lines vanish
// in rendering while the commands between them survive, quotes included.
constexpr const char* RULES =
    "**Rules** define how your team does engineering. AI agents check these during commits to "
    "make sure changes follow your standards.\n"
    "\n"
    "## Rule types\n"
    "\n"
    "- **check** — a condition that must always hold (e.g. \"all API endpoints must require "
    "authentication\")\n"
    "- **principle** — a guiding pattern or value (e.g. \"prefer composition over "
    "inheritance\")\n"
    "- **adr** — an Architecture Decision Record documenting a specific decision with context, "
    "alternatives, and consequences\n"
    "\n"
    "## Managing rules\n"
    "\n"
    "Add a rule from the terminal:\n"
    "```\n"
    "tavrin rules add -n \"Use conventional commits\" -d \"All commits follow conventional "
    "commits format\"\n"
    "tavrin rules add -t principle -n \"DRY\" -d \"Don't repeat yourself\"\n"
    "tavrin rules add -t adr -n \"Use PostgreSQL\" -d \"PostgreSQL for all relational data\" "
    "--rationale \"Team expertise\"\n"
    "```\n"
    "\n"
    "View current rules:\n"
    "```\n"
    "tavrin rules show\n"
    "```\n"
    "\n"
    "Rules are also visible on the tavrin web dashboard.\n";

// Shared by both sides of the comparison: the console in rendered() and the COLUMNS that run()
// sets. With two different widths, long paragraphs could wrap at different places and the equality
// check would fail on correct output.
constexpr int WIDTH = 120;

// What a pipe receives for `topic` as its section.
std::string rendered(const std::string& title, const std::string& topic) {
    // Matches the conditions of the command under test: no terminal, same width.
    const FileConsole piped({.force_terminal = false, .width = WIDTH});
    // section_display takes no console argument, so this object routes its output to the piped
    // console. It is declared after that console and is therefore destroyed before it.
    const SharedConsole shared(piped.console());
    output::section_display(title, topic);
    return piped.text();
}

// Runs the command in process from a temporary directory that is not set up as a repository, with
// a temporary home, so the topics must print without any project.
class HelpTopics : public ::testing::Test {
  protected:
    CliResult run(const std::vector<std::string>& args) const {
        Env env = home_.env();
        env.emplace_back("COLUMNS", std::to_string(WIDTH));
        return run_tavrin_in_process(args, {.cwd = outside_.path(), .env = env});
    }
    TempHome home_;
    TempDir outside_;
};

// Compares the command's whole output with the same Markdown sent through the display code
// directly, then checks the output for properties that this comparison alone would miss if both
// sides were wrong alike.
TEST_F(HelpTopics, EachCommandPrintsItsOwnTopicRenderedOutsideAnyRepository) {
    // Each case carries a heading found only in the other topic: `help` must not show "Rule
    // types", and `help rules` must not show "Core concepts".
    const struct {
        std::vector<std::string> args;
        std::string title;
        const char* topic;
        const char* other_topic_line;
    } cases[] = {{{"help"}, "tavrin concepts", OVERVIEW, "Rule types"},
                 {{"help", "rules"}, "Rules", RULES, "Core concepts"}};
    for (const auto& c : cases) {
        const CliResult result = run(c.args);
        // Asserted, not expected: after a failed run the text comparisons would only add noise, so
        // the test stops and shows the error output.
        ASSERT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.out, rendered(c.title, c.topic));
        EXPECT_EQ(result.err, "");
        EXPECT_FALSE(contains(result.out, c.other_topic_line));
        // Rendered, not quoted: no Markdown markers survive, and no header when piped.
        for (const char* marker : {"**", "## ", "```"})
            EXPECT_FALSE(contains(result.out, marker)) << marker << "\n" << result.out;
        // Piped output starts directly with text, whereas the terminal test below requires a
        // leading empty line.
        EXPECT_FALSE(result.out.starts_with("\n"));
    }
    // The example is 65 characters long, so it fits the width of 120 and must come through on one
    // line, with its quotes unchanged.
    EXPECT_TRUE(contains(run({"help", "rules"}).out,
                         "tavrin rules add -t principle -n \"DRY\" -d \"Don't repeat yourself\""));
}

// A wrong topic must end with exit code 2 and nothing on standard output, so that a script reading
// the output never takes an error for help text.
TEST_F(HelpTopics, AnUnknownTopicIsAUsageErrorAndHelpListsTheTopics) {
    const CliResult unknown = run({"help", "bogus"});
    EXPECT_EQ(unknown.exit_code, 2);
    EXPECT_EQ(unknown.out, "");
    // Rules out falling back to the general overview when the topic is not known.
    EXPECT_FALSE(contains(unknown.err, "Core concepts"));

    const CliResult listed = run({"help", "--help"});
    EXPECT_EQ(listed.exit_code, 0);
    EXPECT_TRUE(contains(listed.out, "rules"));
    EXPECT_TRUE(contains(listed.out, "Learn about rules — processes, patterns, and principles."));
}

TEST_F(HelpTopics, AtATerminalTheHeaderAndEmptyLinesSurroundTheTopic) {
    // Starts the built binary under a terminal session, since run() only covers the piped form.
    // COLUMNS is not added here, so the checks below look for short fragments instead of the whole
    // text.
    const TerminalSession terminal({tavrin_binary().string(), "help", "rules"}, home_.env());
    EXPECT_EQ(terminal.wait_for_exit(), 0);
    // Read after the exit, so that the transcript covers the complete run.
    const std::string screen = terminal.transcript();
    EXPECT_TRUE(screen.starts_with("\n")) << screen;
    EXPECT_TRUE(contains(screen, "rules")) << screen;
    EXPECT_TRUE(contains(screen, "Rule types")) << screen;
    EXPECT_FALSE(contains(screen, "**")) << screen;
}

}  // namespace
}  // namespace tavrin::test
