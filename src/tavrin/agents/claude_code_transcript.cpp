#include "tavrin/agents/claude_code_transcript.hpp"

#include <fcntl.h>
#include <simdjson.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>

#include "tavrin/agents/adapter.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/json_lines.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/saturating.hpp"
#include "tavrin/utils/sha256.hpp"
#include "tavrin/utils/simdjson_value.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/text_map.hpp"
#include "tavrin/utils/unique_fd.hpp"
#include "tavrin/utils/walk_checkpoint.hpp"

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

using simdjson_value::to_map;
using simdjson_value::to_value;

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

// The first member of each name, found in one pass over the object where a lookup per name
// would pass over it once each; a missing member reads as a failed lookup.
template <std::size_t N>
std::array<simdjson::simdjson_result<dom::element>, N> members(
    dom::object object, const std::array<std::string_view, N>& names) {
    std::array<simdjson::simdjson_result<dom::element>, N> found;
    found.fill(simdjson::simdjson_result<dom::element>(simdjson::NO_SUCH_FIELD));
    std::size_t missing = N;
    for (dom::key_value_pair field : object) {
        for (std::size_t i = 0; i < N; ++i) {
            if (field.key != names[i] || !found[i].error()) continue;
            found[i] = simdjson::simdjson_result<dom::element>(dom::element(field.value));
            if (--missing == 0) return found;
        }
    }
    return found;
}

bool is_number(simdjson::simdjson_result<dom::element> json) {
    dom::element value;
    if (json.get(value) != simdjson::SUCCESS) return false;
    const auto type = value.type();
    return type == dom::element_type::INT64 || type == dom::element_type::UINT64 ||
           type == dom::element_type::DOUBLE;
}

// The usage counts of one response line, read straight from the parsed line: a member that is
// repeated counts with its last value, as in the decoded object; a missing one counts as 0.
UsageTotals usage_counts(dom::object usage) {
    std::array<std::int64_t, USAGE_TOKEN_KEYS.size()> counts{};
    for (dom::key_value_pair field : usage) {
        const auto key = std::find(USAGE_TOKEN_KEYS.begin(), USAGE_TOKEN_KEYS.end(), field.key);
        if (key == USAGE_TOKEN_KEYS.end()) continue;
        std::int64_t& count = counts[static_cast<std::size_t>(key - USAGE_TOKEN_KEYS.begin())];
        // Counts are written as plain integers; anything else goes the long way.
        if (field.value.get_int64().get(count) != simdjson::SUCCESS)
            count = adapter::safe_int(to_value(field.value));
    }
    return UsageTotals{.input_uncached = counts[0],
                       .cache_creation = counts[1],
                       .cache_read = counts[2],
                       .output = counts[3],
                       .api_calls = 1};
}

// The tool-input members that the readers of a tool call look at: the trace's (by its
// vocabulary), the histogram's and the walk's own.
const TextSet& read_input_keys() {
    static const TextSet keys = [] {
        const session_facts::ToolVocabulary& vocab = session_facts::CLAUDE_VOCAB;
        TextSet names{"command", "skill", "key", "file_path", "notebook_path"};
        for (const auto* list :
             {&vocab.read_path_keys, &vocab.read_label_keys, &vocab.write_path_keys,
              &vocab.agent_label_keys, &vocab.web_label_keys, &vocab.command_keys})
            names.insert(list->begin(), list->end());
        return names;
    }();
    return keys;
}

// The members of a tool input that are read, each as its last occurrence has it; every reader
// takes only text, so any other value becomes null. The rest (an edit's old and new text, say)
// is never copied out of the line.
Map read_input(dom::object input) {
    Map read;
    for (dom::key_value_pair field : input) {
        if (!read_input_keys().contains(field.key)) continue;
        std::string_view text;
        read.set(std::string(field.key),
                 field.value.get_string().get(text) == simdjson::SUCCESS ? Value(text) : Value());
    }
    return read;
}

// ---- The walk --------------------------------------------------------------------------------

// The lines of one response follow each other, so only the last responses counted may still see
// a line of theirs. A remembered walk keeps the responses of this many of the last keys as they
// are; those before are folded into one sum and known by the digest of their key alone.
constexpr std::size_t RECENT_KEYS = 16;

