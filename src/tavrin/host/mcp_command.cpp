/*
 * Runs a command as a child process and turns what it printed into an `Answer`. `run` takes its
 * time limit and its stop from the call of the current thread, then either words a failure through
 * `failure_text` or reads the output through `printed_answer`, by the form the command prints.
 * Running out of time is thrown as `TimedOut`; the other failures handled here come back as
 * answers marked as errors. `tool_answer_line` writes the line that `tool_answer` reads, so the
 * two must change together.
 */
#include "tavrin/host/mcp_command.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <optional>
#include <string_view>

#include "tavrin/host/argument_channel.hpp"
#include "tavrin/host/mcp_calls.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/subprocess.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::mcp_command {
namespace {

// The "data" of the last contract line; the lines before it are notices for a person.
std::optional<Value> contract_data(std::string_view out) {
    const std::vector<std::string_view> lines = text::splitlines(out);
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        if (text::strip(*line).empty()) continue;
        const std::optional<Value> parsed = json::try_parse(*line);
        if (parsed && parsed->is_map() && parsed->as_map().contains("data"))
            return (*parsed)["data"];
        // Only the last line with text is tried: when it is no contract, an earlier line is not
        // taken in its place.
        return std::nullopt;
    }
    return std::nullopt;
}

bool is_usage_banner(std::string_view line) {
    return line.starts_with("Usage: ") ||
           (line.starts_with("Try '") && line.ends_with(" --help' for help."));
}

// Takes off one mark at most, and only at the start. The result is a view into `line`, valid as
// long as its text is.
std::string_view without_mark(std::string_view line) {
    for (std::string_view mark : {std::string_view("Error: "), std::string_view("✘ ")})
        if (line.starts_with(mark)) return line.substr(mark.size());
    return line;
}

bool continues_option_name(char c) {
    // The cast is needed because `isalnum` is undefined for negative values, which the bytes of
    // non-ASCII text are where `char` is signed.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
}

// `said` with every whole `option` (never the start of a longer one) replaced by `name`.
std::string renamed(std::string_view said, std::string_view option, std::string_view name) {
    // `option` must not be empty, as the search advances by its length. With "--out" in "--output
    // and --out", the match at 0 is followed by "p" and skipped, the one at 13 ends the text and
    // is replaced. `from` stays put on a skip, so the skipped text is copied along with the next
    // piece.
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
    // Reached only by a command that said nothing; a signal is named in preference to the exit
    // status.
    if (result.term_signal != 0) return fmt::format("ended by signal {}", result.term_signal);
    return fmt::format("failed with status {}", result.exit_code);
}

std::string command_name(const std::vector<std::string>& args) {
    // Stops at the first option, so that options and their values stay out of the messages:
    // "search --limit 5" is named "tavrin search".
    std::string name = "tavrin";
    for (const std::string& arg : args) {
        if (arg.starts_with("-")) break;
        name += ' ' + arg;
    }
    return name;
}

// The answer `mcp call` printed on its last line.
std::optional<Answer> tool_answer(std::string_view out) {
    const std::vector<std::string_view> lines = text::splitlines(out);
    std::optional<Value> line = lines.empty() ? std::nullopt : json::try_parse(lines.back());
    if (!line || !line->is_map()) return std::nullopt;
    Map& answer = line->as_map();
    // Anything but a JSON true, a missing "isError" included, reads as no error.
    Answer read{.text = answer.text_or("text", ""), .is_error = answer["isError"] == Value(true)};
    // Moved out of the parsed line, which is dropped on return anyway.
    if (Value* document = answer.find("document")) read.document = std::move(*document);
    return read;
}

