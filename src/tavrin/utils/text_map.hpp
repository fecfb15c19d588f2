#pragma once
// Hash maps and sets keyed by text that can be searched with a string_view: a lookup builds no key
// string, so a miss or a hit on a hot path allocates nothing. For many thousands of short keys
// (the ids of a long transcript), TextIndex keeps them without a node or a string per key.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tavrin {

// Deliberately not noexcept: libstdc++ then keeps each key's hash in its node, so a lookup compares
// hashes before texts and a probe or a rehash never hashes a stored key again.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
        return std::hash<std::string_view>{}(text);
    }
};

template <class Mapped>
using TextMap = std::unordered_map<std::string, Mapped, TextHash, std::equal_to<>>;
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// Distinct texts numbered 0, 1, 2... in order of first insertion. The texts share one buffer and
// the open-addressed table holds only numbers, so adding a text allocates only when a buffer
// grows, and a lookup touches one slot and, on a likely match, one stored text.
class TextIndex {
  public:
    // The text's number, and whether it was added now.
    std::pair<std::size_t, bool> insert(std::string_view text);
    std::optional<std::size_t> find(std::string_view text) const;
    // The text numbered `number` (less than size()).
    std::string_view text(std::size_t number) const;
    std::size_t size() const { return texts_.size(); }
    bool empty() const { return texts_.empty(); }
    // Room for `count` texts of `bytes` in all before the lists that hold them grow.
    void reserve(std::size_t count, std::size_t bytes);

  private:
    struct Slot {
        std::uint32_t number_plus_one = 0;  // 0: free
        std::uint32_t tag = 0;              // the high half of the text's hash
    };

    struct Text {
        std::size_t end = 0;  // where the text ends in bytes_
        std::size_t hash = 0;
    };

    // The slot holding `text`, or the free slot where it belongs.
    std::size_t slot_of(std::string_view text, std::size_t hash) const;
    void grow();

    std::string bytes_;        // every text, one after the other
    std::vector<Text> texts_;  // in order of their numbers
    std::vector<Slot> slots_;  // a power of two, at most half full
};

}  // namespace tavrin
