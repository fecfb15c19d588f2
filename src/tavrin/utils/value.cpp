/*
 * Implements the dynamic value and its insertion-ordered map. The map keeps its entries in a
 * vector and, from nine keys up, a hash table of positions into it; lookups go through
 * position_of, and whatever adds or removes an entry must then update that table. Value wraps a
 * variant, and its lenient reads fall back to shared static null or empty objects, so they can
 * return references without inserting anything. Equality recurses through lists and maps, with
 * special handling for numbers of different kinds.
 */
#include "tavrin/utils/value.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <functional>
#include <stdexcept>

namespace tavrin {
namespace {

const Value& null_value() {
    // A static object, so references to it stay valid after the lookup that returned them.
    static const Value null;
    return null;
}

}  // namespace

Map::Map(std::initializer_list<Entry> entries) {
    entries_.reserve(entries.size());
    // Going through set keeps keys unique: a repeated key keeps its first position and takes the
    // last value.
    for (const auto& entry : entries) set(entry.first, entry.second);
}

std::size_t Map::slot_of(std::string_view key) const {
    // The mask replaces a modulo only because the table size is a power of two, and the table must
    // not be empty here. The probe ends because at least half of the slots are free.
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = std::hash<std::string_view>{}(key)&mask;; slot = (slot + 1) & mask) {
        const std::uint32_t position = slots_[slot];
        if (position == FREE_SLOT || entries_[position].first == key) return slot;
    }
}

std::size_t Map::position_of(std::string_view key) const {
    // No table means a small map, so scan; a miss gives the end offset, which equals size().
    if (slots_.empty()) {
        auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const Entry& e) { return e.first == key; });
        return static_cast<std::size_t>(it - entries_.begin());
    }
    const std::uint32_t position = slots_[slot_of(key)];
    return position == FREE_SLOT ? entries_.size() : position;
}

void Map::rebuild_index() {
    slots_.clear();
    if (entries_.size() < INDEXED_FROM) return;
    // Doubling before rounding up keeps the table at most half full: 9 entries give bit_ceil(18) =
    // 32 slots.
    slots_.assign(std::bit_ceil(entries_.size() * 2), FREE_SLOT);
    for (std::size_t position = 0; position < entries_.size(); ++position)
        slots_[slot_of(entries_[position].first)] = static_cast<std::uint32_t>(position);
}

void Map::index_last_entry() {
    // Also true while there is no table, where rebuild_index returns early below nine entries.
    // With 32 slots, the 17th entry (34 > 32) triggers growth to 64.
    if (entries_.size() * 2 > slots_.size()) {
        rebuild_index();
        return;
    }
    // The key was just found to be missing, so the probe stops at a free slot.
    slots_[slot_of(entries_.back().first)] = static_cast<std::uint32_t>(entries_.size() - 1);
}

const Value* Map::find(std::string_view key) const {
    const std::size_t position = position_of(key);
    return position == entries_.size() ? nullptr : &entries_[position].second;
}

Value* Map::find(std::string_view key) {
    return const_cast<Value*>(static_cast<const Map*>(this)->find(key));
}

Value& Map::set(std::string key, Value value) {
    // An existing key keeps its place in the order, and the index needs no change. The returned
    // reference lasts only until an insert or erase moves the entries.
    if (Value* existing = find(key)) {
        *existing = std::move(value);
        return *existing;
    }
    entries_.emplace_back(std::move(key), std::move(value));
    index_last_entry();
    return entries_.back().second;
}

const Value& Map::operator[](std::string_view key) const {
    const Value* found = find(key);
    return found != nullptr ? *found : null_value();
}

Value Map::value_or(std::string_view key, Value fallback) const {
    const Value* found = find(key);
    return found != nullptr ? *found : std::move(fallback);
}

std::optional<std::string> Map::text(std::string_view key) const {
    const Value* found = find(key);
    if (found == nullptr || !found->is_string()) return std::nullopt;
    return found->as_string();
}

std::optional<std::string_view> Map::text_view(std::string_view key) const {
    const Value* found = find(key);
    if (found == nullptr || !found->is_string()) return std::nullopt;
    return std::string_view(found->as_string());
}

std::string Map::text_or(std::string_view key, std::string_view fallback) const {
    const Value* found = find(key);
    // A member that is present but not a string also yields the fallback.
    return found != nullptr ? found->string_or(fallback) : std::string(fallback);
}

const List* Map::find_list(std::string_view key) const {
    const Value* found = find(key);
    return found != nullptr && found->is_list() ? &found->as_list() : nullptr;
}

const Map* Map::find_map(std::string_view key) const {
    const Value* found = find(key);
    return found != nullptr && found->is_map() ? &found->as_map() : nullptr;
}

const List& Map::list_or_empty(std::string_view key) const {
    static const List empty;
    const List* found = find_list(key);
    return found != nullptr ? *found : empty;
}

const Map& Map::map_or_empty(std::string_view key) const {
    static const Map empty;
    const Map* found = find_map(key);
    return found != nullptr ? *found : empty;
}

const Value& Map::at(std::string_view key) const {
    const Value* found = find(key);
    if (found == nullptr) throw std::out_of_range("no member " + std::string(key));
    return *found;
}

