/*
 * Numbers distinct texts by open addressing with linear probing: the low bits of a text's hash
 * choose its first slot, and the high half is a tag that rules out other texts before their bytes
 * are compared. Insert and find share one probe, which needs a table with at least one free slot,
 * so insert grows the table before probing and find answers at once when there is none.
 */
#include "tavrin/utils/text_map.hpp"

#include <algorithm>
#include <bit>

namespace tavrin {
namespace {

std::size_t hash_of(std::string_view text) { return std::hash<std::string_view>{}(text); }

std::uint32_t tag_of(std::size_t hash) { return static_cast<std::uint32_t>(hash >> 32); }

}  // namespace

// Begins where the previous text ends, so only ends are stored; the view points into bytes_ and
// dangles once an insert makes that buffer move.
std::string_view TextIndex::text(std::size_t number) const {
    const std::size_t begin = number == 0 ? 0 : texts_[number - 1].end;
    return std::string_view(bytes_).substr(begin, texts_[number].end - begin);
}

void TextIndex::reserve(std::size_t count, std::size_t bytes) {
    texts_.reserve(count);
    bytes_.reserve(bytes);
}

std::size_t TextIndex::slot_of(std::string_view text, std::size_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
        const Slot& entry = slots_[slot];
        if (entry.number_plus_one == 0) return slot;
        if (entry.tag == tag_of(hash) && this->text(entry.number_plus_one - 1) == text) return slot;
    }
}

std::optional<std::size_t> TextIndex::find(std::string_view text) const {
    if (slots_.empty()) return std::nullopt;
    const Slot& entry = slots_[slot_of(text, hash_of(text))];
    if (entry.number_plus_one == 0) return std::nullopt;
    return entry.number_plus_one - 1;
}

std::pair<std::size_t, bool> TextIndex::insert(std::string_view text) {
    // Must come before slot_of, since growing replaces the slots that entry refers to; at 64 slots
    // the 33rd text asks for 66 and doubles the table.
    if ((texts_.size() + 1) * 2 > slots_.size()) grow();
    const std::size_t hash = hash_of(text);
    Slot& entry = slots_[slot_of(text, hash)];
    if (entry.number_plus_one != 0) return {entry.number_plus_one - 1, false};
    bytes_.append(text);
    texts_.push_back(Text{.end = bytes_.size(), .hash = hash});
    entry = Slot{.number_plus_one = static_cast<std::uint32_t>(texts_.size()), .tag = tag_of(hash)};
    return {texts_.size() - 1, true};
}

// Every text is distinct, so each goes to the first free slot from its hash's.
void TextIndex::grow() {
    slots_.assign(std::max<std::size_t>(64, slots_.size() * 2), Slot{});
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t number = 0; number < texts_.size(); ++number) {
        std::size_t slot = texts_[number].hash & mask;
        while (slots_[slot].number_plus_one != 0) slot = (slot + 1) & mask;
        slots_[slot] = Slot{.number_plus_one = static_cast<std::uint32_t>(number + 1),
                            .tag = tag_of(texts_[number].hash)};
    }
}

}  // namespace tavrin