// The 64-bit FNV-1a digest of a response key. Two keys of one digest cost no more than a full
// walk: a new response taken for a folded one starts the walk over.
std::uint64_t key_digest(std::string_view key) {
    std::uint64_t digest = 0xcbf29ce484222325ULL;
    for (const char c : key) {
        digest ^= static_cast<unsigned char>(c);
        digest *= 0x100000001b3ULL;
    }
    return digest;
}

constexpr std::size_t DIGEST_DIGITS = 16;

// Sorted digests as one text of 16 hex digits each.
std::string digests_text(const std::vector<std::uint64_t>& digests) {
    std::string text(digests.size() * DIGEST_DIGITS, '0');
    for (std::size_t i = 0; i < digests.size(); ++i) {
        char* const end = text.data() + (i + 1) * DIGEST_DIGITS;
        char digits[DIGEST_DIGITS];
        const auto written = std::to_chars(digits, digits + DIGEST_DIGITS, digests[i], 16).ptr;
        std::copy(digits, written, end - (written - digits));
    }
    return text;
}

// The digests of a digests_text(); none for a text of another form or out of order.
std::optional<std::vector<std::uint64_t>> digests_of(std::string_view text) {
    if (text.size() % DIGEST_DIGITS != 0) return std::nullopt;
    std::vector<std::uint64_t> digests(text.size() / DIGEST_DIGITS);
    for (std::size_t i = 0; i < digests.size(); ++i) {
        const char* const begin = text.data() + i * DIGEST_DIGITS;
        const auto [end, error] = std::from_chars(begin, begin + DIGEST_DIGITS, digests[i], 16);
        if (error != std::errc() || end != begin + DIGEST_DIGITS) return std::nullopt;
    }
    if (!std::is_sorted(digests.begin(), digests.end())) return std::nullopt;
    return digests;
}

// One pass of parse state over one transcript; see walk_session.
class SessionWalker {
  public:
    // `file_bytes` sizes the lists of responses, which grow with the file.
    SessionWalker(std::optional<std::set<std::string>> memory_keys, std::uintmax_t file_bytes)
        : state_{.histogram = tool_histogram::ToolHistogram(std::move(memory_keys))} {
        // Moving a grown list touches fresh memory once more: room for a response and a
        // command per KiB of the file (their lines take more) and an id of 64 bytes each is
        // made up front; memory that is reserved and never written costs nothing.
        const auto expected = static_cast<std::size_t>(file_bytes / 1024);
        responses_.reserve(expected);
        response_of_key_.reserve(expected);
        response_keys_.reserve(expected, expected * 64);
        state_.commands_by_id.reserve(expected);
        command_ids_.reserve(expected, expected * 64);
    }

    void read_line(std::string_view raw) {
        const std::string_view line = text::strip(raw);
        if (line.empty()) return;
        const auto entry = parse_entry(line);
        if (!entry) {
            ++state_.invalid_entries;
            return;
        }
        ++state_.valid_entries;
        const auto [type, message, request_id] =
            members<3>(*entry, {"type", "message", "requestId"});
        const auto kind = string_of(type);
        if (kind != "user" && kind != "assistant") return;
        const auto message_object = object_of(message);
        if (!message_object) return;
        if (kind == "user") {
            user_entry(*message_object);
        } else {
            assistant_entry(*message_object, string_of(request_id), line);
        }
    }

    // What the telemetry is made of so far: the responses of the last keys counted as they are
    // (with their keys, so that a later line of one still replaces its usage), the sum of those
    // before them with a digest of each of their keys, the latest model, the first stable tokens
    // and the histogram.
    Value telemetry_state() const {
        const std::size_t recent = first_recent_response();
        std::vector<std::optional<std::size_t>> key_of_response(responses_.size());
        for (std::size_t key = 0; key < response_of_key_.size(); ++key)
            key_of_response[response_of_key_[key]] = key;
        const auto [folded, folded_keys] = folded_before(recent, key_of_response);
        List responses;
        responses.reserve(responses_.size() - recent);
        for (std::size_t i = recent; i < responses_.size(); ++i) {
            const auto key = key_of_response[i];
            responses.emplace_back(
                List{key ? Value(response_keys_.text(*key)) : Value(), usage_state(responses_[i])});
        }
        return Map{
            {"folded", usage_state(folded)},
            {"folded_keys", digests_text(folded_keys)},
            {"responses", std::move(responses)},
            {"model", state_.latest_model ? Value(*state_.latest_model) : Value()},
            {"first_stable_taken", first_stable_taken_},
            {"first_stable_tokens", state_.first_stable_tokens
                                        ? Value(static_cast<long long>(*state_.first_stable_tokens))
                                        : Value()},
            {"histogram", state_.histogram.state()}};
    }

