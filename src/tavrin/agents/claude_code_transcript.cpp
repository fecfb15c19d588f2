#include "tavrin/agents/claude_code_transcript.hpp"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "tavrin/agents/adapter.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/json_lines.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/saturating.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::claude_code {
namespace {

namespace dom = simdjson::dom;

static_assert(bounded_file::LineReader::PADDING >= simdjson::SIMDJSON_PADDING);

// ---- Decoding one line -----------------------------------------------------------------------

// One simdjson parser reused line after line. The element it returns lives until the next parse.
class LineParser {
  public:
    // `line` must be followed by bounded_file::LineReader::PADDING readable bytes.
    std::optional<dom::element> parse_padded(std::string_view line) {
        return repair_and_parse(line, parser_.parse(line.data(), line.size(), false));
    }
    // For a line without padding behind it.
    std::optional<dom::element> parse_copy(std::string_view line) {
        copy_ = simdjson::padded_string(line);
        return repair_and_parse(std::string_view(copy_), parser_.parse(copy_));
    }

  private:
    // Lines that fail only for what a replacing text reader would have smoothed over are
    // repaired and parsed again.
    std::optional<dom::element> repair_and_parse(std::string_view text,
                                                 simdjson::simdjson_result<dom::element> result) {
        if (result.error() == simdjson::UTF8_ERROR) {
            result = reparse(text::decode_replacing(text));
            text = std::string_view(copy_.data(), copy_.size());
        }
        if (result.error() == simdjson::STRING_ERROR)
            result = reparse(json_lines::replace_lone_surrogates(text));
        if (result.error() != simdjson::SUCCESS) return std::nullopt;
        return result.value_unsafe();
    }

    simdjson::simdjson_result<dom::element> reparse(const std::string& text) {
        copy_ = simdjson::padded_string(text);
        return parser_.parse(copy_);
    }

