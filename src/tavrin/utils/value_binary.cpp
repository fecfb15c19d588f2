/*
 * Flattens a Value tree into one byte string and reads it back, whole or part by part. Each value
 * is a kind byte followed by its payload, with sizes ahead of contents, so one forward pass is
 * enough. Writer appends in that layout and Reader consumes it, throwing Damaged at the first
 * thing that does not fit. Encoded keeps just a view and an offset: its public constructor steps
 * over the whole value once, and later reads start a short-lived Reader from that offset.
 * Writer::put, Reader::skip and Reader::value must agree on the layout, so they change together.
 */
#include "tavrin/utils/value_binary.hpp"

#include <cstdint>
#include <cstring>
#include <variant>

#include "tavrin/utils/yaml.hpp"

namespace tavrin::value_binary {
namespace {

// One byte before each value says its kind.
enum class Kind : std::uint8_t {
    // The bytes hold these numbers, counted from null as 0 to big_int as 10, so inserting or
    // reordering kinds changes what existing encodings mean.
    null,
    no,
    yes,
    integer,
    floating,
    string,
    list,
    map,
    date,
    datetime,
    big_int,
};

// As deep as a YAML document may nest: every later walk over a value recurses.
constexpr std::size_t MAX_DEPTH = 1000;

class Writer {
  public:
    std::string take() { return std::move(out_); }

    void value(const Value& value) {
        std::visit([this](const auto& held) { put(held); }, value.storage());
    }
    void map(const Map& map) { put(map); }

  private:
    void kind(Kind kind) { out_.push_back(static_cast<char>(kind)); }
    // Seven bits a byte, lowest group first, with the high bit set while more follow: 300 becomes
    // AC 02, and anything below 128 takes one byte.
    void count(std::uint64_t n) {
        while (n >= 0x80) {
            out_.push_back(static_cast<char>((n & 0x7F) | 0x80));
            n >>= 7;
        }
        out_.push_back(static_cast<char>(n));
    }
    // Interleaves the signs so that small magnitudes stay short: 0, -1, 1, -2 become 0, 1, 2, 3.
    // The right shift yields all ones for a negative number; the left shift is done unsigned,
    // where losing the top bit is well defined.
    void signed_count(std::int64_t n) {
        count((static_cast<std::uint64_t>(n) << 1) ^ static_cast<std::uint64_t>(n >> 63));
    }
    void text(std::string_view text) {
        count(text.size());
        out_.append(text);
    }
    void date(const Date& date) {
        for (int part : {date.year, date.month, date.day}) signed_count(part);
    }

    void put(std::monostate) { kind(Kind::null); }
    void put(bool flag) { kind(flag ? Kind::yes : Kind::no); }
    void put(std::int64_t number) {
        kind(Kind::integer);
        signed_count(number);
    }
    void put(double number) {
        kind(Kind::floating);
        char bytes[sizeof number];
        std::memcpy(bytes, &number, sizeof number);
        out_.append(bytes, sizeof number);
    }
    void put(const std::string& string) {
        kind(Kind::string);
        text(string);
    }
    void put(const List& list) {
        kind(Kind::list);
        count(list.size());
        for (const Value& item : list) value(item);
    }
    void put(const Map& map) {
        kind(Kind::map);
        count(map.size());
        // Keys carry no kind byte, being always strings; the reader takes a key's length straight
        // away.
        for (const auto& [key, member] : map) {
            text(key);
            value(member);
        }
    }
    void put(const Date& date) {
        kind(Kind::date);
        this->date(date);
    }
    void put(const DateTime& moment) {
        kind(Kind::datetime);
        date(moment.date);
        for (int part : {moment.hour, moment.minute, moment.second, moment.microsecond})
            signed_count(part);
        // A flag comes before the offset because an offset of 0 and no offset at all are different
        // values.
        count(moment.utc_offset_minutes.has_value() ? 1 : 0);
        if (moment.utc_offset_minutes) signed_count(*moment.utc_offset_minutes);
    }
    void put(const BigInt& big) {
        kind(Kind::big_int);
        text(big.digits);
    }

    std::string out_;
};

// A cursor that moves only forward over bytes it does not own. Each step checks the room left
// before it advances, so at_ never passes the end and the subtractions from bytes_.size() cannot
// wrap.
class Reader {
  public:
    explicit Reader(std::string_view bytes, std::size_t at = 0,
                    std::size_t max_values = ANY_NUMBER_OF_VALUES)
        : bytes_(bytes), at_(at), values_left_(max_values) {}