    // Takes up a telemetry_state() into a fresh walker; false for a state of another shape,
    // after which the walker is spoilt and a fresh one walks the whole file.
    bool restore_telemetry(const Value& state,
                           const std::optional<std::set<std::string>>& memory_keys) {
        const Value* folded = state.get("folded");
        const Value* folded_keys = state.get("folded_keys");
        const Value* responses = state.get("responses");
        const Value* model = state.get("model");
        const Value* taken = state.get("first_stable_taken");
        const Value* stable = state.get("first_stable_tokens");
        const Value* histogram_state = state.get("histogram");
        if (folded == nullptr || folded_keys == nullptr || !folded_keys->is_string() ||
            responses == nullptr || !responses->is_list() || model == nullptr ||
            !(model->is_null() || model->is_string()) || taken == nullptr || !taken->is_bool() ||
            stable == nullptr || !(stable->is_null() || stable->is_int()) ||
            histogram_state == nullptr)
            return false;
        const auto folded_usage = restored_usage(*folded);
        auto digests = digests_of(folded_keys->as_string());
        if (!folded_usage || !digests) return false;
        auto histogram = tool_histogram::ToolHistogram::restored(*histogram_state, memory_keys);
        if (!histogram) return false;
        for (const Value& response : responses->as_list()) {
            const auto restored = restored_response(response);
            if (!restored) return false;
            const auto& [key, usage] = *restored;
            if (key) {
                const auto [number, added] = response_keys_.insert(*key);
                if (!added) return false;  // a state lists each key once
                last_key_ = number;
                response_of_key_.push_back(responses_.size());
            }
            responses_.push_back(usage);
        }
        folded_ = *folded_usage;
        folded_keys_ = std::move(*digests);
        if (model->is_string()) state_.latest_model = model->as_string();
        first_stable_taken_ = taken->as_bool();
        if (stable->is_int()) state_.first_stable_tokens = stable->as_int();
        state_.histogram = std::move(*histogram);
        return true;
    }

    // A line of a response folded into a restored state came again: its usage can no longer be
    // replaced, so this walk's answer is void and the whole file has to be walked.
    bool needs_full_walk() const { return repeats_folded_; }

    // The walk's result; lines too long to be read count as lines that do not decode.
    ClaudeSessionWalk finish(std::size_t skipped_lines) && {
        state_.totals = folded_;
        for (const UsageTotals& response : responses_) state_.totals += response;
        state_.invalid_entries += static_cast<std::int64_t>(skipped_lines);
        state_.latest_usage = latest_usage();
        return std::move(state_);
    }

  private:
    // Where the responses of the last RECENT_KEYS keys start: those before are folded into a
    // checkpoint's sum. Responses without a key never come again, so without keys all are.
    std::size_t first_recent_response() const {
        const std::size_t keys = response_of_key_.size();
        if (keys == 0) return responses_.size();
        return response_of_key_[keys - std::min(keys, RECENT_KEYS)];
    }

    // The sum and the sorted key digests of the responses before `recent` (numbered by
    // `key_of_response` when they have a key), with those folded into a restored state.
    std::pair<UsageTotals, std::vector<std::uint64_t>> folded_before(
        std::size_t recent, const std::vector<std::optional<std::size_t>>& key_of_response) const {
        UsageTotals sum = folded_;
        std::vector<std::uint64_t> digests = folded_keys_;
        const auto earlier = static_cast<std::ptrdiff_t>(digests.size());
        for (std::size_t i = 0; i < recent; ++i) {
            sum += responses_[i];
            if (const auto key = key_of_response[i])
                digests.push_back(key_digest(response_keys_.text(*key)));
        }
        std::sort(digests.begin() + earlier, digests.end());
        std::inplace_merge(digests.begin(), digests.begin() + earlier, digests.end());
        return {sum, std::move(digests)};
    }

    // The four counts of a usage and its number of calls, as a state holds them.
    static List usage_state(const UsageTotals& usage) {
        return List{static_cast<long long>(usage.input_uncached),
                    static_cast<long long>(usage.cache_creation),
                    static_cast<long long>(usage.cache_read), static_cast<long long>(usage.output),
                    static_cast<long long>(usage.api_calls)};
    }

