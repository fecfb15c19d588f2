#pragma once
// The one dynamic value that YAML and JSON files, caches and payloads are read into and
// written from: null, bool, integer (beyond 64 bits kept as its digits), float, string, list,
// insertion-ordered map, and the dates and date-times that a YAML reader types.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tavrin {

struct Date {
    int year = 1970;
    int month = 1;
    int day = 1;
    friend bool operator==(const Date&, const Date&) = default;
};

// A date-time as a YAML timestamp carries it; `utc_offset_minutes` is empty for a naive one.
struct DateTime {
    Date date;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int microsecond = 0;
    std::optional<int> utc_offset_minutes;
    friend bool operator==(const DateTime&, const DateTime&) = default;
};

// An integer outside the 64-bit range, kept as its exact decimal digits ("-" first when
// negative, no leading zeros), so that it is written back with the digits it was read with.
// Integers inside the range are never held this way.
struct BigInt {
    std::string digits;
    friend bool operator==(const BigInt&, const BigInt&) = default;
};

class Value;
using List = std::vector<Value>;

// A map that keeps its keys in insertion order, as the files we read and write do. Lookups and
// inserts stay fast however many keys it holds: past a handful of keys, a hash index of entry
// positions sits beside the ordered entries. Keys must not be changed through an iterator.
class Map {
  public:
    using Entry = std::pair<std::string, Value>;
    using iterator = std::vector<Entry>::iterator;
    using const_iterator = std::vector<Entry>::const_iterator;

    Map() = default;
    Map(std::initializer_list<Entry> entries);

    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    // Replaces the value of an existing key in place, or appends the key.
    Value& set(std::string key, Value value);
    // A lookup never changes the map: a missing key reads as a shared null value, and `at`
    // throws std::out_of_range for it. Members are added with `set` or `member`.
    const Value& operator[](std::string_view key) const;
    const Value& at(std::string_view key) const;
    // The value of `key`, inserted as null when missing: for building nested values in place.
    Value& member(std::string_view key);
    bool erase(std::string_view key);

    // Typed reads of one member. None of them adds the key, and none hands out a reference that
    // outlives the map except to a shared empty value: a missing key, or a member of another
    // kind, reads as none, the fallback or that empty value.
    // The member when the key is there, whatever its value (a null included), else `fallback`.
    Value value_or(std::string_view key, Value fallback) const;
    // The member when it is a string.
    std::optional<std::string> text(std::string_view key) const;
    // The same without a copy: a view into the map, valid while the member stays as it is.
    std::optional<std::string_view> text_view(std::string_view key) const;
    std::string text_or(std::string_view key, std::string_view fallback) const;
    const List* find_list(std::string_view key) const;
    const Map* find_map(std::string_view key) const;
    const List& list_or_empty(std::string_view key) const;
    const Map& map_or_empty(std::string_view key) const;

    // Defined below `Value`: the entries' members may be instantiated only where `Value` is
    // complete.
    std::size_t size() const;
    bool empty() const;
    iterator begin();
    iterator end();
    const_iterator begin() const;
    const_iterator end() const;

    friend bool operator==(const Map&, const Map&);

  private:
    // Up to this many keys a scan is cheaper than hashing.
    static constexpr std::size_t INDEXED_FROM = 9;
    static constexpr std::uint32_t FREE_SLOT = UINT32_MAX;

    std::size_t position_of(std::string_view key) const;  // size() when missing
    std::size_t slot_of(std::string_view key) const;      // the key's slot, or the free one
    void index_last_entry();
    void rebuild_index();

    std::vector<Entry> entries_;
    // Open addressing with linear probing: a power-of-two table of entry positions, at most
    // half full; empty while the map is small.
    std::vector<std::uint32_t> slots_;
};

