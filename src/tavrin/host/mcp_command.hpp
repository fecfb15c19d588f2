#pragma once
// The MCP tools that answer with what a command of ours prints run that very command, so a tool
// and its command can never disagree: the tavrin binary, its arguments handed over on standard
// input (host/argument_channel: no length limit of a command line applies, and a question meets
// the end of the input at once, never the protocol stream), its output captured (the server's
// standard output carries nothing but protocol messages) and its process group killed when the
// time limit passes, or ended when its call is cancelled.

#include <chrono>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/utils/value.hpp"

namespace tavrin::mcp_command {

// The longest a command run for a tool may take.
inline constexpr std::chrono::seconds TIME_LIMIT{20};

// What the command prints on success, and so what the tool answers with.
enum class Printed {
    contract,  // the --json contract line (after any notices): the tool answers its "data"
    answer,    // a hosted service's answer as JSON: the tool answers it whole
    text,      // text for a person (plain, as standard output is no terminal)
};

// An option of a command that carries a tool's argument. A refusal that names the option names
// the argument instead: the agent never saw the command line.
struct OptionOf {
    std::string_view argument;
    std::string_view option;  // "--name"
};
using Options = std::span<const OptionOf>;

struct Answer {
    std::string text;
    bool is_error = false;
};

// Runs `program` (the tavrin binary) with `args` (none holding a NUL: std::invalid_argument) in
// the working directory. A command that ends with a non-zero status, is killed or cannot start
// gives an error answer carrying what it printed (its own message, in the tool's words: without
// the usage banner of a usage error and the mark a terminal line opens with, each of `options`
// named by its argument) or why it did not run; a success gives its printed answer, JSON indented,
// after `shape` (when given) has turned it into what the tool answers. While the command runs,
// the calling thread gives its turn to run in this process up (host/mcp_calls), and the stop of
// its call ends the command.
using Shape = std::function<Value(const Value&)>;
Answer run(const std::filesystem::path& program, const std::vector<std::string>& args,
           Printed printed, Options options = {}, const Shape& shape = {});

// Exposed for tests only.
namespace detail {

// What a failed command said, as the tool's caller reads it: the usage banner of a usage error
// ("Usage: …", "Try '… --help' for help.") left out, the mark a line opens with ("Error: ",
// "✘ ") taken off, and each whole option of `options` named as its argument ("'scope'").
std::string refusal_text(std::string_view said, Options options);

}  // namespace detail

}  // namespace tavrin::mcp_command
