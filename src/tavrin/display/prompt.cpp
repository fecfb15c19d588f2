#include "tavrin/display/prompt.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include "tavrin/display/output.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/interrupts.hpp"
#include "tavrin/utils/terminal.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::prompt {
namespace {

constexpr std::string_view INVALID_CHOICE = "[red]Please select one of the available options[/red]";

// One line of `fd` without its newline, read a byte at a time so that nothing after the line is
// taken from the descriptor; none at the end of the input before any character.
std::optional<std::string> read_line(int fd) {
    interrupts::Scope waiting;
    std::string line;
    for (;;) {
        waiting.wait_readable(fd);
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return line.empty() ? std::nullopt : std::optional(line);
        if (c == '\n') return line;
        line += c;
    }
}

void ask(std::string_view question_markup) { output::console().print_inline(question_markup); }

// The answer line, or errors::Aborted when the person gave none.
std::string answer_line(int fd) {
    std::optional<std::string> line;
    try {
        line = read_line(fd);
    } catch (const errors::Interrupted&) {
        throw errors::Aborted();  // a question is abandoned, not a wait cut short
    }
    if (!line) throw errors::Aborted();
    return *line;
}

// " [<default>]: " with the default shown literally.
std::string default_suffix(std::string_view default_answer) {
    return " \\[" + output::escape(default_answer) + "]: ";
}

// Turns the terminal's echo off while it lives (nothing when `fd` is no terminal); gives the
// previous settings back and ends the line the terminal did not show, however the read ends.
class EchoOff {
  public:
    explicit EchoOff(int fd) : quiet_(fd, terminal::Mode::no_echo) {}
    ~EchoOff() {
        if (!quiet_.active()) return;
        quiet_.restore();
        output::console().print();
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

  private:
    terminal::ModeHold quiet_;
};

}  // namespace

bool stdin_is_tty() { return terminal::is_terminal(terminal::STANDARD_INPUT); }

bool confirm(std::string_view question, bool default_yes, int input_fd) {
    const std::string text = std::string(question) + (default_yes ? " \\[Y/n]: " : " \\[y/N]: ");
    for (;;) {
        ask(text);
        const std::string answer = text::lower(text::strip(answer_line(input_fd)));
        if (answer.empty()) return default_yes;
        if (answer == "y" || answer == "yes") return true;
        if (answer == "n" || answer == "no") return false;
        output::console().print_literal("Error: invalid input");
    }
}

std::string prompt(std::string_view question, std::string_view default_answer, int input_fd) {
    ask(std::string(question) + default_suffix(default_answer));
    const std::string answer(text::strip(answer_line(input_fd)));
    return answer.empty() ? std::string(default_answer) : answer;
}

std::string hidden_prompt(std::string_view question, std::string_view default_answer,
                          int input_fd) {
    // Ctrl-C is held from before the echo goes off, so that it can only end the question
    // through the guard that turns the echo back on.
    interrupts::Scope held;
    std::string answer;
    {
        EchoOff quiet(input_fd);
        ask(std::string(question) + ": ");
        answer = answer_line(input_fd);
    }
    if (answer.ends_with('\r')) answer.pop_back();
    return answer.empty() ? std::string(default_answer) : answer;
}

std::string choice(std::string_view question, const std::vector<std::string>& choices,
                   std::optional<std::string> default_answer, int input_fd) {
    const std::string text =
        std::string(question) + (default_answer ? default_suffix(*default_answer) : ": ");
    for (;;) {
        ask(text);
        const std::string answer(text::strip(answer_line(input_fd)));
        if (answer.empty() && default_answer) return *default_answer;
        if (std::ranges::find(choices, answer) != choices.end()) return answer;
        output::console().print(INVALID_CHOICE);
    }
}

}  // namespace tavrin::prompt