Value& Map::member(std::string_view key) {
    if (Value* existing = find(key)) return *existing;
    entries_.emplace_back(std::string(key), Value());
    index_last_entry();
    return entries_.back().second;
}

bool Map::erase(std::string_view key) {
    const std::size_t position = position_of(key);
    if (position == entries_.size()) return false;
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(position));
    // Erasing shifts every later entry down by one, so the stored positions are stale. Rebuilding
    // also drops the table once fewer than nine entries remain.
    rebuild_index();
    return true;
}

// Mappings compare equal regardless of key order, as dictionaries do.
bool operator==(const Map& a, const Map& b) {
    // Keys are unique within a map, so with equal sizes, finding each key of one in the other is
    // enough.
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a) {
        const Value* other = b.find(key);
        if (other == nullptr || !(*other == value)) return false;
    }
    return true;
}

Value Value::integer(std::string_view decimal) {
    std::string_view digits = decimal;
    const bool negative = digits.starts_with('-');
    // The sign is taken off by hand because from_chars does not accept a leading "+".
    if (negative || digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        throw std::invalid_argument("not a decimal integer: " + std::string(decimal));
    // Strips leading zeros but keeps the last digit: for "000" the search gives npos and min
    // leaves "0". So "-007" becomes "-7" and "-0" becomes "0".
    digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size() - 1));
    const std::string text = (negative && digits != "0" ? "-" : "") + std::string(digits);
    std::int64_t small = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), small);
    // The text is already known to be digits, so the only possible error is overflow:
    // 9223372036854775807 stays an int64, while 9223372036854775808 becomes a BigInt.
    if (error == std::errc()) return Value(small);
    return Value(BigInt{text});
}

std::string Value::string_or(std::string_view fallback) const {
    return is_string() ? as_string() : std::string(fallback);
}

// An integer beyond 64 bits also gives the fallback, as is_int covers only the int64 alternative.
std::int64_t Value::int_or(std::int64_t fallback) const { return is_int() ? as_int() : fallback; }

const Value* Value::get(std::string_view key) const {
    return is_map() ? as_map().find(key) : nullptr;
}

Value* Value::get(std::string_view key) { return is_map() ? as_map().find(key) : nullptr; }

const Map& Value::members() const {
    static const Map empty;
    return is_map() ? as_map() : empty;
}

Value Value::or_if_null(Value fallback) const { return is_null() ? std::move(fallback) : *this; }

Value Value::or_if_falsy(Value fallback) const { return truthy() ? *this : std::move(fallback); }

const Value& Value::operator[](std::string_view key) const {
    const Value* found = get(key);
    return found ? *found : null_value();
}

bool Value::truthy() const {
    struct Visitor {
        bool operator()(std::monostate) const { return false; }
        bool operator()(bool b) const { return b; }
        bool operator()(std::int64_t i) const { return i != 0; }
        // NaN differs from 0.0 and so counts as true; -0.0 counts as false.
        bool operator()(double d) const { return d != 0.0; }
        bool operator()(const std::string& s) const { return !s.empty(); }
        bool operator()(const List& l) const { return !l.empty(); }
        bool operator()(const Map& m) const { return !m.empty(); }
        bool operator()(const Date&) const { return true; }
        bool operator()(const DateTime&) const { return true; }
        // A BigInt lies outside the 64-bit range, so it cannot be zero.
        bool operator()(const BigInt&) const { return true; }
    };
    return std::visit(Visitor{}, storage_);
}

std::string_view Value::type_name() const {
    // Indexed by the variant's alternative, so the order must follow Storage; the last "int" is
    // BigInt's.
    static constexpr std::string_view names[] = {"NoneType", "bool", "int",  "float",    "str",
                                                 "list",     "dict", "date", "datetime", "int"};
    return names[storage_.index()];
}

namespace {

// Exactly: a float equals a big integer only when it
// is whole and its exact decimal expansion has the same digits.
bool equal_numbers(const BigInt& big, double d) {
    // The double nearest 1e23 prints as 99999999999999991611392, so it does not equal the big
    // integer 1 followed by 23 zeros. The finite check comes first because infinity would pass the
    // trunc test.
    return std::isfinite(d) && std::trunc(d) == d && fmt::format("{:.0f}", d) == big.digits;
}

}  // namespace

bool operator==(const Value& a, const Value& b) {
    // Numbers compare across int and float, as they do in the languages these files come from;
    // booleans stay distinct from numbers so that `true` never equals `1` in a comparison of data.
    if (a.is_int() && b.is_float()) return static_cast<double>(a.as_int()) == b.as_float();
    if (a.is_float() && b.is_int()) return a.as_float() == static_cast<double>(b.as_int());
    if (a.is_big_int() && b.is_float()) return equal_numbers(a.as_big_int(), b.as_float());
    if (a.is_float() && b.is_big_int()) return equal_numbers(b.as_big_int(), a.as_float());
    // Values holding different alternatives are unequal here, and equal alternatives compare by
    // content.
    return a.storage_ == b.storage_;
}

}  // namespace tavrin
