#pragma once
// Polynomial hashes of a text's tails or prefixes, rolled one byte at a time, so that the hashes
// of every tail or prefix that a separator starts or ends cost one pass over the text, not one
// pass per tail. Modulo the prime 2^61 - 1 with a base drawn once per process: text from outside
// cannot aim at collisions, and a caller compares the texts whose hashes match.

#include <cstdint>
#include <string_view>

namespace tavrin::rolling_hash {

class Hasher {
  public:
    Hasher();

    // The hash of `text` read from its end: what for_each_tail_after gives a tail equal to it.
    std::uint64_t from_end(std::string_view text) const {
        std::uint64_t hash = 0;
        for (std::size_t i = text.size(); i-- > 0;) hash = step(hash, text[i]);
        return hash;
    }
    // The hash of `text` read from its start: what for_each_prefix_through gives a prefix equal
    // to it.
    std::uint64_t from_start(std::string_view text) const {
        std::uint64_t hash = 0;
        for (char byte : text) hash = step(hash, byte);
        return hash;
    }

    // Calls `visit(hash, tail)` for the text after each `separator` of `text`, last one first.
    template <class Visit>
    void for_each_tail_after(std::string_view text, char separator, Visit&& visit) const {
        std::uint64_t hash = 0;
        for (std::size_t i = text.size(); i-- > 0;) {
            if (text[i] == separator) visit(hash, text.substr(i + 1));
            hash = step(hash, text[i]);
        }
    }
    // Calls `visit(hash, prefix)` for the text up to and including each `separator` of `text`,
    // first one first.
    template <class Visit>
    void for_each_prefix_through(std::string_view text, char separator, Visit&& visit) const {
        std::uint64_t hash = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            hash = step(hash, text[i]);
            if (text[i] == separator) visit(hash, text.substr(0, i + 1));
        }
    }

  private:
    static constexpr std::uint64_t PRIME = (std::uint64_t{1} << 61) - 1;

    // hash * base + byte + 1, modulo the prime; the + 1 keeps leading zero bytes apart.
    std::uint64_t step(std::uint64_t hash, char byte) const {
        const unsigned __int128 product =
            static_cast<unsigned __int128>(hash) * base_ + static_cast<unsigned char>(byte) + 1;
        std::uint64_t reduced =
            static_cast<std::uint64_t>(product & PRIME) + static_cast<std::uint64_t>(product >> 61);
        reduced = (reduced & PRIME) + (reduced >> 61);
        return reduced >= PRIME ? reduced - PRIME : reduced;
    }

    std::uint64_t base_;
};

}  // namespace tavrin::rolling_hash
