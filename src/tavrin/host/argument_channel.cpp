/*
 * Packs arguments into one NUL-ended string and unpacks them unchanged, empty ones included.
 */
#include "tavrin/host/argument_channel.hpp"

#include <stdexcept>

namespace tavrin::argument_channel {

std::vector<std::string> command_line(const std::filesystem::path& program) {
    return {program.string(), std::string(MARKER)};
}

std::string encode(const std::vector<std::string>& args) {
    std::string input;
    for (const std::string& arg : args) {
        if (arg.find('\0') != std::string::npos)
            throw std::invalid_argument("an argument holds a NUL character");
        input += arg;
        input += '\0';
    }
    return input;
}

std::optional<std::vector<std::string>> decode(std::string_view input) {
    if (!input.empty() && input.back() != '\0') return std::nullopt;
    std::vector<std::string> args;
    for (std::size_t start = 0; start < input.size();) {
        // The check above guarantees a NUL here, so `end` is never npos: "a", NUL, NUL moves
        // `start` 0, 2, 3 and gives "a" and "".
        const std::size_t end = input.find('\0', start);
        args.emplace_back(input.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

// argc counts the program name, so further words after the marker make this false.
bool requested(int argc, char** argv) { return argc == 2 && argv[1] == MARKER; }

}  // namespace tavrin::argument_channel