    static std::optional<UsageTotals> restored_usage(const Value& state) {
        if (!state.is_list() || state.as_list().size() != 5) return std::nullopt;
        const List& counts = state.as_list();
        for (const Value& count : counts)
            if (!count.is_int()) return std::nullopt;
        return UsageTotals{.input_uncached = counts[0].as_int(),
                           .cache_creation = counts[1].as_int(),
                           .cache_read = counts[2].as_int(),
                           .output = counts[3].as_int(),
                           .api_calls = counts[4].as_int()};
    }

    // One response of a telemetry state: [key or null, its usage].
    static std::optional<std::pair<std::optional<std::string_view>, UsageTotals>> restored_response(
        const Value& response) {
        if (!response.is_list() || response.as_list().size() != 2) return std::nullopt;
        const List& fields = response.as_list();
        if (!(fields[0].is_null() || fields[0].is_string())) return std::nullopt;
        const auto usage = restored_usage(fields[1]);
        if (!usage) return std::nullopt;
        std::optional<std::string_view> key;
        if (fields[0].is_string()) key = fields[0].as_string();
        return std::pair(key, *usage);
    }

    std::optional<dom::object> parse_entry(std::string_view line) {
        const auto value = parser_.parse_padded(line);
        if (!value) return std::nullopt;
        return object_of(*value);
    }

    // Tool results report whether a recorded shell command failed.
    void user_entry(dom::object message) {
        if (command_ids_.empty()) return;
        const auto content = array_of(message.at_key("content"));
        if (!content) return;
        for (dom::element element : *content) {
            const auto block = object_of(element);
            if (!block || string_of(block->at_key("type")) != "tool_result") continue;
            const auto id = string_of(block->at_key("tool_use_id"));
            if (!id) continue;
            const auto number = command_ids_.find(*id);
            bool failed = false;
            if (!number || block->at_key("is_error").get_bool().get(failed) != simdjson::SUCCESS)
                continue;
            state_.commands_by_id[*number].failed = failed;
        }
    }

    void assistant_entry(dom::object message, std::optional<std::string_view> request_id,
                         std::string_view line) {
        const auto [content_member, usage_member, model, message_id] =
            members<4>(message, {"content", "usage", "model", "id"});
        if (const auto usage = object_of(usage_member)) {
            count_usage(*usage, string_of(model), string_of(message_id), request_id);
            // Only the last response's usage is reported: its line is kept and decoded at the end.
            latest_usage_line_.assign(line);
        }
        const auto content = array_of(content_member);
        if (!content) return;
        for (dom::element element : *content) {
            const auto block = object_of(element);
            if (!block || string_of(block->at_key("type")) != "tool_use") continue;
            if (const auto name = string_of(block->at_key("name"))) tool_use(*block, *name);
        }
    }