    dom::parser parser_;
    simdjson::padded_string copy_;
};

// ---- Reading decoded values ------------------------------------------------------------------

Value to_value(dom::element element);

Map to_map(dom::object object) {
    Map map;
    for (dom::key_value_pair field : object) map.set(std::string(field.key), to_value(field.value));
    return map;
}

Value to_value(dom::element element) {
    switch (element.type()) {
        case dom::element_type::ARRAY: {
            // Kept in a local: a range over the result object itself would outlive it.
            const dom::array array = element.get_array().value_unsafe();
            List list;
            for (dom::element child : array) list.push_back(to_value(child));
            return list;
        }
        case dom::element_type::OBJECT:
            return to_map(element.get_object().value_unsafe());
        case dom::element_type::INT64:
            return Value(static_cast<long long>(element.get_int64().value_unsafe()));
        case dom::element_type::UINT64: {
            const std::uint64_t number = element.get_uint64().value_unsafe();
            if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return Value(static_cast<long long>(number));
            return Value(static_cast<double>(number));
        }
        case dom::element_type::DOUBLE:
            return Value(element.get_double().value_unsafe());
        case dom::element_type::STRING:
            return Value(element.get_string().value_unsafe());
        case dom::element_type::BOOL:
            return Value(element.get_bool().value_unsafe());
        case dom::element_type::NULL_VALUE:
            return Value();
    }
    return Value();
}

// The accessors below take a dom::element or the result of a member lookup, whose error (a
// missing member, a value that is not an object) reads as none.
template <class Json>
std::optional<dom::object> object_of(Json&& json) {
    dom::object object;
    if (json.get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
    return object;
}

template <class Json>
std::optional<dom::array> array_of(Json&& json) {
    dom::array array;
    if (json.get_array().get(array) != simdjson::SUCCESS) return std::nullopt;
    return array;
}

template <class Json>
std::optional<std::string_view> string_of(Json&& json) {
    std::string_view text;
    if (json.get_string().get(text) != simdjson::SUCCESS) return std::nullopt;
    return text;
}

bool is_number(simdjson::simdjson_result<dom::element> json) {
    dom::element value;
    if (json.get(value) != simdjson::SUCCESS) return false;
    const auto type = value.type();
    return type == dom::element_type::INT64 || type == dom::element_type::UINT64 ||
           type == dom::element_type::DOUBLE;
}

std::optional<std::string_view> string_in(const Value& map, std::string_view key) {
    const Value* value = map.get(key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return std::string_view(value->as_string());
}

// ---- The walk --------------------------------------------------------------------------------

// One pass of parse state over one transcript; see walk_session.
class SessionWalker {
  public:
    explicit SessionWalker(std::optional<std::set<std::string>> memory_keys)
        : state_{.histogram = vandrel::ToolHistogram(std::move(memory_keys))} {}

    void read_line(std::string_view raw) {
        const std::string_view line = text::strip(raw);
        if (line.empty()) return;
        const auto entry = parse_entry(line);
        if (!entry) {
            ++state_.invalid_entries;
            return;
        }
        ++state_.valid_entries;
        const auto type = string_of(entry->at_key("type"));
        if (type == "user") {
            user_entry(*entry);
        } else if (type == "assistant") {
            assistant_entry(*entry);
        }
    }

    // The walk's result; lines too long to be read count as lines that do not decode.
    ClaudeSessionWalk finish(std::size_t skipped_lines) && {
        for (const UsageTotals& response : responses_) state_.totals += response;
        state_.invalid_entries += static_cast<std::int64_t>(skipped_lines);
        return std::move(state_);
    }

  private:
    std::optional<dom::object> parse_entry(std::string_view line) {
        const auto value = parser_.parse_padded(line);
        if (!value) return std::nullopt;
        return object_of(*value);
    }

    // Tool results report whether a recorded shell command failed.
    void user_entry(dom::object entry) {
        const auto message = object_of(entry.at_key("message"));
        if (!message) return;
        const auto content = array_of(message->at_key("content"));
        if (!content) return;
        for (dom::element element : *content) {
            const auto block = object_of(element);
            if (!block || string_of(block->at_key("type")) != "tool_result") continue;
            const auto id = string_of(block->at_key("tool_use_id"));
            if (!id) continue;
            const auto found = command_index_.find(std::string(*id));
            bool failed = false;
            if (found == command_index_.end() ||
                block->at_key("is_error").get_bool().get(failed) != simdjson::SUCCESS)
                continue;
            state_.commands_by_id[found->second].second.set("failed", failed);
        }
    }

    void assistant_entry(dom::object entry) {
        const auto message = object_of(entry.at_key("message"));
        if (!message) return;
        if (const auto usage = object_of(message->at_key("usage")))
            count_usage(entry, *message, *usage);
        const auto content = array_of(message->at_key("content"));
        if (!content) return;
        for (dom::element element : *content) {
            const auto block = object_of(element);
            if (!block || string_of(block->at_key("type")) != "tool_use") continue;
            if (const auto name = string_of(block->at_key("name")))
                tool_use(*block, std::string(*name));
        }
    }

    void count_usage(dom::object entry, dom::object message, dom::object usage) {
        Value usage_value = to_map(usage);
        const UsageTotals line{
            .input_uncached = adapter::safe_int(usage_value["input_tokens"]),
            .cache_creation = adapter::safe_int(usage_value["cache_creation_input_tokens"]),
            .cache_read = adapter::safe_int(usage_value["cache_read_input_tokens"]),
            .output = adapter::safe_int(usage_value["output_tokens"]),
            .api_calls = 1,
        };
        const bool real_call = std::any_of(
            USAGE_TOKEN_KEYS.begin(), USAGE_TOKEN_KEYS.end(),
            [&](std::string_view key) { return adapter::safe_int(usage_value[key]) != 0; });
        const auto model = string_of(message.at_key("model"));
        if (real_call && model && !model->empty() && *model != SYNTHETIC_MODEL)
            state_.latest_model = std::string(*model);

        count_response(entry, message, line);
        state_.latest_usage = std::move(usage_value.as_map());

        if (!first_stable_taken_ && real_call) {
            first_stable_taken_ = true;
            const auto created = usage.at_key("cache_creation_input_tokens");
            if (is_number(created))
                state_.first_stable_tokens = adapter::safe_int(to_value(created.value_unsafe()));
        }
    }

    // Every content block of one response is a line of its own repeating the response's usage,
    // so a line of a response already counted replaces that response's usage instead of adding
    // another call.
    void count_response(dom::object entry, dom::object message, const UsageTotals& line) {
        const auto message_id = string_of(message.at_key("id"));
        if (message_id && !message_id->empty()) {
            std::string key(*message_id);
            key += '\n';
            key += string_of(entry.at_key("requestId")).value_or("");
            const auto [counted, first_line] =
                response_index_.try_emplace(std::move(key), responses_.size());
            if (!first_line) {
                responses_[counted->second] = line;
                return;
            }
        }
        responses_.push_back(line);
    }

    void tool_use(dom::object block, const std::string& name) {
        const auto input_object = object_of(block.at_key("input"));
        const Value input = input_object ? to_map(*input_object) : Map{};
        vandrel::ToolCall call;
        if (name == "Bash") call.command = string_in(input, "command");
        if (name == "Skill") call.skill = string_in(input, "skill");
        if (vandrel::is_tavrin_memory_tool(name)) call.memory_key = string_in(input, "key");
        state_.histogram.observe(name, call);
        voskel::classify_tool(name, input, state_.trace_agg);
        record_write(name, input);
        if (name == "Bash") record_command(block, input);
    }

    void record_write(const std::string& name, const Value& input) {
        if (!voskel::WRITE_TOOLS.contains(name) ||
            state_.written.size() >= voskel::MAX_WRITTEN_FILES)
            return;
        auto path = string_in(input, "file_path");
        if (!path) path = string_in(input, "notebook_path");
        if (!path || path->empty() || written_paths_.contains(std::string(*path))) return;
        std::string change = voskel::classify_write(name, fs::path(*path));
        written_paths_.emplace(*path);
        state_.written.push_back(Map{{"path", *path}, {"change", std::move(change)}});
    }

    void record_command(dom::object block, const Value& input) {
        const auto id = string_of(block.at_key("id"));
        if (!id) return;
        const auto command = string_in(input, "command");
        const std::string_view text = command ? text::strip(*command) : std::string_view();
        if (text.empty() || text.starts_with(OWN_COMMAND_PREFIX)) return;
        Map record{{"command", text}, {"failed", nullptr}};
        const auto [index, added] =
            command_index_.try_emplace(std::string(*id), state_.commands_by_id.size());
        if (added) {
            state_.commands_by_id.emplace_back(std::string(*id), std::move(record));
        } else {
            state_.commands_by_id[index->second].second = std::move(record);
        }
    }

    ClaudeSessionWalk state_;
    LineParser parser_;
    bool first_stable_taken_ = false;
    std::unordered_set<std::string> written_paths_;
    std::unordered_map<std::string, std::size_t> command_index_;
    // The usage of each counted response in order, summed once the walk ends: a sum kept along
    // the way could not take back a replaced usage once it had saturated.
    std::vector<UsageTotals> responses_;
    // Message id and request id of each counted response -> its place in responses_.
    std::unordered_map<std::string, std::size_t> response_index_;
};

}  // namespace

// ---- UsageTotals -----------------------------------------------------------------------------

UsageTotals& UsageTotals::operator+=(const UsageTotals& other) {
    input_uncached = saturating::add(input_uncached, other.input_uncached);
    cache_creation = saturating::add(cache_creation, other.cache_creation);
    cache_read = saturating::add(cache_read, other.cache_read);
    output = saturating::add(output, other.output);
    api_calls = saturating::add(api_calls, other.api_calls);
    return *this;
}

Map UsageTotals::token_map() const {
    const std::int64_t input =
        saturating::add(saturating::add(input_uncached, cache_creation), cache_read);
    return Map{{"input", static_cast<long long>(input)},
               {"output", static_cast<long long>(output)},
               {"cache_read", static_cast<long long>(cache_read)},
               {"cache_creation", static_cast<long long>(cache_creation)},
               {"input_uncached", static_cast<long long>(input_uncached)}};
}

// ---- Public readers --------------------------------------------------------------------------

std::optional<ClaudeSessionWalk> walk_session(const fs::path& path,
                                              std::optional<std::set<std::string>> memory_keys) {
    auto file = bounded_file::RegularFile::open(path);
    if (!file) return std::nullopt;
    if (file->size() > MAX_SESSION_BYTES) {
        log::debug("Session JSONL exceeds 50 MB cap: " + path.filename().string());
        return std::nullopt;
    }
    // A file that grows while it is read stays bounded line by line.
    bounded_file::LineReader lines(std::move(*file), MAX_SESSION_BYTES);
    SessionWalker walker(std::move(memory_keys));
    while (const auto line = lines.next()) walker.read_line(*line);
    if (lines.failed()) return std::nullopt;
    return std::move(walker).finish(lines.skipped());
}

std::optional<std::string> session_cwd(const fs::path& path) {
    bounded_file::LineReader lines(path, MAX_SESSION_BYTES);
    LineParser parser;
    for (std::size_t index = 0; index < CWD_SCAN_LINES; ++index) {
        const auto raw = lines.next();
        if (!raw) break;
        const std::string_view line = text::strip(*raw);
        // A member named cwd is spelled "cwd" in the line (JSON writers escape no letter).
        if (line.empty() || line.find("\"cwd\"") == std::string_view::npos) continue;
        const auto value = parser.parse_padded(line);
        const auto entry = value ? object_of(*value) : std::nullopt;
        if (!entry) continue;
        const auto cwd = string_of(entry->at_key("cwd"));
        if (cwd && !cwd->empty()) return std::string(*cwd);
    }
    return std::nullopt;
}

std::optional<double> commit_call_time(std::string_view line) {
    if (line.find("\"tool_use\"") == std::string_view::npos) return std::nullopt;
    // The command text holds "git commit" as such in the line too (JSON writers escape neither
    // letters nor blanks), so most tool calls are rejected before any parsing.
    if (line.find("git commit") == std::string_view::npos) return std::nullopt;
    thread_local LineParser parser;
    const auto value = parser.parse_copy(line);
    const auto entry = value ? object_of(*value) : std::nullopt;
    if (!entry) return std::nullopt;
    const auto message = object_of(entry->at_key("message"));
    const auto content = message ? array_of(message->at_key("content")) : std::nullopt;
    if (!content) return std::nullopt;
    for (dom::element element : *content) {
        const auto block = object_of(element);
        if (!block || string_of(block->at_key("type")) != "tool_use") continue;
        const auto input = object_of(block->at_key("input"));
        const auto command = input ? string_of(input->at_key("command")) : std::nullopt;
        if (!command || command->find("git commit") == std::string_view::npos) continue;
        const auto timestamp = entry->at_key("timestamp");
        return adapter::parse_iso_time(timestamp.error() ? Value()
                                                         : to_value(timestamp.value_unsafe()));
    }
    return std::nullopt;
}

}  // namespace tavrin::claude_code
