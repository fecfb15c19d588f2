#pragma once
// How the MCP server hands a command of ours its arguments: the one command-line argument
// `--arguments-on-stdin`, then the arguments on standard input, each ended by a NUL byte. A
// command line caps one argument at 128 KiB and all of them at a few MiB; standard input has no
// such bound, so the text an agent gives reaches the command whole.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::argument_channel {

inline constexpr std::string_view MARKER = "--arguments-on-stdin";

// The command line that starts `program` reading its arguments from standard input.
std::vector<std::string> command_line(const std::filesystem::path& program);

// `args` as standard input carries them. Raises std::invalid_argument for an argument holding a
// NUL, which would arrive as two.
std::string encode(const std::vector<std::string>& args);

// The arguments `input` carries; none when it does not end with a NUL (a cut message).
std::optional<std::vector<std::string>> decode(std::string_view input);

// Whether the process was started with the marker alone.
bool requested(int argc, char** argv);

}  // namespace tavrin::argument_channel
