#pragma once
// Questions asked of the person at the terminal: the prompt on the shared console, the answer
// read from standard input.

#include <string>
#include <string_view>

namespace tavrin::prompt {

// Asks `question` as "<question> [y/N]: " (or "[Y/n]" when the default is yes) and reads one
// line of `input_fd`: "y" or "yes" is true, "n" or "no" false (any case, blanks around them
// ignored), an empty line the default; any other answer prints "Error: invalid input" and asks
// again. The end of the input before any answer, and Ctrl-C while it waits, raise
// errors::Aborted.
bool confirm(std::string_view question, bool default_yes = false, int input_fd = 0);

// Asks `question` as "<question> [<default>]: " and reads one line of `input_fd`: the line
// without the blanks around it, or `default_answer` when that leaves nothing. The end of the
// input before any answer, and Ctrl-C while it waits, raise errors::Aborted.
std::string prompt(std::string_view question, std::string_view default_answer, int input_fd = 0);

}  // namespace tavrin::prompt
