#include "tavrin/host/mcp_command.hpp"

#include <fmt/format.h>

#include <cctype>
#include <optional>
#include <string_view>

#include "tavrin/host/argument_channel.hpp"
#include "tavrin/host/mcp_calls.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/subprocess.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::mcp_command {
namespace {

std::string indented(const Value& value) {
    return json::dump(value, {.layout = json::Layout::indented});
}

// The "data" of the last contract line; the lines before it are notices for a person.
std::optional<Value> contract_data(std::string_view out) {
    const std::vector<std::string_view> lines = text::splitlines(out);
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        if (text::strip(*line).empty()) continue;
        const std::optional<Value> parsed = json::try_parse(*line);
        if (parsed && parsed->is_map() && parsed->as_map().contains("data"))
            return (*parsed)["data"];
        return std::nullopt;
    }
    return std::nullopt;
}

bool is_usage_banner(std::string_view line) {
    return line.starts_with("Usage: ") ||
           (line.starts_with("Try '") && line.ends_with(" --help' for help."));
}

std::string_view without_mark(std::string_view line) {
    for (std::string_view mark : {std::string_view("Error: "), std::string_view("✘ ")})
        if (line.starts_with(mark)) return line.substr(mark.size());
    return line;
}

bool continues_option_name(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
}

// `said` with every whole `option` (never the start of a longer one) replaced by `name`.
std::string renamed(std::string_view said, std::string_view option, std::string_view name) {
    std::string result;
    std::size_t from = 0;
    for (std::size_t at = said.find(option); at != std::string_view::npos;
         at = said.find(option, at + option.size())) {
        const std::size_t end = at + option.size();
        if (end < said.size() && continues_option_name(said[end])) continue;
        result.append(said.substr(from, at - from)).append(name);
        from = end;
    }
    return result.append(said.substr(from));
}

// What a failed command said, on either stream.
std::string failure_text(const subprocess::Result& result, Options options) {
    std::string said;
    for (const std::string& stream : {result.out, result.err}) {
        const std::string_view part = text::strip(stream);
        if (part.empty()) continue;
        if (!said.empty()) said += '\n';
        said += part;
    }
    if (!said.empty()) return detail::refusal_text(text::decode_replacing(said), options);
    if (result.term_signal != 0) return fmt::format("ended by signal {}", result.term_signal);
    return fmt::format("failed with status {}", result.exit_code);
}

std::string command_name(const std::vector<std::string>& args) {
    std::string name = "tavrin";
    for (const std::string& arg : args) {
        if (arg.starts_with("-")) break;
        name += ' ' + arg;
    }
    return name;
}

Answer printed_answer(const std::string& out, Printed printed, const std::string& name,
                      const Shape& shape) {
    if (printed == Printed::text) return {text::decode_replacing(text::rstrip(out)), false};
    const std::optional<Value> data =
        printed == Printed::contract ? contract_data(out) : json::try_parse(out);
    if (!data) return {fmt::format("'{}' printed no JSON answer", name), true};
    return {indented(shape ? shape(*data) : *data), false};
}

}  // namespace

Answer run(const std::filesystem::path& program, const std::vector<std::string>& args,
           Printed printed, Options options, const Shape& shape) {
    const std::string name = command_name(args);
    // The tools that run in this process go on while the command runs.
    const mcp_calls::TurnGivenUp turn_given_up;
    const auto result = subprocess::run(argument_channel::command_line(program),
                                        {.input = argument_channel::encode(args),
                                         .timeout = TIME_LIMIT,
                                         .stop = mcp_calls::current_stop()});
    if (!result)
        return {fmt::format("Could not run '{}': {}", name, subprocess::describe(result.error())),
                true};
    if (result->timed_out)
        return {fmt::format("'{}' did not finish within {} seconds", name, TIME_LIMIT.count()),
                true};
    if (!result->ok()) return {failure_text(*result, options), true};
    return printed_answer(result->out, printed, name, shape);
}

namespace detail {

std::string refusal_text(std::string_view said, Options options) {
    std::string kept;
    for (std::string_view line : text::splitlines(said)) {
        if (is_usage_banner(line)) continue;
        line = without_mark(line);
        if (kept.empty() && text::strip(line).empty()) continue;
        kept.append(line).push_back('\n');
    }
    std::string worded(text::rstrip(kept));
    for (const OptionOf& option : options)
        worded = renamed(worded, option.option, "'" + std::string(option.argument) + "'");
    return worded;
}

}  // namespace detail
}  // namespace tavrin::mcp_command
