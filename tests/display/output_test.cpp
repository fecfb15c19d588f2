/*
 * Compares what the console code writes, byte for byte, in three settings: a plain captured
 * stream, a captured stream forced to act as a terminal, and a real pseudo-terminal. The fixture
 * sets the environment before each test, so the shell that starts the tests cannot change the
 * colours. Functions that take no console are reached by holding a SharedConsole for the length of
 * the test; the others get their console passed in. A test then prints and reads back the whole
 * text, escape sequences and padding included.
 */
#include "tavrin/display/output.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "support/console_capture.hpp"
#include "support/temp.hpp"

namespace tavrin {
namespace {

using output::Console;

using test::FileConsole;
using test::SharedConsole;

// A real pseudo-terminal in raw mode, `columns` wide.
class Terminal {
  public:
    explicit Terminal(int columns) {
        // On failure the constructor throws before it owns a stream, and the destructor does not
        // run for an object that was never completed.
        if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty");
        // Raw mode switches off output processing. Without it the terminal driver would turn each
        // "\n" into "\r\n" and the expected strings would not match.
        termios mode{};
        ::tcgetattr(slave_, &mode);
        ::cfmakeraw(&mode);
        ::tcsetattr(slave_, TCSANOW, &mode);
        // The size has to be in place before a Console is built on the stream, so that a width
        // asked from the terminal gives `columns`.
        winsize size{};
        size.ws_col = static_cast<unsigned short>(columns);
        size.ws_row = 24;
        ::ioctl(master_, TIOCSWINSZ, &size);
        // From here the stream owns `slave_`.
        stream_ = ::fdopen(slave_, "w");
    }
    ~Terminal() {
        // This closes `slave_` as well, so just the master end is left to close by hand.
        std::fclose(stream_);
        ::close(master_);
    }
    // The pointer is borrowed: it stays valid as long as this Terminal lives.
    std::FILE* stream() const { return stream_; }
    // Everything written so far.
    std::string read() const {
        std::string content;
        pollfd ready{master_, POLLIN, 0};
        char buffer[4096];
        // The slave end is still open, so there is no end of file to wait for and a bare read
        // would block. The loop ends once 50 ms pass with nothing to read. Bytes are consumed, so
        // a second call returns just what came later, and text still in the stdio buffer is not
        // seen.
        while (::poll(&ready, 1, 50) > 0 && (ready.revents & POLLIN)) {
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0) break;
            content.append(buffer, static_cast<std::size_t>(n));
        }
        return content;
    }

