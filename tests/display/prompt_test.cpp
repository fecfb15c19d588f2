#include "tavrin/display/prompt.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/console_capture.hpp"
#include "support/temp.hpp"
#include "support/terminal_session.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/interrupts.hpp"

namespace tavrin::prompt {
namespace {

using test::FileConsole;
using test::SharedConsole;

// The input end of a pipe that holds `typed`, closed after it (the end of the input).
class TypedInput {
  public:
    explicit TypedInput(const std::string& typed) {
        if (::pipe(fds_) != 0) throw std::runtime_error("pipe");
        if (::write(fds_[1], typed.data(), typed.size()) != static_cast<ssize_t>(typed.size()))
            throw std::runtime_error("write");
        ::close(fds_[1]);
    }
    ~TypedInput() { ::close(fds_[0]); }
    TypedInput(const TypedInput&) = delete;
    TypedInput& operator=(const TypedInput&) = delete;
    int fd() const { return fds_[0]; }

  private:
    int fds_[2];
};

// What a question asked with `typed` as its input answered (none when it aborted), and what the
// person saw.
struct Answered {
    std::optional<std::string> answer;
    std::string shown;
};

Answered answered(const std::string& typed, const std::function<std::string(int)>& question) {
    FileConsole screen;
    SharedConsole shared(screen.console());
    TypedInput input(typed);
    Answered result;
    try {
        result.answer = question(input.fd());
    } catch (const errors::Aborted&) {
    }
    result.shown = screen.text();
    return result;
}

// The answer `typed` gives (none when it aborts the question), and what the person saw.
struct Asked {
    std::optional<bool> answer;
    std::string shown;
};

Asked ask(const std::string& typed, bool default_yes = false) {
    FileConsole screen;
    SharedConsole shared(screen.console());
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    const bool written =
        ::write(fds[1], typed.data(), typed.size()) == static_cast<ssize_t>(typed.size());
    ::close(fds[1]);
    Asked asked;
    try {
        if (written) asked.answer = confirm("Replace it?", default_yes, fds[0]);
    } catch (const errors::Aborted&) {
    }
    ::close(fds[0]);
    asked.shown = screen.text();
    return asked;
}

TEST(Prompt, AnswersAreReadWithTheDefaultForAnEmptyLine) {
    const struct {
        const char* typed;
        bool default_yes;
        bool expected;
    } cases[] = {
        {"y\n", false, true},  {"YES\n", false, true}, {" n \r\n", true, false},
        {"no\n", true, false}, {"\n", false, false},   {"\n", true, true},
        {"y", false, true},  // the input ends without a newline
    };
    for (const auto& c : cases) {
        const Asked asked = ask(c.typed, c.default_yes);
        EXPECT_EQ(asked.answer, c.expected) << c.typed;
        EXPECT_EQ(asked.shown, c.default_yes ? "Replace it? [Y/n]: " : "Replace it? [y/N]: ")
            << c.typed;
    }
}

TEST(Prompt, AnInvalidAnswerAsksAgain) {
    const Asked asked = ask("maybe\ny\n");
    EXPECT_EQ(asked.answer, true);
    EXPECT_EQ(asked.shown, "Replace it? [y/N]: Error: invalid input\nReplace it? [y/N]: ");
}

TEST(Prompt, TheEndOfTheInputAbortsTheQuestion) {
    EXPECT_EQ(ask("").answer, std::nullopt);
    EXPECT_EQ(ask("maybe\n").answer, std::nullopt);
}

TEST(Prompt, CtrlCWhileWaitingForTheAnswerAbortsTheQuestion) {
    FileConsole screen;
    SharedConsole shared(screen.console());
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The test holds a scope of its own before anyone sends Ctrl-C, so the signal only raises the
    // flag, whenever it lands: the question, whose input never ends, must see it and give up.
    interrupts::Scope held;
    std::jthread interrupter([] { ::kill(::getpid(), SIGINT); });
    EXPECT_THROW(confirm("Replace it?", false, fds[0]), errors::Aborted);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(Prompt, TheQuestionIsMarkupAndTheDefaultIsShownLiterally) {
    const Answered asked =
        answered("\n", [](int fd) { return prompt("[bold]Agents?[/bold]", "[red]1,2", fd); });
    EXPECT_EQ(asked.answer, "[red]1,2");
    EXPECT_EQ(asked.shown, "Agents? [[red]1,2]: ");
}

TEST(ChoicePrompt, RepeatsUntilTheAnswerIsOneOfTheChoices) {
    const std::vector<std::string> ids{"7", "42"};
    const std::string question = "[bold]Which project?[/bold] (id)";
    const std::string notice = "Please select one of the available options\n";
    const struct {
        const char* typed;
        std::optional<std::string> default_answer;
        std::optional<std::string> expected;
        std::string shown;
    } cases[] = {
        {" 7 \n", std::nullopt, "7", "Which project? (id): "},
        {"\n", "42", "42", "Which project? (id) [42]: "},
        {"9\n\n42\n", std::nullopt, "42",
         "Which project? (id): " + notice + "Which project? (id): " + notice +
             "Which project? (id): "},
        {"07\n7\n", "42", "7",
         "Which project? (id) [42]: " + notice + "Which project? (id) [42]: "},
        {"9\n", std::nullopt, std::nullopt,
         "Which project? (id): " + notice + "Which project? (id): "},
    };
    for (const auto& c : cases) {
        const Answered asked =
            answered(c.typed, [&](int fd) { return choice(question, ids, c.default_answer, fd); });
        EXPECT_EQ(asked.answer, c.expected) << c.typed;
        EXPECT_EQ(asked.shown, c.shown) << c.typed;
    }
}

TEST(HiddenPrompt, FromAPipeTheLineIsTakenAsTypedOrTheDefault) {
    const struct {
        const char* typed;
        std::optional<std::string> expected;
    } cases[] = {
        {" key with blanks \r\n", " key with blanks "},
        {"\n", "fallback"},
        {"last-line", "last-line"},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const Answered asked = answered(
            c.typed, [](int fd) { return hidden_prompt("[bold]Key[/bold]", "fallback", fd); });
        EXPECT_EQ(asked.answer, c.expected) << c.typed;
        EXPECT_EQ(asked.shown, "Key: ") << c.typed;  // the default is never shown
    }
}

// ---- at a terminal ---------------------------------------------------------------------------
//
// The test binary doubles as the program at the terminal: started with TAVRIN_PROMPT_CHILD set,
// it asks one question before the tests start, writes the answer to TAVRIN_PROMPT_ANSWER and
// exits 0, or exits 1 with "Aborted!" as the command-line root does.

std::string child_question(const std::string& kind) {
    if (kind == "hidden") return hidden_prompt("[bold]Enter your key[/bold]", "fallback");
    return choice("[bold]Which project?[/bold] (id)", {"7", "42"}, "42");
}

const bool PROMPT_CHILD = [] {
    const char* kind = std::getenv("TAVRIN_PROMPT_CHILD");
    if (kind == nullptr) return false;
    int status = 0;
    try {
        const std::string answer = child_question(kind);
        std::ofstream(std::getenv("TAVRIN_PROMPT_ANSWER")) << answer;
    } catch (const errors::Aborted&) {
        std::fputs("Aborted!\n", stderr);
        status = 1;
    }
    std::fflush(nullptr);
    std::_Exit(status);
}();

// Runs the question `kind` at a terminal, then `stty -a` in the same terminal.
class PromptAtATerminal : public ::testing::Test {
  protected:
    test::TerminalSession start(const std::string& kind) const {
        return test::TerminalSession(
            {"sh", "-c", "trap : INT; \"$@\"; status=$?; stty -a; exit $status", "sh",
             std::filesystem::read_symlink("/proc/self/exe").string()},
            {{"TAVRIN_PROMPT_CHILD", kind}, {"TAVRIN_PROMPT_ANSWER", answer_file().string()}});
    }
    std::filesystem::path answer_file() const { return dir_ / "answer"; }
    std::optional<std::string> answer() const {
        std::ifstream in(answer_file());
        if (!in) return std::nullopt;
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Whether `stty -a`, run after the question, found the echo on.
    static bool echo_on(const std::string& screen) {
        return std::regex_search(screen, std::regex(R"((^|\s)echo(\s|$))"));
    }

  private:
    test::TempDir dir_;
};

enum class Key { enter, ctrl_c, ctrl_d };

TEST_F(PromptAtATerminal, ATypedKeyNeverShowsAndEveryWayOutLeavesTheEchoOn) {
    const struct {
        const char* name;
        const char* typed;
        Key key;
        std::optional<std::string> expected;
        int status;
    } cases[] = {
        {"answered", "s3cret-key", Key::enter, "s3cret-key", 0},
        {"default", "", Key::enter, "fallback", 0},
        {"interrupted", "s3cret-key", Key::ctrl_c, std::nullopt, 1},
        {"end of input", "", Key::ctrl_d, std::nullopt, 1},
    };
    for (const auto& c : cases) {
        const test::TerminalSession terminal = start("hidden");
        terminal.wait_for("Enter your key:");  // the pane drops trailing blanks
        terminal.type(c.typed);
        if (c.key == Key::enter) terminal.type("\n");
        if (c.key == Key::ctrl_c) terminal.interrupt();
        if (c.key == Key::ctrl_d) terminal.type("\x04");
        EXPECT_EQ(terminal.wait_for_exit(), c.status) << c.name;
        const std::string shown = terminal.screen();
        EXPECT_EQ(shown.find("s3cret"), std::string::npos) << c.name << shown;
        EXPECT_TRUE(echo_on(shown)) << c.name << shown;
        EXPECT_EQ(answer(), c.expected) << c.name;
        // The line the hidden Enter (or Ctrl-C) did not end is ended before anything else.
        EXPECT_NE(shown.find(c.status == 0 ? "Enter your key:\n" : "Enter your key:\nAborted!"),
                  std::string::npos)
            << c.name << shown;
        std::filesystem::remove(answer_file());
    }
}

TEST_F(PromptAtATerminal, AWrongIdAsksAgainAndEnterTakesTheDefault) {
    // Each answer is typed once its question is on the screen: typed ahead, the second answer
    // would echo before the second question does.
    const struct {
        std::vector<const char*> answers;
        const char* expected;
    } cases[] = {{{"9\n", "7\n"}, "7"}, {{"\n"}, "42"}};
    for (const auto& c : cases) {
        const test::TerminalSession terminal = start("choice");
        terminal.wait_for("Which project? (id) [42]:");
        for (std::size_t i = 0; i < c.answers.size(); ++i) {
            if (i > 0)
                terminal.wait_for(
                    "Please select one of the available options\nWhich project? (id) [42]:");
            terminal.type(c.answers[i]);
        }
        EXPECT_EQ(terminal.wait_for_exit(), 0) << c.expected;
        EXPECT_EQ(answer(), c.expected);
        const bool wrong = c.answers.size() > 1;
        EXPECT_EQ(terminal.screen().find("Which project? (id) [42]: 9\n"
                                         "Please select one of the available options\n"
                                         "Which project? (id) [42]: 7") != std::string::npos,
                  wrong)
            << terminal.screen();
        std::filesystem::remove(answer_file());
    }
}

}  // namespace
}  // namespace tavrin::prompt