    void count_usage(dom::object usage, std::optional<std::string_view> model,
                     std::optional<std::string_view> message_id,
                     std::optional<std::string_view> request_id) {
        const UsageTotals line = usage_counts(usage);
        const bool real_call = line.input_uncached != 0 || line.cache_creation != 0 ||
                               line.cache_read != 0 || line.output != 0;
        if (real_call && model && !model->empty() && *model != SYNTHETIC_MODEL) {
            if (state_.latest_model) {
                state_.latest_model->assign(*model);  // the buffer is reused line after line
            } else {
                state_.latest_model.emplace(*model);
            }
        }

        count_response(message_id, request_id, line);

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
    void count_response(std::optional<std::string_view> message_id,
                        std::optional<std::string_view> request_id, const UsageTotals& line) {
        if (!message_id || message_id->empty()) {
            responses_.push_back(line);
            return;
        }
        response_key_.assign(*message_id);
        response_key_ += '\n';
        response_key_ += request_id.value_or("");
        // The lines of one response follow each other: most are found without a lookup.
        if (response_keys_.empty() || response_keys_.text(last_key_) != response_key_) {
            const auto [key, first_line] = response_keys_.insert(response_key_);
            last_key_ = key;
            if (first_line) {
                if (!folded_keys_.empty() &&
                    std::binary_search(folded_keys_.begin(), folded_keys_.end(),
                                       key_digest(response_key_)))
                    repeats_folded_ = true;
                response_of_key_.push_back(responses_.size());
                responses_.push_back(line);
                return;
            }
        }
        responses_[response_of_key_[last_key_]] = line;
    }

    // The usage of the last line that had one, decoded as the line was when it was counted.
    std::optional<Map> latest_usage() {
        if (latest_usage_line_.empty()) return std::nullopt;
        const auto value = parser_.parse_copy(latest_usage_line_);
        const auto entry = value ? object_of(*value) : std::nullopt;
        const auto message = entry ? object_of(entry->at_key("message")) : std::nullopt;
        const auto usage = message ? object_of(message->at_key("usage")) : std::nullopt;
        if (!usage) return std::nullopt;
        return to_map(*usage);
    }

    void tool_use(dom::object block, std::string_view name) {
        const auto input_object = object_of(block.at_key("input"));
        const Value input = input_object ? read_input(*input_object) : Map{};
        tool_histogram::ToolCall call;
        if (name == "Bash") call.command = input.members().text_view("command");
        if (name == "Skill") call.skill = input.members().text_view("skill");
        if (tool_histogram::is_tavrin_memory_tool(name))
            call.memory_key = input.members().text_view("key");
        state_.histogram.observe(name, call);
        session_facts::classify_tool(name, input, state_.trace_agg);
        record_write(name, input);
        if (name == "Bash") record_command(block, input);
    }

    void record_write(std::string_view name, const Value& input) {
        if (!session_facts::WRITE_TOOLS.contains(name) ||
            state_.written.size() >= session_facts::MAX_WRITTEN_FILES)
            return;
        auto path = input.members().text_view("file_path");
        if (!path) path = input.members().text_view("notebook_path");
        if (!path || path->empty() || written_paths_.contains(*path)) return;
        std::string change = session_facts::classify_write(name, fs::path(*path));
        written_paths_.emplace(*path);
        state_.written.push_back(Map{{"path", *path}, {"change", std::move(change)}});
    }

    void record_command(dom::object block, const Value& input) {
        const auto id = string_of(block.at_key("id"));
        if (!id) return;
        const auto command = input.members().text_view("command");
        const std::string_view text = command ? text::strip(*command) : std::string_view();
        if (text.empty() || text.starts_with(OWN_COMMAND_PREFIX)) return;
        ShellCommand recorded{.id = std::string(*id), .command = std::string(text)};
        // The index numbers ids in the order commands_by_id lists them.
        const auto [number, added] = command_ids_.insert(*id);
        if (added) {
            state_.commands_by_id.push_back(std::move(recorded));
        } else {
            state_.commands_by_id[number] = std::move(recorded);
        }
    }

    ClaudeSessionWalk state_;
    LineParser parser_;
    bool first_stable_taken_ = false;
    TextSet written_paths_;
    TextIndex command_ids_;  // the tool-use ids of commands_by_id
    // The usage of each counted response in order, summed once the walk ends: a sum kept along
    // the way could not take back a replaced usage once it had saturated. A restored walker
    // holds only the responses that followed those folded into its state.
    std::vector<UsageTotals> responses_;
    // The responses folded into a restored state: their sum, and the sorted digests of their
    // keys, which tell a line of one of them from a new response.
    UsageTotals folded_;
    std::vector<std::uint64_t> folded_keys_;
    bool repeats_folded_ = false;
    // Message id and request id of each counted response, and each key's place in responses_.
    TextIndex response_keys_;
    std::vector<std::size_t> response_of_key_;
    std::size_t last_key_ = 0;  // the number of the last key counted
    std::string response_key_;  // the key of the line at hand, its buffer reused
    std::string latest_usage_line_;
};

}  // namespace

// ---- ShellCommand ----------------------------------------------------------------------------

Map ShellCommand::record() const {
    return Map{{"command", command}, {"failed", failed ? Value(*failed) : Value()}};
}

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
    SessionWalker walker(std::move(memory_keys), file->size());
    // A file that grows while it is read stays bounded line by line.
    bounded_file::LineReader lines(std::move(*file), MAX_SESSION_BYTES);
    while (const auto line = lines.next()) walker.read_line(*line);
    if (lines.failed()) return std::nullopt;
    return std::move(walker).finish(lines.skipped());
}

