#include "tavrin/display/prompt.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include "tavrin/display/output.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/interrupts.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::prompt {
namespace {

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

void ask(std::string_view text) {
    std::FILE* stream = output::console().stream();
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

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

}  // namespace

bool confirm(std::string_view question, bool default_yes, int input_fd) {
    const std::string text = std::string(question) + (default_yes ? " [Y/n]: " : " [y/N]: ");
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
    ask(std::string(question) + " [" + std::string(default_answer) + "]: ");
    const std::string answer(text::strip(answer_line(input_fd)));
    return answer.empty() ? std::string(default_answer) : answer;
}

}  // namespace tavrin::prompt
