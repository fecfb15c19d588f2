#pragma once
// Questions asked of the person at the terminal: the prompt on the shared console, the answer
// read from standard input. Every question is markup ("[bold]Which project?[/bold]"); pass text
// from outside through output::escape first. The end of the input before any answer, and Ctrl-C
// while a question waits, raise errors::Aborted, which the command-line root reports as
// "Aborted!" with status 1.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::prompt {

// Whether standard input is a terminal: the one test of whether a question can be answered.
bool stdin_is_tty();

// Asks `question` as "<question> [y/N]: " (or "[Y/n]" when the default is yes) and reads one
// line of `input_fd`: "y" or "yes" is true, "n" or "no" false (any case, blanks around them
// ignored), an empty line the default; any other answer prints "Error: invalid input" and asks
// again.
bool confirm(std::string_view question, bool default_yes = false, int input_fd = 0);

// Asks `question` as "<question> [<default>]: " and reads one line of `input_fd`: the line
// without the blanks around it, or `default_answer` when that leaves nothing.
std::string prompt(std::string_view question, std::string_view default_answer, int input_fd = 0);

// Asks `question` as "<question>: " and reads one line of `input_fd` with the terminal's echo
// off, so that a secret typed or pasted never shows. At a terminal, what was typed before the
// question appeared is dropped: only a line typed for this question is the answer. The echo
// comes back on every way out (answer, end of input, Ctrl-C), followed by the newline the
// terminal did not show. The answer is the line as typed (blanks kept), or `default_answer` for
// an empty line; the default is never shown. When `input_fd` is no terminal the line is simply
// read.
std::string hidden_prompt(std::string_view question, std::string_view default_answer,
                          int input_fd = 0);

// Asks `question` as "<question> [<default>]: " (or "<question>: " without a default); the
// choices are not listed. Reads one line of `input_fd`, blanks around it ignored: an empty line
// gives the default when there is one; an answer that is not exactly one of `choices` prints
// an invalid-choice notice and asks again. The result is the chosen text (or the default).
std::string choice(std::string_view question, const std::vector<std::string>& choices,
                   std::optional<std::string> default_answer = std::nullopt, int input_fd = 0);

}  // namespace tavrin::prompt