namespace {

// What a telemetry state depends on besides the transcript: this build's walker and the
// allow-list of memory reads.
std::string telemetry_kind(const std::optional<std::set<std::string>>& memory_keys) {
    std::string kind = std::string("claude-code telemetry ") + TAVRIN_VERSION + " 2";
    if (!memory_keys) return kind + " no memory keys";
    std::string keys;
    for (const std::string& key : *memory_keys) keys += key + '\n';
    return kind + " memory keys " + sha256_hex(keys);
}

// A second descriptor of the same open file, for the reader while the checkpoint reads the first.
std::optional<bounded_file::RegularFile> duplicate(const bounded_file::RegularFile& file) {
    unique_fd::UniqueFd copy(::fcntl(file.descriptor(), F_DUPFD_CLOEXEC, 0));
    if (copy.get() < 0) return std::nullopt;
    auto adopted = bounded_file::RegularFile::adopt(std::move(copy));
    if (!adopted) return std::nullopt;
    return std::move(*adopted);
}

TelemetryWalk telemetry_of(ClaudeSessionWalk&& walk) {
    return TelemetryWalk{.totals = walk.totals,
                         .histogram = std::move(walk.histogram),
                         .latest_model = std::move(walk.latest_model),
                         .first_stable_tokens = walk.first_stable_tokens};
}

}  // namespace

namespace {

// Where a walk is remembered: the store, the transcript's path and the kind of its state.
struct CheckpointPlace {
    const fs::path& store;
    const fs::path& path;
    std::string kind;
};

// Walks `file` from `start` on with `walker` (holding the walk up to `start`) and remembers the
// walk at `place`. None when the file cannot be read, or when the walker needs the full walk.
std::optional<TelemetryWalk> walk_on(const bounded_file::RegularFile& file, std::uint64_t start,
                                     SessionWalker& walker, const CheckpointPlace* place) {
    auto reader_file = duplicate(file);
    if (!reader_file || ::lseek(reader_file->descriptor(), static_cast<off_t>(start), SEEK_SET) < 0)
        return std::nullopt;
    bounded_file::LineReader lines(std::move(*reader_file), MAX_SESSION_BYTES);
    // A last line without its line end may still be being written: the checkpoint stops before
    // it, and it is walked after the checkpoint is taken, as the full walk would walk it now.
    std::optional<std::string_view> open_line;
    while (const auto line = lines.next()) {
        if (lines.last_line_open()) {
            open_line = line;
            break;
        }
        walker.read_line(*line);
        if (walker.needs_full_walk()) return std::nullopt;
    }
    if (lines.failed()) return std::nullopt;
    const std::uint64_t walked = start + lines.consumed() - (open_line ? open_line->size() : 0);
    if (place && walked > start)
        walk_checkpoint::save(place->store, place->path, file, place->kind,
                              {.offset = walked, .state = walker.telemetry_state()});
    if (open_line) walker.read_line(*open_line);
    if (walker.needs_full_walk()) return std::nullopt;
    return telemetry_of(std::move(walker).finish(lines.skipped()));
}

}  // namespace

std::optional<TelemetryWalk> walk_telemetry(const fs::path& path,
                                            const std::optional<std::set<std::string>>& memory_keys,
                                            const std::optional<fs::path>& store) {
    const auto file = bounded_file::RegularFile::open(path);
    if (!file) return std::nullopt;
    if (file->size() > MAX_SESSION_BYTES) {
        log::debug("Session JSONL exceeds 50 MB cap: " + path.filename().string());
        return std::nullopt;
    }
    std::optional<CheckpointPlace> place;
    if (store) place.emplace(*store, path, telemetry_kind(memory_keys));
    const auto checkpoint =
        place ? walk_checkpoint::load(place->store, path, *file, place->kind) : std::nullopt;
    if (checkpoint) {
        SessionWalker resumed(memory_keys, file->size());
        if (resumed.restore_telemetry(checkpoint->state, memory_keys)) {
            auto walk = walk_on(*file, checkpoint->offset, resumed, &*place);
            if (!resumed.needs_full_walk()) return walk;
        }
    }
    SessionWalker walker(memory_keys, file->size());
    return walk_on(*file, 0, walker, place ? &*place : nullptr);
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
    // The command text holds "git commit" as such in the line too (JSON writers escape neither
    // letters nor blanks): the rare phrase rejects nearly every line before any parsing.
    if (!text::contains(line, "git commit") || !text::contains(line, "\"tool_use\""))
        return std::nullopt;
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
