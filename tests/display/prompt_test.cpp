#include "tavrin/display/prompt.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "support/console_capture.hpp"
#include "tavrin/utils/errors.hpp"

namespace tavrin::prompt {
namespace {

using test::FileConsole;
using test::SharedConsole;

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
    std::jthread interrupter([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::kill(::getpid(), SIGINT);
    });
    EXPECT_THROW(confirm("Replace it?", false, fds[0]), errors::Aborted);
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace tavrin::prompt