    bool at_end() const { return at_ == bytes_.size(); }
    std::size_t at() const { return at_; }
    Kind kind() { return static_cast<Kind>(byte()); }
    std::string_view text() {
        const std::size_t size = items(1);
        const std::string_view text = bytes_.substr(at_, size);
        at_ += size;
        return text;
    }
    // A count of items each at least `item_bytes` long, which the bytes left must be able to hold.
    std::size_t items(std::size_t item_bytes) {
        const std::uint64_t n = count();
        // Dividing the room left avoids the overflow that multiplying a huge n could cause. With
        // 10 bytes left and items of 2, a count of 5 passes and 6 is refused.
        if (n > (bytes_.size() - at_) / item_bytes) throw Damaged();
        return static_cast<std::size_t>(n);
    }

    // Steps over one value without building it.
    void skip(std::size_t depth) {
        if (depth > MAX_DEPTH) throw Damaged();
        switch (value_kind()) {
            case Kind::null:
            case Kind::no:
            case Kind::yes:
                return;
            case Kind::integer:
                count();
                return;
            case Kind::floating:
                floating();
                return;
            case Kind::string:
            case Kind::big_int:
                text();
                return;
            case Kind::list:
                for (std::size_t n = members(1); n > 0; --n) skip(depth + 1);
                return;
            case Kind::map:
                // A member takes at least two bytes: the length of an empty key and the kind of
                // its value.
                for (std::size_t n = members(2); n > 0; --n) {
                    text();
                    skip(depth + 1);
                }
                return;
            case Kind::date:
                date();
                return;
            case Kind::datetime:
                datetime();
                return;
        }
        throw Damaged();
    }

    Value value(std::size_t depth) {
        if (depth > MAX_DEPTH) throw Damaged();
        switch (value_kind()) {
            case Kind::null:
                return Value();
            case Kind::no:
                return Value(false);
            case Kind::yes:
                return Value(true);
            case Kind::integer:
                return Value(static_cast<std::int64_t>(signed_count()));
            case Kind::floating:
                return Value(floating());
            case Kind::string:
                return Value(std::string(text()));
            case Kind::list:
                return Value(list(depth));
            case Kind::map:
                return Value(map(depth));
            case Kind::date:
                return Value(date());
            case Kind::datetime:
                return Value(datetime());
            case Kind::big_int:
                return Value(BigInt{std::string(text())});
        }
        throw Damaged();
    }

  private:
    // The kind of the next value, which counts against the values the bytes may hold.
    Kind value_kind() {
        if (values_left_ == 0) throw Damaged();
        --values_left_;
        return kind();
    }
    // The number of items or members of a collection, each at least `item_bytes` long, which
    // both the bytes and the values left must be able to hold.
    std::size_t members(std::size_t item_bytes) {
        const std::size_t n = items(item_bytes);
        // Refuses a collection before its first item is read. With max_values 3, a list of 3 items
        // fails: the list itself has used one and 2 are left.
        if (n > values_left_) throw Damaged();
        return n;
    }

    std::uint8_t byte() {
        if (at_ == bytes_.size()) throw Damaged();
        return static_cast<std::uint8_t>(bytes_[at_++]);
    }
    std::uint64_t count() {
        std::uint64_t n = 0;
        // Ten bytes carry 64 bits, so a tenth that still asks for more is damage. AC 02 gives 44 +
        // (2 << 7) = 300.
        for (int shift = 0; shift < 64; shift += 7) {
            const std::uint8_t next = byte();
            n |= static_cast<std::uint64_t>(next & 0x7F) << shift;
            if ((next & 0x80) == 0) return n;
        }
        throw Damaged();
    }
    std::int64_t signed_count() {
        const std::uint64_t n = count();
        // Undoes the sign mapping: the lowest bit, negated in unsigned arithmetic, is all zeros or
        // all ones. 5 gives 2 with every bit flipped, which is -3.
        return static_cast<std::int64_t>((n >> 1) ^ (~(n & 1) + 1));
    }
    int small_number() {
        const std::int64_t n = signed_count();
        if (n < INT32_MIN || n > INT32_MAX) throw Damaged();
        return static_cast<int>(n);
    }
    double floating() {
        double number = 0;
        if (bytes_.size() - at_ < sizeof number) throw Damaged();
        std::memcpy(&number, bytes_.data() + at_, sizeof number);
        at_ += sizeof number;
        return number;
    }
    List list(std::size_t depth) {
        const std::size_t size = members(1);
        List list;
        // members has bounded size by the bytes and values left, so a false count cannot reserve
        // more slots than there are bytes.
        list.reserve(size);
        for (std::size_t n = 0; n < size; ++n) list.push_back(value(depth + 1));
        return list;
    }
    Map map(std::size_t depth) {
        const std::size_t size = members(2);
        Map map;
        for (std::size_t n = 0; n < size; ++n) {
            // The key needs a statement of its own: as two arguments of one call, key and value
            // could be read in either order.
            std::string key(text());
            map.set(std::move(key), value(depth + 1));
        }
        return map;
    }
    // Dates and date-times come only from YAML timestamps: any other is damage, and would
    // reach the printing and time arithmetic of their readers unchecked.
    Date date() {
        Date date = date_parts();
        if (!yaml::holds_timestamp(date)) throw Damaged();
        return date;
    }
    DateTime datetime() {
        DateTime moment;
        moment.date = date_parts();
        for (int* part : {&moment.hour, &moment.minute, &moment.second, &moment.microsecond})
            *part = small_number();
        if (count() != 0) moment.utc_offset_minutes = small_number();
        if (!yaml::holds_timestamp(moment)) throw Damaged();
        return moment;
    }
    Date date_parts() {
        Date date;
        for (int* part : {&date.year, &date.month, &date.day}) *part = small_number();
        return date;
    }