  private:
    int master_ = -1;
    int slave_ = -1;
    std::FILE* stream_ = nullptr;
};

class Output : public ::testing::Test {
  protected:
    // These members are set up before the test body runs and undone after it. A test that needs
    // other values puts its own ScopedEnv on top.
    test::ScopedEnv term_{"TERM", "xterm-256color"};
    test::ScopedEnv no_color_{"NO_COLOR", std::nullopt};
    test::ScopedEnv columns_{"COLUMNS", std::nullopt};
};

TEST_F(Output, PipedMessagesArePlainLinesOnTheSharedConsole) {
    FileConsole piped;
    // The four functions below take no console, so their output lands wherever the shared one
    // points.
    SharedConsole shared(piped.console());
    output::success("done");
    output::error("x");
    output::warning("careful with [bold]this[/bold]");
    output::info("note");
    EXPECT_EQ(piped.text(), "✓ done\n✘ x\n⚠ careful with this\n⋮ note\n");
}

TEST_F(Output, HookFacingCommandsSendTheSharedConsoleToStandardError) {
    // Holding the current console here puts it back at the end of the test, after the switch to
    // standard error below.
    SharedConsole restore(output::console());
    test::TempDir dir;
    // Text buffered earlier must go to the real standard error, not into the file that is about to
    // take its place.
    std::fflush(stderr);
    const int saved = ::dup(2);
    const int captured = ::open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(captured, 2);
    output::use_standard_error_for_console();
    output::warning("Skipping [bold]x[/bold]");
    // The warning has to leave the buffer while descriptor 2 is still the file; after the next
    // call it would go to the real standard error.
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(captured);
    EXPECT_EQ(test::read_file(dir / "stderr"), "⚠ Skipping x\n");
}

TEST_F(Output, AtATerminalMarkupBecomesStyles) {
    Terminal terminal(60);
    Console console(terminal.stream());
    EXPECT_TRUE(console.is_terminal());
    EXPECT_EQ(console.width(), 60);
    SharedConsole shared(console);
    output::success("[bold]saved[/bold] [link=https://example.test]docs[/link]");
    // Each styled run ends with a reset. The link is a pair of OSC 8 sequences: the first carries
    // the target, the second has an empty target and ends the link.
    EXPECT_EQ(terminal.read(),
              "\x1b[32m✓\x1b[0m \x1b[1msaved\x1b[0m "
              "\x1b]8;;https://example.test\x1b\\docs\x1b]8;;\x1b\\\n");
}

TEST_F(Output, AtATerminalTermAndNoColorDecideOnlyTheColours) {
    struct Case {
        std::optional<std::string> term;
        std::optional<std::string> no_color;
        bool styled;
    };
    // An unset TERM still gets colours and "dumb" does not. NO_COLOR counts when it holds text, so
    // the empty string in the last case leaves the colours on.
    const Case cases[] = {
        {"xterm", std::nullopt, true}, {std::nullopt, std::nullopt, true},
        {"dumb", std::nullopt, false}, {"xterm", "1", false},
        {"xterm", "", true},
    };
    // The glyph takes three bytes in UTF-8, so the rule is built by appending strings; the
    // std::string constructor that repeats a char could not do it. For 30 columns that gives 14
    // glyphs.
    std::string rule;
    for (int i = 0; i < 30 - 16; ++i) rule += "─";  // the title takes 16 columns
    for (const auto& c : cases) {
        // The variables are set before the Console is built, so it sees this case's values
        // whenever it looks at them. Both are restored at the end of each round.
        test::ScopedEnv term("TERM", c.term);
        test::ScopedEnv no_color("NO_COLOR", c.no_color);
        Terminal terminal(30);
        Console console(terminal.stream());
        // Decoration and styling are separate answers: the frame and the header stay in all five
        // cases, while the escape codes follow `styled`.
        EXPECT_TRUE(output::is_decorated(&console));
        EXPECT_EQ(console.is_styled(), c.styled);
        console.print("[red]x[/red]");
        output::command_header("setup", &console);
        EXPECT_EQ(terminal.read(), c.styled
                                       ? "\x1b[31mx\x1b[0m\n\x1b[1m ✧ tavrin setup \x1b[0m\x1b[2m" +
                                             rule + "\x1b[0m\n\n"
                                       : "x\n ✧ tavrin setup " + rule + "\n\n");
    }
    // A piped stream is never decorated, whatever the shared console is.
    FileConsole piped;
    EXPECT_FALSE(output::is_decorated(&piped.console()));
}

TEST_F(Output, UnderNoColorATerminalKeepsTheFramesAndShowsLinkTargets) {
    test::ScopedEnv no_color("NO_COLOR", "1");
    Terminal terminal(20);
    SharedConsole shared(Console(terminal.stream()));
    // The title is put in lower case and takes 16 of the 20 columns, which leaves 4 for the rule.
    // Without styles a link cannot be clicked, so its target is written out in parentheses.
    output::section_display("Rules", "See [docs](https://d.test).");
    output::panel("boxed");
    EXPECT_EQ(terminal.read(),
              "\n ✧ tavrin rules ────\n\nSee docs (https://d.test).\n\n"
              "╭──────────────────╮\n"
              "│ boxed            │\n"
              "╰──────────────────╯\n");
}

TEST_F(Output, MarkupTags) {
    struct Case {
        const char* markup;
        const char* plain;
        const char* styled;
    };
    // Styles nest by restarting: in the second case `b` is opened as bold and red together, and
    // `c` is opened as bold again after the reset. `[/]` closes the style that is open, and a tag
    // left open is closed at the end of the text.
    const Case cases[] = {
        {"[bold green]ok[/bold green]", "ok", "\x1b[1;32mok\x1b[0m"},
        {"[bold]a[red]b[/red]c[/bold]", "abc", "\x1b[1ma\x1b[0m\x1b[1;31mb\x1b[0m\x1b[1mc\x1b[0m"},
        {"[dim]a[/] b", "a b", "\x1b[2ma\x1b[0m b"},
        {"[purple on white]p[/purple on white]", "p", "\x1b[38;5;129;47mp\x1b[0m"},
        // Brackets that are not tags of known styles stay as written.
        {"[tavrin] [1] [x y] [] [/bold]", "[tavrin] [1] [x y] [] [/bold]",
         "[tavrin] [1] [x y] [] [/bold]"},
        {"[bold]open", "open", "\x1b[1mopen\x1b[0m"},
        {"\\[bold] and \\\\ and \\n", "[bold] and \\ and \\n", "[bold] and \\ and \\n"},
        {"[dim]\\[personal][/dim]", "[personal]", "\x1b[2m[personal]\x1b[0m"},
    };
    for (const auto& c : cases) {
        FileConsole piped;
        FileConsole styled({.force_terminal = true});
        piped.console().print(c.markup);
        styled.console().print(c.markup);
        EXPECT_EQ(piped.text(), std::string(c.plain) + "\n") << c.markup;
        EXPECT_EQ(styled.text(), std::string(c.styled) + "\n") << c.markup;
        EXPECT_EQ(output::strip_markup(c.markup), c.plain);
    }
}

TEST_F(Output, EscapedOutsideTextPrintsLiterally) {
    // A trailing backslash is the hard case: if `a\` were passed on as it is, it would escape the
    // bracket of the `[bold]` that the second check puts after it.
    const std::string outside[] = {"[bold]x[/bold]", "a\\",       "\\[x]", "[/]",
                                   "C:\\dir\\",      "[link=x]y", "plain"};
    for (const auto& text : outside) {
        EXPECT_EQ(output::strip_markup(output::escape(text)), text);
        // Also when markup of our own follows it directly.
        EXPECT_EQ(output::strip_markup(output::escape(text) + "[bold]!"), text + "!");
    }
    FileConsole styled({.force_terminal = true});
    styled.console().print("[bold]" + output::escape("[red]name[/red]") + "[/bold]");
    EXPECT_EQ(styled.text(), "\x1b[1m[red]name[/red]\x1b[0m\n");
}

TEST_F(Output, ControlCharactersAndInvalidUtf8NeverReachTheStream) {
    FileConsole styled({.force_terminal = true});
    // ESC, BEL, the carriage return and U+0085 (the bytes c2 85) are dropped, newline and tab
    // stay, and the invalid byte ff becomes U+FFFD. The literal is split after \x07 and \x85
    // because a hex escape would otherwise take in the `c` or `e` that follows.
    styled.console().print(
        "a\x1b[31mb\x07"
        "c\r\n\td\xc2\x85"
        "e\xff");
    styled.console().print_literal("[bold]\x1b]0;title\x07");
    EXPECT_EQ(styled.text(), "a[31mbc\n\tde\xef\xbf\xbd\n[bold]]0;title\n");
}

TEST_F(Output, CommandHeaderOnlyAtATerminal) {
    // A pipe gets nothing at all, not even the empty line that follows the header at a terminal.
    FileConsole piped;
    output::command_header("setup", &piped.console());
    EXPECT_EQ(piped.text(), "");

    Terminal terminal(30);
    Console console(terminal.stream());
    output::command_header("setup", &console);
    std::string rule;
    for (int i = 0; i < 30 - 16; ++i) rule += "─";  // the title takes 16 columns
    EXPECT_EQ(terminal.read(), "\x1b[1m ✧ tavrin setup \x1b[0m\x1b[2m" + rule + "\x1b[0m\n\n");
}

TEST_F(Output, SectionDisplayPipedIsTheBodyAlone) {
    FileConsole piped;
    SharedConsole shared(piped.console());
    // With just a colour given, the body is read as Markdown and its brackets are text: the
    // leading heading goes and `[bold]` stays. The last call shows that both readings can be
    // switched on together.
    output::section_display("Rules", "# Rules\n\nUse [bold]queues[/bold].", {.color = "cyan"});
    output::section_display("Rules", "[bold]x[/bold]", {.is_markdown = false});
    output::section_display("Rules", "[bold]x[/bold]", {.is_markdown = false, .markup = true});
    output::section_display("Rules", "# Kept\n*x*", {.is_markdown = true, .markup = true});
    EXPECT_EQ(piped.text(), "Use [bold]queues[/bold].\n[bold]x[/bold]\nx\nx\n");
}

TEST_F(Output, SectionDisplayAtATerminalFramesTheBody) {
    FileConsole styled({.force_terminal = true, .width = 20});
    SharedConsole shared(styled.console());
    output::section_display("Rules", "body", {.is_markdown = false});
    EXPECT_EQ(styled.text(), "\n\x1b[1m ✧ tavrin rules \x1b[0m\x1b[2m────\x1b[0m\n\nbody\n\n");
}

TEST_F(Output, StripFirstHeading) {
    struct Case {
        const char* content;
        const char* expected;
    };
    // Only a level-one heading at the start is taken away, along with the empty lines around it.
    // `##`, `#Word` and a later heading stay, and the indented `# Only` loses just its blanks.
    const Case cases[] = {
        {"\n\n# Title\n\n\nBody\n# Second", "Body\n# Second"},
        {"## Two\nBody", "## Two\nBody"},
        {"   # Only", "# Only"},
        {"#Word\nBody", "#Word\nBody"},
        {"# Title\n", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(output::strip_first_heading(c.content), c.expected) << c.content;
}

TEST_F(Output, TablesFitTheirContentAndShrinkToTheWidth) {
    output::Table table({.title = "Projects", .header_style = "bold cyan"});
    table.add_column("ID", {.justify = output::Justify::right})
        .add_column("Title")
        .add_column("Description");
    table.add_row({"7", "Alpha", "first [dim]one[/dim]"});
    // The missing third cell is drawn empty. The two characters take two columns each, so padding
    // has to count columns: 4 of the 5 in the Title column are used.
    table.add_row({"12", "日本"});
    FileConsole wide({.width = 80});
    wide.console().print(table);
    EXPECT_EQ(wide.text(),
              "          Projects          \n"
              "┏━━━━┳━━━━━━━┳━━━━━━━━━━━━━┓\n"
              "┃ ID ┃ Title ┃ Description ┃\n"
              "┡━━━━╇━━━━━━━╇━━━━━━━━━━━━━┩\n"
              "│  7 │ Alpha │ first one   │\n"
              "│ 12 │ 日本  │             │\n"
              "└────┴───────┴─────────────┘\n");

    // The columns need 4 + 7 + 13 and four borders, 28 in all. At 24 the last one gives up the 4
    // missing columns, so its text width falls from 11 to 7 and "Description" is broken inside the
    // word.
    FileConsole narrow({.width = 24});
    narrow.console().print(table);
    EXPECT_EQ(narrow.text(),
              "        Projects        \n"
              "┏━━━━┳━━━━━━━┳━━━━━━━━━┓\n"
              "┃ ID ┃ Title ┃ Descrip ┃\n"
              "┃    ┃       ┃ tion    ┃\n"
              "┡━━━━╇━━━━━━━╇━━━━━━━━━┩\n"
              "│  7 │ Alpha │ first   │\n"
              "│    │       │ one     │\n"
              "│ 12 │ 日本  │         │\n"
              "└────┴───────┴─────────┘\n");
}

TEST_F(Output, PanelSpansTheWidthWithItsTitleInTheBorder) {
    FileConsole piped({.width = 20});
    SharedConsole shared(piped.console());
    // The title with its blanks takes 4 of the 18 columns between the corners, leaving 7 on each
    // side. Text gets 16 columns, so the 18 of "one two three four" wrap before the last word.
    output::panel("one two three four", "Hi");
    EXPECT_EQ(piped.text(),
              "╭─────── Hi ───────╮\n"
              "│ one two three    │\n"
              "│ four             │\n"
              "╰──────────────────╯\n");
}

TEST_F(Output, MarkdownIsRenderedAndItsTextIsNeverMarkup) {
    FileConsole piped({.width = 10});
    SharedConsole shared(piped.console());
    // The width of 10 sets the length of the rule, while the longer paragraph stays on one line.
    // Quoted lines are joined, and fenced code is indented by four blanks.
    output::markdown(
        "# Title\n\nSome *em*, **strong**, `[bold]` and [docs](https://d.test).\n\n"
        "- one\n- two\n  1. nested\n\n> quoted\n> text\n\n```\ncode\n```\n\n---\n");
    EXPECT_EQ(piped.text(),
              "Title\n\nSome em, strong, [bold] and docs (https://d.test).\n\n"
              "• one\n• two\n  1. nested\n\n▌ quoted text\n\n    code\n\n──────────\n");
}

TEST_F(Output, MarkdownLinksAreHyperlinksAtATerminal) {
    FileConsole styled({.force_terminal = true});
    styled.console().print_markdown("[docs](https://d.test)");
    EXPECT_EQ(styled.text(), "\x1b]8;;https://d.test\x1b\\\x1b[4;34mdocs\x1b[0m\x1b]8;;\x1b\\\n");
}

TEST_F(Output, DeeplyNestedMarkdownIsCutOffInsteadOfOverflowingTheStack) {
    FileConsole piped;
    // A renderer that recursed once per level would go 20000 deep here. What is printed for the
    // nested parts is left open; the check is that the paragraph after them still comes out.
    const std::string quotes = std::string(20000, '>') + " deep";
    const std::string emphasis = std::string(20000, '*') + "x" + std::string(20000, '*');
    piped.console().print_markdown(quotes + "\n\n" + emphasis + "\n\nafter");
    EXPECT_TRUE(piped.text().ends_with("after\n"));
}

TEST_F(Output, BannerPrintsItsFivePartsAlsoWhenPiped) {
    FileConsole piped;
    output::bridge_banner(&piped.console());
    const std::string text = piped.text();
    const std::string art = output::strip_markup(output::BRIDGE_ART);
    ASSERT_TRUE(text.starts_with("\n" + art + "\n\n  tavrin ✧ ")) << text;
    EXPECT_TRUE(text.ends_with("\n\n"));
    int lines = 0;
    // The bound is `<=` so that the last line, which has no newline after it, is counted too.
    // There find() returns npos, min() turns it into the size, and the next start lies past the
    // end.
    for (std::size_t start = 0; start <= art.size(); ++lines) {
        std::size_t end = std::min(art.find('\n', start), art.size());
        // Bytes of the form 10xxxxxx continue a UTF-8 character, so skipping them counts
        // characters. This equals columns as long as each glyph of the art is one column wide.
        std::size_t columns = 0;
        for (std::size_t i = start; i < end; ++i)
            columns += (static_cast<unsigned char>(art[i]) & 0xC0) != 0x80;
        EXPECT_GE(columns, 13u);
        EXPECT_LE(columns, 16u);
        start = end + 1;
    }
    EXPECT_EQ(lines, 7);
}

}  // namespace
}  // namespace tavrin
