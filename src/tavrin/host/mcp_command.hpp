#pragma once
// The MCP tools that answer with what a command of ours prints run that very command, so a tool
// and its command can never disagree: the tavrin binary, its arguments handed over on standard
// input (host/argument_channel: no length limit of a command line applies, and a question meets
// the end of the input at once, never the protocol stream), its output captured (the server's
// standard output carries nothing but protocol messages) and its process group killed when the
// time limit passes, or ended when its call is cancelled. A tool that waits on the service and
// has no command of its own runs the same way, as `mcp call` of the tool.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/utils/value.hpp"

namespace tavrin::mcp_command {

// The longest a tool call may take, counted from its arrival.
inline constexpr std::chrono::seconds TIME_LIMIT{20};
// The most a command run for a tool may print, both streams together: past it the command is
// ended and the tool answers an error (the reply itself is cut far below this).
inline constexpr std::size_t OUTPUT_LIMIT = std::size_t{64} << 20;

// What the command prints on success, and so what the tool answers with.
enum class Printed {
    contract,     // the --json contract line (after any notices): the tool answers its "data"
    answer,       // a hosted service's answer as JSON: the tool answers it whole
    text,         // text for a person (plain, as standard output is no terminal)
    tool_answer,  // the answer line of `mcp call` (tool_answer_line): the tool's answer itself;
                  // its standard error goes on to the server's
};

// An option of a command that carries a tool's argument. A refusal that names the option names
// the argument instead: the agent never saw the command line.
struct OptionOf {
    std::string_view argument;
    std::string_view option;  // "--name"
};
using Options = std::span<const OptionOf>;

// What a tool answers: a text, or a JSON document (written indented into the reply).
struct Answer {
    std::string text;  // "" for a JSON answer
    bool is_error = false;
    std::optional<Value> document;
};

using Shape = std::function<Value(const Value&)>;

struct Command {
    std::vector<std::string> args;  // none holding a NUL
    Printed printed = Printed::text;
    Options options = {};
    // Turns the printed JSON answer into what the tool answers, when given.
    Shape shape = {};
    // Whether a run that ended with a non-zero status printed the tool's answer all the same (a
    // check whose status says it found what it looks for), asked of its standard output.
    std::function<bool(std::string_view out)> answers_on_failure = {};
};

// A command stopped at TIME_LIMIT; the tool says what that leaves undone.
class TimedOut : public std::runtime_error {
  public:
    TimedOut() : std::runtime_error("did not finish in time") {}
};

// What the current call has left of its time: up to its deadline (host/mcp_calls) when it has
// one, else TIME_LIMIT; never less than nothing.
std::chrono::milliseconds time_left();

// Runs `program` (the tavrin binary) with `command.args` (std::invalid_argument for one holding
// a NUL) in the working directory. A command that ends with a non-zero status, is killed or
// cannot start gives an error answer carrying what it printed (its own message, in the tool's
// words: without the usage banner of a usage error and the mark a terminal line opens with,
// each of `options` named by its argument) or why it did not run; a success (or a failure that
// `answers_on_failure` takes) gives its printed answer, a JSON one as its document after
// `shape`. A command that prints more than OUTPUT_LIMIT is an error answer saying so. A command
// that runs past the current call's time (time_left) raises TimedOut, as does a call with no
// time left. The stop of the current call (host/mcp_calls) ends the command.
Answer run(const std::filesystem::path& program, const Command& command);

// What `mcp call` prints for the answer of the tool it ran: one line, read back by
// Printed::tool_answer.
std::string tool_answer_line(const Answer& answer);

// Exposed for tests only.
namespace detail {

// What a failed command said, as the tool's caller reads it: the usage banner of a usage error
// ("Usage: …", "Try '… --help' for help.") left out, the mark a line opens with ("Error: ",
// "✘ ") taken off, and each whole option of `options` named as its argument ("'scope'").
std::string refusal_text(std::string_view said, Options options);

}  // namespace detail

}  // namespace tavrin::mcp_command