class Value {
  public:
    using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, List, Map,
                                 Date, DateTime, BigInt>;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : storage_(b) {}
    Value(int i) : storage_(static_cast<std::int64_t>(i)) {}
    Value(long i) : storage_(static_cast<std::int64_t>(i)) {}
    Value(long long i) : storage_(static_cast<std::int64_t>(i)) {}
    Value(unsigned i) : storage_(static_cast<std::int64_t>(i)) {}
    Value(double d) : storage_(d) {}
    Value(const char* s) : storage_(std::string(s)) {}
    Value(std::string s) : storage_(std::move(s)) {}
    Value(std::string_view s) : storage_(std::string(s)) {}
    Value(List l) : storage_(std::move(l)) {}
    Value(Map m) : storage_(std::move(m)) {}
    Value(Date d) : storage_(d) {}
    Value(DateTime dt) : storage_(dt) {}
    Value(BigInt big) : storage_(std::move(big)) {}

    // The integer an optional sign and decimal digits denote, of any size: a 64-bit integer
    // when it fits, a BigInt otherwise. Throws std::invalid_argument for any other text.
    static Value integer(std::string_view decimal);

    bool is_null() const { return std::holds_alternative<std::monostate>(storage_); }
    bool is_bool() const { return std::holds_alternative<bool>(storage_); }
    bool is_int() const { return std::holds_alternative<std::int64_t>(storage_); }
    bool is_float() const { return std::holds_alternative<double>(storage_); }
    bool is_big_int() const { return std::holds_alternative<BigInt>(storage_); }
    bool is_number() const { return is_int() || is_float() || is_big_int(); }
    bool is_string() const { return std::holds_alternative<std::string>(storage_); }
    bool is_list() const { return std::holds_alternative<List>(storage_); }
    bool is_map() const { return std::holds_alternative<Map>(storage_); }
    bool is_date() const { return std::holds_alternative<Date>(storage_); }
    bool is_datetime() const { return std::holds_alternative<DateTime>(storage_); }

    // Checked accessors: they throw std::bad_variant_access on another kind.
    bool as_bool() const { return std::get<bool>(storage_); }
    std::int64_t as_int() const { return std::get<std::int64_t>(storage_); }
    double as_float() const { return std::get<double>(storage_); }
    const std::string& as_string() const { return std::get<std::string>(storage_); }
    std::string& as_string() { return std::get<std::string>(storage_); }
    const List& as_list() const { return std::get<List>(storage_); }
    List& as_list() { return std::get<List>(storage_); }
    const Map& as_map() const { return std::get<Map>(storage_); }
    Map& as_map() { return std::get<Map>(storage_); }
    const Date& as_date() const { return std::get<Date>(storage_); }
    const DateTime& as_datetime() const { return std::get<DateTime>(storage_); }
    const BigInt& as_big_int() const { return std::get<BigInt>(storage_); }

    // Lenient accessors: the fallback when the value is of another kind.
    std::string string_or(std::string_view fallback) const;
    std::int64_t int_or(std::int64_t fallback) const;  // bools are not integers here

    // Map member lookup; nullptr when this is not a map or the key is missing.
    const Value* get(std::string_view key) const;
    Value* get(std::string_view key);
    // The member of a map, or a shared null value when the key is missing or this is no map:
    // a reference into this value, never an insert and never a temporary.
    const Value& operator[](std::string_view key) const;
    // The members of a map, or a shared empty map for any other kind: the typed reads of `Map`
    // for a value that is expected, not known, to be a map.
    const Map& members() const;

    // This value, or `fallback` when it is null (an answer's "no value" as much as a missing key).
    Value or_if_null(Value fallback) const;
    // This value, or `fallback` when it is not truthy (null, false, zero or empty).
    Value or_if_falsy(Value fallback) const;

    // Truthiness as a scripting language sees it: null, false, 0, 0.0, "", [] and {} are false.
    bool truthy() const;
    // The type name that messages show: "NoneType", "bool", "int" (any size),
    // "float", "str", "list", "dict", "date", "datetime".
    std::string_view type_name() const;

    const Storage& storage() const { return storage_; }

    friend bool operator==(const Value& a, const Value& b);

  private:
    Storage storage_;
};

inline std::size_t Map::size() const { return entries_.size(); }
inline bool Map::empty() const { return entries_.empty(); }
inline Map::iterator Map::begin() { return entries_.begin(); }
inline Map::iterator Map::end() { return entries_.end(); }
inline Map::const_iterator Map::begin() const { return entries_.begin(); }
inline Map::const_iterator Map::end() const { return entries_.end(); }

}  // namespace tavrin