Answer printed_answer(const std::string& out, const Command& command) {
    const std::string name = command_name(command.args);
    // Plain text is taken as it is and cannot fail here, unlike the JSON forms below.
    if (command.printed == Printed::text) return {text::decode_replacing(text::rstrip(out))};
    if (command.printed == Printed::tool_answer) {
        if (std::optional<Answer> answer = tool_answer(out)) return std::move(*answer);
        return {fmt::format("'{}' printed no answer", name), true};
    }
    // A contract may have notices before it; otherwise the whole output must be one JSON text.
    std::optional<Value> data =
        command.printed == Printed::contract ? contract_data(out) : json::try_parse(out);
    if (!data) return {fmt::format("'{}' printed no JSON answer", name), true};
    return {.document = command.shape ? command.shape(*data) : std::move(*data)};
}

}  // namespace

std::chrono::milliseconds time_left() {
    const std::optional<mcp_calls::Clock::time_point> deadline = mcp_calls::current_deadline();
    if (!deadline) return TIME_LIMIT;
    // The cast drops fractions of a millisecond, so 0.9 ms left counts as 0, for which `run`
    // starts nothing. A deadline already past would give a negative time, hence the floor of 0.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - mcp_calls::Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

Answer run(const std::filesystem::path& program, const Command& command) {
    const std::chrono::milliseconds left = time_left();
    if (left <= std::chrono::milliseconds(0)) throw TimedOut();
    // The arguments travel as the child's input, while its command line is built from the program
    // alone. The stop lets a cancelled call end the child; outside the pool it is null.
    const auto result = subprocess::run(argument_channel::command_line(program),
                                        {.input = argument_channel::encode(command.args),
                                         .timeout = left,
                                         .stop = mcp_calls::current_stop(),
                                         .max_output_bytes = OUTPUT_LIMIT});
    if (!result)
        return {fmt::format("Could not run '{}': {}", command_name(command.args),
                            subprocess::describe(result.error())),
                true};
    // Tested before the output is looked at, so what a command printed before its time ran out is
    // never taken for an answer.
    if (result->timed_out) throw TimedOut();
    if (result->over_limit)
        return {fmt::format("'{}' printed more than {} MiB; none of it was used",
                            command_name(command.args), OUTPUT_LIMIT >> 20),
                true};
    // A tool run apart says its notices for a person where the server says its own, with no
    // control character of a repository's text.
    if (command.printed == Printed::tool_answer)
        std::cerr << text::without_control_characters(result->err, true) << std::flush;
    // A command may exit with a failure status and still have answered; its own
    // `answers_on_failure` decides that from the output, and is asked only for a positive status.
    const bool answered = result->ok() || (command.answers_on_failure && result->exit_code > 0 &&
                                           command.answers_on_failure(result->out));
    if (!answered) return {failure_text(*result, command.options), true};
    return printed_answer(result->out, command);
}

std::string tool_answer_line(const Answer& answer) {
    Map line{{"text", answer.text}, {"isError", answer.is_error}};
    // The key is left out when there is no document, and `tool_answer` then leaves its own unset.
    // The compact layout matters, as the reader parses only the last line printed.
    if (answer.document) line.set("document", *answer.document);
    return json::dump(line, {.layout = json::Layout::compact});
}

namespace detail {

std::string refusal_text(std::string_view said, Options options) {
    std::string kept;
    for (std::string_view line : text::splitlines(said)) {
        if (is_usage_banner(line)) continue;
        line = without_mark(line);
        // Blank lines are dropped only ahead of the first kept line; later ones stay as paragraph
        // breaks. The mark is taken off first, so a line holding nothing else counts as blank too.
        if (kept.empty() && text::strip(line).empty()) continue;
        kept.append(line).push_back('\n');
    }
    std::string worded(text::rstrip(kept));
    // Each option is replaced in the result of the one before. With "--out" standing for the
    // argument "path", a usage line, a blank line and "Error: bad --out" become "bad 'path'".
    for (const OptionOf& option : options)
        worded = renamed(worded, option.option, "'" + std::string(option.argument) + "'");
    return worded;
}

}  // namespace detail
}  // namespace tavrin::mcp_command