    std::string_view bytes_;
    std::size_t at_ = 0;
    std::size_t values_left_;
};

}  // namespace

Damaged::Damaged() : std::runtime_error("damaged encoded value") {}

// skip checks every nested value without building any, and the end test refuses trailing bytes.
// The later walks rely on this having passed.
Encoded::Encoded(std::string_view bytes, std::size_t max_values) : bytes_(bytes) {
    Reader reader(bytes_, 0, max_values);
    reader.skip(0);
    if (!reader.at_end()) throw Damaged();
}

bool Encoded::is_kind(unsigned char kind) const {
    return at_ < bytes_.size() && static_cast<unsigned char>(bytes_[at_]) == kind;
}

bool Encoded::is_string() const { return is_kind(static_cast<unsigned char>(Kind::string)); }
bool Encoded::is_list() const { return is_kind(static_cast<unsigned char>(Kind::list)); }
bool Encoded::is_map() const { return is_kind(static_cast<unsigned char>(Kind::map)); }

std::string_view Encoded::as_string() const {
    if (!is_string()) throw Damaged();
    return Reader(bytes_, at_ + 1).text();
}

std::size_t Encoded::size() const {
    if (!is_list() && !is_map()) return 0;
    return Reader(bytes_, at_ + 1).items(is_map() ? 2 : 1);
}

void Encoded::for_each_item(const std::function<void(const Encoded&)>& visit) const {
    if (!is_list()) return;
    Reader reader(bytes_, at_ + 1);
    for (std::size_t n = reader.items(1); n > 0; --n) {
        // Handed over before skip, while reader.at() is still the item's first byte: in the list
        // ["a"], encoded 06 01 05 01 61, the item is at offset 2.
        visit(Encoded(Checked{}, bytes_, reader.at()));
        reader.skip(1);
    }
}

void Encoded::for_each_member(
    const std::function<void(std::string_view, const Encoded&)>& visit) const {
    if (!is_map()) return;
    Reader reader(bytes_, at_ + 1);
    for (std::size_t n = reader.items(2); n > 0; --n) {
        const std::string_view key = reader.text();
        visit(key, Encoded(Checked{}, bytes_, reader.at()));
        reader.skip(1);
    }
}

std::optional<Encoded> Encoded::find(std::string_view key) const {
    std::optional<Encoded> found;
    for_each_member([&](std::string_view member, const Encoded& value) {
        // The walk cannot stop early, so this test keeps the first of any repeated key, and a
        // lookup costs a pass over the whole map.
        if (!found && member == key) found = value;
    });
    return found;
}

// Starts at the kind byte and stops where this value ends; bytes after it belong to whatever
// encloses it.
Value Encoded::decode() const { return Reader(bytes_, at_).value(0); }

std::string encode(const Value& value) {
    Writer writer;
    writer.value(value);
    return writer.take();
}

// Gives the same bytes as encoding a Value that holds the map, since both paths end in put(const
// Map&).
std::string encode(const Map& map) {
    Writer writer;
    writer.map(map);
    return writer.take();
}

std::optional<Value> decode(std::string_view bytes, std::size_t max_values) {
    try {
        Reader reader(bytes, 0, max_values);
        Value value = reader.value(0);
        if (!reader.at_end()) return std::nullopt;
        return value;
    } catch (const Damaged&) {
        return std::nullopt;
    }
}

}  // namespace tavrin::value_binary
