#pragma once
// A compact binary form of a Value that reads back exactly (every kind, the order of a map's
// keys, integers of any size, dates and date-times as YAML timestamps hold them) and far faster
// than its YAML or JSON text parses: no scanning, no typing of plain scalars, one allocation per
// string or collection. For files the tool derives from its own caches; the form is the host's,
// not for exchange.

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tavrin/utils/value.hpp"

namespace tavrin::value_binary {

// The binary form of `value`, and of a mapping without copying it into a value first.
std::string encode(const Value& value);
std::string encode(const Map& map);

// No bound on the number of values an encoding may hold.
inline constexpr std::size_t ANY_NUMBER_OF_VALUES = static_cast<std::size_t>(-1);

// The value `bytes` hold, or none when they are not exactly one encoded value (cut short,
// trailing bytes, an unknown kind, a count the bytes cannot hold, nesting deeper than a YAML
// document may have, a date or date-time no YAML timestamp holds, more than `max_values` values
// at every depth together). Never raises for damaged input.
std::optional<Value> decode(std::string_view bytes, std::size_t max_values = ANY_NUMBER_OF_VALUES);

// Bytes that are no encoded value, met by Encoded.
class Damaged : public std::runtime_error {
  public:
    Damaged();
};

// One encoded value read where it lies, for a caller that wants a few parts of a large document
// without building it: texts are views of the bytes, which must outlive it. The whole encoding
// is checked once, on construction, as decode checks it, so that a walk over it never leaves the
// bytes; every step over damaged bytes raises Damaged.
class Encoded {
  public:
    explicit Encoded(std::string_view bytes, std::size_t max_values = ANY_NUMBER_OF_VALUES);

    bool is_string() const;
    bool is_list() const;
    bool is_map() const;
    std::string_view as_string() const;  // Damaged for another kind
    // The number of items of a list or members of a map; 0 for another kind.
    std::size_t size() const;
    // Each item of a list, in order; nothing for another kind.
    void for_each_item(const std::function<void(const Encoded&)>& visit) const;
    // Each member of a map, in order; nothing for another kind.
    void for_each_member(const std::function<void(std::string_view, const Encoded&)>& visit) const;
    // The member of a map under `key`; none when it has none or this is no map.
    std::optional<Encoded> find(std::string_view key) const;
    // This value built in full, for the one part of a large document a caller keeps.
    Value decode() const;

  private:
    // The value at `at` of bytes already checked.
    struct Checked {};
    Encoded(Checked, std::string_view bytes, std::size_t at) : bytes_(bytes), at_(at) {}
    bool is_kind(unsigned char kind) const;

    std::string_view bytes_;
    std::size_t at_ = 0;
};

}  // namespace tavrin::value_binary
