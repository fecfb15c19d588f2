// The user's cache of computed diff hashes.

#include "tavrin/services/commits/diff_hash_cache.hpp"

#include <algorithm>
#include <exception>

#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/atomic_file.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/private_folder.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::commits {
namespace {

namespace fs = std::filesystem;

// A full line: two ids of up to 64 digits, a short digest and a 64-digit hash.
constexpr std::size_t LINE_MAX_BYTES = 256;
// 2000 entries of 256 bytes make 512,000 bytes. Two 64-digit ids, a 64-digit hash, three spaces
// and the newline take 196 of a line's 256, which leaves 60 for the settings digest.
constexpr std::size_t CACHE_MAX_BYTES = DIFF_HASH_CACHE_ENTRIES * LINE_MAX_BYTES;

// The key is also the start of the stored line, so the order must match what load() splits. A part
// holding whitespace would give the line more than four words, and load() would drop it.
std::string key_text(const PatchKey& key) {
    return std::string(key.commit) + " " + std::string(key.base) + " " + std::string(key.settings);
}

}  // namespace

DiffHashCache DiffHashCache::load() {
    DiffHashCache cache;
    try {
        const auto content = bounded_file::read(paths::diff_hash_cache(), CACHE_MAX_BYTES);
        if (!content) return cache;
        for (std::string_view line : text::splitlines(*content)) {
            const auto words = text::split_whitespace(line);
            // A malformed line stays out of lines_ too, so the next save that writes leaves it out
            // of the file.
            if (words.size() != 4) continue;
            // Lines run oldest first, so for a repeated key the later hash wins.
            cache.hashes_[key_text({words[0], words[1], words[2]})] = std::string(words[3]);
            cache.lines_.emplace_back(line);
        }
    } catch (const std::exception& error) {
        log::debug(std::string("The diff-hash cache is not used: ") + error.what());
    }
    return cache;
}

std::optional<std::string> DiffHashCache::find(const PatchKey& key) const {
    const auto found = hashes_.find(key_text(key));
    if (found == hashes_.end()) return std::nullopt;
    return found->second;
}

void DiffHashCache::remember(const PatchKey& key, std::string_view diff_hash) {
    std::string key_line = key_text(key);
    // A hash already known leaves changed_ alone, so a run of nothing but hits writes no file. A
    // different hash for the same key adds a second line, which wins at the next load.
    if (const auto found = hashes_.find(key_line);
        found != hashes_.end() && found->second == diff_hash)
        return;
    // The line is built before the next statement moves key_line away.
    lines_.push_back(key_line + " " + std::string(diff_hash));
    hashes_[std::move(key_line)] = std::string(diff_hash);
    changed_ = true;
}

void DiffHashCache::save() const {
    if (!changed_) return;
    try {
        const fs::path file = paths::diff_hash_cache();
        const std::size_t kept = std::min(lines_.size(), DIFF_HASH_CACHE_ENTRIES);
        std::string content;
        // Starts at the oldest line kept: with 2005 lines, the first five are dropped.
        for (auto line = lines_.end() - static_cast<std::ptrdiff_t>(kept); line != lines_.end();
             ++line)
            content += *line + "\n";
        // The folder has to exist before the write, which is told not to create parents.
        private_folder::prepare(file.parent_path());
        if (auto written = atomic_file::write(file, content,
                                              {.mode = private_folder::OWNER_ONLY_FILE,
                                               .create_parents = false,
                                               .durable = false});
            !written)
            log::debug("Cannot write " + file.string() + ": " + written.error().message());
    } catch (const std::exception& error) {
        log::debug(std::string("The diff-hash cache is not saved: ") + error.what());
    }
}

}  // namespace tavrin::commits
