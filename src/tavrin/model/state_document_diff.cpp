/*
 * Compares two state documents and reports only what differs. compute_state_diff walks the
 * metadata, the record sections and the data model's entities; records are matched by slug, and
 * changed ones go through diff_entry to diff_fields, which recurses into mappings and hands pairs
 * of lists to diff_list. Equality is decided by values_equal, whose loose view of numbers
 * count_key repeats for list items. Absent or misshapen parts read as empty mappings. Helpers pass
 * views and pointers into the inputs, which have to stay unchanged during the run.
 */
#include "tavrin/model/state_document_diff.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/model/state_sections.hpp"
#include "tavrin/utils/text_map.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::state_document_diff {

namespace {

// Static storage matters: mapping_or_empty returns a reference to it, which callers keep.
const Map EMPTY_MAP;

// Null is not a scalar here, so a list that starts with null is compared as a whole by diff_list.
bool is_scalar(const Value& value) {
    return value.is_string() || value.is_number() || value.is_bool();
}

// Booleans take part in numeric comparison as 0 and 1, as they do where the documents come from.
bool is_numeric(const Value& value) { return value.is_number() || value.is_bool(); }

std::optional<std::int64_t> as_small_integer(const Value& value) {
    if (value.is_bool()) return value.as_bool() ? 1 : 0;
    if (value.is_int()) return value.as_int();
    return std::nullopt;
}

// The integer a float holds exactly, if any.
std::optional<std::int64_t> exact_integer(double number) {
    constexpr double TWO_TO_63 = 9223372036854775808.0;
    if (!std::isfinite(number) || std::trunc(number) != number) return std::nullopt;
    // Two to the 63rd is a double but one past the largest 64-bit integer, so the upper bound is
    // excluded and the lower one allowed; a cast outside the range would be undefined.
    if (number < -TWO_TO_63 || number >= TWO_TO_63) return std::nullopt;
    return static_cast<std::int64_t>(number);
}

// An exact comparison: an integer equals a float only when the float holds that very integer.
bool integer_equals_float(std::int64_t integer, double number) {
    // Converting the integer to a double instead would round: 9007199254740993 would then equal
    // 9007199254740992.0, and here it does not.
    return exact_integer(number) == integer;
}

bool numbers_equal(const Value& a, const Value& b) {
    const auto small_a = as_small_integer(a);
    const auto small_b = as_small_integer(b);
    if (small_a && small_b) return *small_a == *small_b;
    if (small_a && b.is_float()) return integer_equals_float(*small_a, b.as_float());
    if (small_b && a.is_float()) return integer_equals_float(*small_b, a.as_float());
    return a == b;  // floats, and integers beyond 64 bits
}

bool lists_equal(const List& a, const List& b) {
    return std::ranges::equal(a, b, detail::values_equal);
}

bool maps_equal(const Map& a, const Map& b) {
    // Keys are unique within a map, so equal sizes and every key of one found in the other prove
    // the key sets equal; the order of keys does not count.
    if (a.size() != b.size()) return false;
    return std::ranges::all_of(a, [&b](const Map::Entry& entry) {
        const Value* other = b.find(entry.first);
        return other != nullptr && detail::values_equal(entry.second, *other);
    });
}

// A document's part as a mapping: absent, empty and non-mapping values all read as empty.
const Map& mapping_or_empty(const Value* value) {
    return value != nullptr && value->is_map() ? value->as_map() : EMPTY_MAP;
}

const Map& member_mapping(const Map& map, std::string_view key) {
    return mapping_or_empty(map.find(key));
}

// Both key sets, ascending by code point (UTF-8 byte order).
std::vector<std::string_view> key_union(const Map& a, const Map& b) {
    std::vector<std::string_view> keys;
    keys.reserve(a.size() + b.size());
    for (const auto& entry : a) keys.emplace_back(entry.first);
    for (const auto& entry : b) keys.emplace_back(entry.first);
    // Removing repeats works only on neighbours, so the sort has to come first; it also sets the
    // order in which changes are recorded.
    std::ranges::sort(keys);
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

Map before_after(const Value& before, const Value& after) {
    return Map{{"before", before}, {"after", after}};
}

// The tag keeps kinds apart: the text "1" becomes "s1" and the number 1 becomes "n1".
std::string tagged(char tag, std::string_view text) {
    std::string key(1, tag);
    key.append(text);
    return key;
}

// The key under which equal items share one count: numbers by value (so 1, 1.0 and true meet),
// texts by their characters, anything else by its text form.
std::string count_key(const Value& item) {
    if (item.is_string()) return tagged('s', item.as_string());
    if (const auto small = as_small_integer(item)) return tagged('n', std::to_string(*small));
    if (item.is_float()) {
        // 2.0 becomes "n2" and meets the integer 2; 2.5 has no integer form and is keyed by its
        // float text.
        if (const auto integral = exact_integer(item.as_float()))
            return tagged('n', std::to_string(*integral));
        return tagged('f', float_repr(item.as_float()));
    }
    if (item.is_big_int()) return tagged('n', item.as_big_int().digits);
    return tagged('o', str(item));
}

struct Tally {
    const Value* first_form = nullptr;
    long count = 0;
};

// Distinct items in order of first occurrence, each with its count.
std::vector<Tally> tally(const List& items, TextMap<std::size_t>& positions) {
    std::vector<Tally> tallies;
    for (const Value& item : items) {
        // The size before the push is the index the new item will get, so positions has to be
        // empty on entry and stay in step with tallies.
        auto [at, inserted] = positions.try_emplace(count_key(item), tallies.size());
        if (inserted) tallies.push_back({&item, 0});
        ++tallies[at->second].count;
    }
    return tallies;
}

// Items `from` holds more often than `against`, repeated by the surplus, in a stable sort by
// text form.
List surplus(const List& from, const List& against) {
    // From [2, 2.0, 2] against [true, 2], the key "n2" counts 3 to 1 and the result is [2, 2]: the
    // surplus repeats the first form seen, not the exact items left over.
    TextMap<std::size_t> from_positions;
    const std::vector<Tally> from_tally = tally(from, from_positions);
    TextMap<long> against_counts;
    for (const Value& item : against) ++against_counts[count_key(item)];
    std::vector<std::pair<std::string, const Value*>> emitted;
    for (const Tally& distinct : from_tally) {
        const auto found = against_counts.find(count_key(*distinct.first_form));
        const long other = found == against_counts.end() ? 0 : found->second;
        for (long extra = distinct.count - other; extra > 0; --extra)
            emitted.emplace_back(str(*distinct.first_form), distinct.first_form);
    }
    std::ranges::stable_sort(emitted, {}, &std::pair<std::string, const Value*>::first);
    List items;
    items.reserve(emitted.size());
    for (const auto& [text, item] : emitted) items.push_back(*item);
    return items;
}

std::optional<Map> diff_entry(const Value& old_entry, const Value& new_entry);

// The field diff of two mappings, empty when nothing differs.
Map diff_fields(const Map& old_fields, const Map& new_fields) {
    Map changes;
    for (std::string_view field : key_union(old_fields, new_fields)) {
        const Value& before = old_fields[field];
        const Value& after = new_fields[field];
        if (detail::values_equal(before, after)) continue;
        if (before.is_list() && after.is_list()) {
            // Two scalar lists that differ only in order have no surplus either way, so the field
            // is set to an empty map.
            changes.set(std::string(field), detail::diff_list(before.as_list(), after.as_list()));
        } else if (before.is_map() && after.is_map()) {
            Map nested = diff_fields(before.as_map(), after.as_map());
            if (!nested.empty()) changes.set(std::string(field), std::move(nested));
        } else {
            changes.set(std::string(field), before_after(before, after));
        }
    }
    return changes;
}

std::optional<Map> diff_entry(const Value& old_entry, const Value& new_entry) {
    if (!old_entry.is_map() || !new_entry.is_map()) {
        if (detail::values_equal(old_entry, new_entry)) return std::nullopt;
        return before_after(old_entry, new_entry);
    }
    Map changes = diff_fields(old_entry.as_map(), new_entry.as_map());
    if (changes.empty()) return std::nullopt;
    return changes;
}

// The entry's own fields follow the marker and may overwrite it, as a merge of the two would.
Map marked(std::string_view status, const Map& fields) {
    Map change{{"_status", status}};
    for (const auto& [field, value] : fields) change.set(field, value);
    return change;
}

// An added entry shows its fields; one that is not a mapping (outside the document's shape)
// shows its value as `after` rather than vanishing from the report.
Map added_entry(const Value& entry) {
    if (entry.is_map()) return marked("added", entry.as_map());
    Map change{{"_status", "added"}};
    if (!entry.is_null()) change.set("after", entry);
    return change;
}

Map diff_record_section(const Map& old_section, const Map& new_section) {
    Map changes;
    for (std::string_view slug : key_union(old_section, new_section)) {
        // Presence decides, not the value: a record stored as null exists, and without a
        // counterpart its slug counts as added or removed.
        const Value* before = old_section.find(slug);
        const Value* after = new_section.find(slug);
        if (before == nullptr) {
            changes.set(std::string(slug), added_entry(*after));
        } else if (after == nullptr) {
            changes.set(std::string(slug), Map{{"_status", "removed"}});
        } else if (auto modified = diff_entry(*before, *after)) {
            changes.set(std::string(slug), marked("modified", *modified));
        }
    }
    return changes;
}

// Unlike diff_fields this does not descend: a list or mapping that changed inside appears whole on
// both sides.
Map diff_scalar_dict(const Map& old_dict, const Map& new_dict) {
    Map changes;
    for (std::string_view key : key_union(old_dict, new_dict)) {
        const Value& before = old_dict[key];
        const Value& after = new_dict[key];
        if (!detail::values_equal(before, after))
            changes.set(std::string(key), before_after(before, after));
    }
    return changes;
}

const Map& entities_of(const Map& document) {
    return member_mapping(member_mapping(document, state_sections::DATA_MODEL), "entities");
}

}  // namespace

namespace detail {

// Numbers are settled first, and lists and maps come back here for their members, so true equals 1
// at every depth.
bool values_equal(const Value& a, const Value& b) {
    if (is_numeric(a) && is_numeric(b)) return numbers_equal(a, b);
    if (a.is_list() && b.is_list()) return lists_equal(a.as_list(), b.as_list());
    if (a.is_map() && b.is_map()) return maps_equal(a.as_map(), b.as_map());
    if (is_numeric(a) || is_numeric(b)) return false;
    return a == b;
}

Map diff_list(const List& old_list, const List& new_list) {
    // Only the first item of each list is looked at; one non-scalar first item is enough to have
    // both lists compared whole, in order.
    const bool old_holds_structures = !old_list.empty() && !is_scalar(old_list.front());
    const bool new_holds_structures = !new_list.empty() && !is_scalar(new_list.front());
    if (old_holds_structures || new_holds_structures) {
        if (lists_equal(old_list, new_list)) return {};
        return before_after(Value(old_list), Value(new_list));
    }
    Map changes;
    // From ["a", "b", "b"] to ["b", "c"] this gives added ["c"] and removed ["a", "b"]; a side
    // without surplus gets no key.
    if (List added = surplus(new_list, old_list); !added.empty())
        changes.set("added", std::move(added));
    if (List removed = surplus(old_list, new_list); !removed.empty())
        changes.set("removed", std::move(removed));
    return changes;
}

}  // namespace detail

// A state that is not a mapping reads as an empty document, so against a null old state each
// record of the compared sections shows as added.
Map compute_state_diff(const Value& old_state, const Value& new_state) {
    const Map& old_document = mapping_or_empty(&old_state);
    const Map& new_document = mapping_or_empty(&new_state);
    Map diff;
    if (Map metadata = diff_scalar_dict(member_mapping(old_document, "metadata"),
                                        member_mapping(new_document, "metadata"));
        !metadata.empty())
        diff.set("metadata", std::move(metadata));
    for (std::string_view section : state_sections::RECORD_SECTIONS) {
        Map changes = diff_record_section(member_mapping(old_document, section),
                                          member_mapping(new_document, section));
        // Unchanged sections leave no key, so an empty result means that no difference was found
        // in the compared parts.
        if (!changes.empty()) diff.set(std::string(section), std::move(changes));
    }
    // Only the entities are compared within the data model, and the result keeps their nesting
    // under it.
    if (Map entities = diff_record_section(entities_of(old_document), entities_of(new_document));
        !entities.empty())
        diff.set(std::string(state_sections::DATA_MODEL), Map{{"entities", std::move(entities)}});
    return diff;
}

}  // namespace tavrin::state_document_diff
