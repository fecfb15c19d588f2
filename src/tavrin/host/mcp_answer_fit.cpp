#include "tavrin/host/mcp_answer_fit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "tavrin/host/mcp_arguments.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::mcp_answer_fit {
namespace {

// What one cut left out, for the note.
struct Cut {
    std::string where;  // the member's path in the answer ("" for the answer itself)
    std::size_t kept = 0;
    std::size_t of = 0;
    std::string_view unit;           // "entries", "lines", "bytes"
    std::vector<std::string> names;  // of the entries left out, up to NAMES_SHOWN
};

std::string indented(const Value& value) {
    return json::dump(value, {.layout = json::Layout::indented});
}

// How many bytes a text takes in the reply: alone, or as a string of the document the reply
// carries, escaped twice.
using Measure = std::function<std::size_t(std::string_view)>;

// How often `c` stands in `text` (memchr: the dumps measured run to megabytes).
std::size_t occurrences(std::string_view text, char c) {
    std::size_t found = 0;
    for (const char* at = text.data();
         const void* next = std::memchr(at, c, text.size() - (at - text.data())); ++found)
        at = static_cast<const char*>(next) + 1;
    return found;
}

// What a dump of ours (all ASCII: every other character is escaped in it) takes in a reply,
// which escapes its quotes, backslashes and line ends once more.
std::size_t dump_size(std::string_view dump) {
    return dump.size() + occurrences(dump, '"') + occurrences(dump, '\\') + occurrences(dump, '\n');
}

std::size_t in_document(std::string_view text) {
    return dump_size(json::dump(Value(std::string(text)), {.layout = json::Layout::compact}));
}

// What a value written at `depth` takes: its own dump, each line of it indented two spaces more
// per level.
std::size_t size_at(const Value& value, std::size_t depth) {
    const std::string dump = indented(value);
    return dump_size(dump) + occurrences(dump, '\n') * 2 * depth;
}

bool continues_character(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// A start of `text` that takes at most `budget` bytes, near the longest, ending inside no
// character. A text takes at least a byte per byte, so the start is no longer than the budget;
// each step scales it down by how far it overshot, a few steps for any text.
std::size_t start_within(std::string_view text, std::size_t budget, const Measure& measure) {
    std::size_t length = std::min(text.size(), budget);
    for (std::size_t taken = measure(text.substr(0, length)); taken > budget && length > 0;
         taken = measure(text.substr(0, length)))
        length = std::min(length - 1, static_cast<std::size_t>(static_cast<double>(length) *
                                                               static_cast<double>(budget) /
                                                               static_cast<double>(taken)));
    while (length > 0 && length < text.size() && continues_character(text[length])) --length;
    return length;
}

std::size_t line_count(std::string_view text) {
    return occurrences(text, '\n') + (text.empty() || text.back() == '\n' ? 0 : 1);
}

// `text` cut to `budget`: at the last line end that fits, unless that keeps less than half of
// what fits (a long line after short ones), else inside the line.
std::string cut_text(std::string_view text, std::size_t budget, const Measure& measure,
                     const std::string& where, std::vector<Cut>& cuts) {
    const std::size_t fits = start_within(text, budget, measure);
    const std::size_t line_end = text.substr(0, fits).rfind('\n');
    if (line_end != std::string_view::npos && 2 * line_end >= fits) {
        const std::string_view kept = text.substr(0, line_end);
        cuts.push_back({where, line_count(kept), line_count(text), "lines"});
        return std::string(kept);
    }
    cuts.push_back({where, fits, text.size(), "bytes"});
    return std::string(text.substr(0, fits));
}

// One member of a list or map, with what it takes written in place.
struct Member {
    std::string where;
    const std::string* key;  // none in a list
    const Value* value;
    std::size_t size;     // the value's own
    std::size_t framing;  // its key, indentation and separator
};

// How deep a cut goes into the members of members.
constexpr std::size_t DEEPEST_CUT = 16;

// What names a member, so that a narrower call can ask for one left out: a map's key, or the
// "key", "id", "slug", "domain" or "name" of a list's item, else the name of its cached row's
// "contextType" ("memory:build-flags"); none for an item with none.
std::optional<std::string> name_of(const std::string* key, const Value& value) {
    if (key != nullptr) return *key;
    if (!value.is_map()) return std::nullopt;
    for (std::string_view field : {"key", "id", "slug", "domain", "name"}) {
        const Value& named = value[field];
        if (named.is_string() && !named.as_string().empty()) return named.as_string();
        if (named.is_int()) return std::to_string(named.as_int());
    }
    const Value& context_type = value["contextType"];
    if (!context_type.is_string()) return std::nullopt;
    const std::string& typed = context_type.as_string();
    const std::size_t colon = typed.find(':');
    if (colon == std::string::npos || colon + 1 == typed.size()) return std::nullopt;
    return typed.substr(colon + 1);
}

// The names of the first NAMES_SHOWN members of `container` from `first` on that have one.
std::vector<std::string> names_from(const Value& container, std::size_t first) {
    std::vector<std::string> names;
    const auto take = [&](const std::string* key, const Value& value) {
        if (names.size() == NAMES_SHOWN) return;
        if (std::optional<std::string> name = name_of(key, value))
            names.push_back(mcp_arguments::shown(*name));
    };
    std::size_t index = 0;
    if (container.is_list()) {
        for (const Value& item : container.as_list())
            if (index++ >= first) take(nullptr, item);
    } else if (container.is_map()) {
        for (const auto& [key, member] : container.as_map())
            if (index++ >= first) take(&key, member);
    }
    return names;
}

std::size_t member_count(const Value& container) {
    if (container.is_list()) return container.as_list().size();
    return container.is_map() ? container.as_map().size() : 0;
}

// The empty document of `value`'s kind.
Value emptied(const Value& value) { return value.is_list() ? Value(List{}) : Value(Map{}); }

class Cutter {
  public:
    explicit Cutter(std::vector<Cut>& cuts) : cuts_(cuts) {}

    // `value`, which takes `size` written at `depth`, within `budget`.
    Value fit(const Value& value, std::size_t size, std::size_t budget, const std::string& where,
              std::size_t depth) {
        if (size <= budget) return value;
        if (value.is_string())
            return cut_text(value.as_string(), budget, in_document, where, cuts_);
        if (!value.is_list() && !value.is_map()) return value;
        const std::size_t count = member_count(value);
        if (count == 0) return value;
        // Each level measures its members afresh; past a few levels a member too large is left
        // out whole, so that the work stays a small multiple of the answer's size.
        if (depth >= DEEPEST_CUT) {
            cuts_.push_back({where, 0, count, "entries", names_from(value, 0)});
            return emptied(value);
        }
        return fit_members(value, members_of(value, where, depth), budget, where, depth);
    }

  private:
    static std::vector<Member> members_of(const Value& value, const std::string& where,
                                          std::size_t depth) {
        // The indentation of a member, its line end and comma.
        const std::size_t framing = 2 * (depth + 1) + 3;
        std::vector<Member> members;
        if (value.is_list()) {
            const List& items = value.as_list();
            for (std::size_t index = 0; index < items.size(); ++index)
                members.push_back({fmt::format("{}[{}]", where, index), nullptr, &items[index],
                                   size_at(items[index], depth + 1), framing});
        } else {
            for (const auto& [key, member] : value.as_map())
                members.push_back({where.empty() ? key : where + "." + key, &key, &member,
                                   size_at(member, depth + 1), framing + in_document(key) + 2});
        }
        return members;
    }

    // The members kept: all but one far larger than the others, which is cut inside; else those
    // before the first that no longer fits (the first one cut inside when not even it fits,
    // none when its key alone does not).
    Value fit_members(const Value& whole, const std::vector<Member>& members, std::size_t budget,
                      const std::string& where, std::size_t depth) {
        // The brackets and the closing line.
        const std::size_t frame = 2 * depth + 4;
        budget -= std::min(budget, frame);
        std::size_t total = 0;
        for (const Member& member : members) total += member.size + member.framing;
        const auto largest = std::ranges::max_element(
            members, {}, [](const Member& member) { return member.size + member.framing; });
        const std::size_t rest = total - largest->size;
        Value kept = whole.is_list() ? Value(List{}) : Value(Map{});
        if (rest <= budget / 2) {
            for (const Member& member : members)
                add(kept, member,
                    &member == &*largest
                        ? fit(*member.value, member.size, budget - rest, member.where, depth + 1)
                        : *member.value);
            return kept;
        }
        std::size_t used = 0;
        std::size_t count = 0;
        for (; count < members.size(); ++count) {
            used += members[count].size + members[count].framing;
            if (used > budget) break;
        }
        if (count == 0 && members.front().framing < budget) {
            const Member& first = members.front();
            add(kept, first,
                fit(*first.value, first.size, budget - first.framing, first.where, depth + 1));
            count = 1;
        } else {
            for (std::size_t index = 0; index < count; ++index)
                add(kept, members[index], *members[index].value);
        }
        if (count < members.size())
            cuts_.push_back({where, count, members.size(), "entries", names_from(whole, count)});
        return kept;
    }

    static void add(Value& kept, const Member& member, Value value) {
        if (member.key == nullptr)
            kept.as_list().push_back(std::move(value));
        else
            kept.as_map().set(*member.key, std::move(value));
    }

    std::vector<Cut>& cuts_;
};

std::string describe(const Cut& cut) {
    const std::string subject = cut.where.empty() ? "the answer" : "`" + cut.where + "`";
    if (cut.unit == "bytes")
        return fmt::format("{}: cut after {} of its {} bytes", subject, cut.kept, cut.of);
    const std::size_t left_out = cut.of - cut.kept;
    std::string described =
        fmt::format("{}: {} of its {} {} left out", subject, left_out, cut.of, cut.unit);
    if (cut.names.empty()) return described;
    const std::size_t unnamed = left_out - cut.names.size();
    return fmt::format("{} ({}{})", described, fmt::join(cut.names, ", "),
                       unnamed > 0 ? fmt::format(", and {} more", unnamed) : "");
}

// What the cuts left out, then `advice`, within `budget` bytes as a reply writes them: the cuts
// that do not fit are left unsaid.
std::string note_of(const std::vector<Cut>& cuts, std::string_view advice, std::size_t budget) {
    const std::string head = "This answer was cut to fit one reply";
    const std::string tail = ". " + std::string(advice);
    std::string listed;
    for (const Cut& cut : cuts) {
        const std::string part = (listed.empty() ? ": " : "; ") + describe(cut);
        if (written_size(head + listed + part + tail) > budget) {
            const std::string unsaid = (listed.empty() ? ": " : "; ") + std::string("\u2026");
            if (written_size(head + listed + unsaid + tail) <= budget) listed += unsaid;
            break;
        }
        listed += part;
    }
    std::string note = head + listed + tail;
    note.resize(start_within(note, budget, written_size));
    return note;
}

// The share of `budget` a note may take, and so what is left of it for the answer.
std::size_t note_budget(std::size_t budget) { return std::min(NOTE_MAX_BYTES, budget / 4); }

constexpr std::string_view NARROWEST =
    "This call is the narrowest the tool takes: what was left out cannot be read through it.";

// Whether `value` gives the argument at all: a null, an empty text or an empty list reads as
// none, as the tools read them.
bool given(const Value* value) {
    if (value == nullptr || value->is_null()) return false;
    if (value->is_string()) return !value->as_string().empty();
    return !value->is_list() || !value->as_list().empty();
}

}  // namespace

std::size_t written_size(std::string_view text) {
    // The reply's own writer, less the quotes around the text.
    return json::dump(Value(std::string(text)), {.layout = json::Layout::compact}).size() - 2;
}

std::string advice(Narrowings narrowings, const Map& arguments) {
    std::vector<std::string_view> open;
    for (const Narrowing& narrowing : narrowings) {
        const bool passed = given(arguments.find(narrowing.argument));
        if (passed && narrowing.reads_one) return std::string(NARROWEST);
        if (!passed) open.push_back(narrowing.advice);
    }
    if (open.empty()) return std::string(NARROWEST);
    return fmt::format("{}", fmt::join(open, " "));
}

Fitted fit_text(std::string text, std::string_view advice, std::size_t budget) {
    if (written_size(text) <= budget) return {std::move(text), std::nullopt};
    const std::size_t for_note = note_budget(budget);
    std::vector<Cut> cuts;
    std::string kept = cut_text(text, budget - for_note, written_size, "", cuts);
    return {std::move(kept), note_of(cuts, advice, for_note)};
}

Fitted fit_document(const Value& document, std::string_view advice, std::size_t budget) {
    std::string whole = indented(document);
    const std::size_t size = dump_size(whole);
    if (size <= budget) return {std::move(whole), std::nullopt};
    whole.clear();
    const std::size_t for_note = note_budget(budget);
    const std::size_t limit = budget - for_note;
    // The reckoning of each member's share is close; the check of the whole corrects it.
    std::size_t target = limit;
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::vector<Cut> cuts;
        std::string text = indented(Cutter(cuts).fit(document, size, target, "", 0));
        const std::size_t written = written_size(text);
        if (written <= limit) return {std::move(text), note_of(cuts, advice, for_note)};
        target -= std::min(target, written - limit + limit / 32);
    }
    const std::vector<Cut> everything{
        {"", 0, member_count(document), "entries", names_from(document, 0)}};
    return {indented(emptied(document)), note_of(everything, advice, for_note)};
}

}  // namespace tavrin::mcp_answer_fit
