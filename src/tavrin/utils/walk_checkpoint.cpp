#include "tavrin/utils/walk_checkpoint.hpp"

#include <algorithm>
#include <string>

#include "tavrin/utils/atomic_file.hpp"
#include "tavrin/utils/file_identity.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/sha256.hpp"

namespace tavrin::walk_checkpoint {
namespace {

// Bumped whenever the layout of a checkpoint file or the meaning of its fields changes: a
// checkpoint of another format reads as none.
constexpr long long FORMAT = 2;
// How many bytes at the start of the file, and before the offset, must be unchanged.
constexpr std::uint64_t MARK_BYTES = 4096;
// A checkpoint holds a walker's state, far smaller than the file it was taken of.
constexpr std::size_t MAX_CHECKPOINT_BYTES = 64ULL * 1024 * 1024;

fs::path checkpoint_file(const fs::path& store, const fs::path& path) {
    return store / (sha256_hex(path.string()) + ".json");
}

// What tells the file from one written anew in its place; none where nothing can, and then no
// checkpoint is kept.
std::optional<std::string> identity(const bounded_file::RegularFile& file) {
    return file_identity::lasting_identity(file.descriptor());
}

// Hashes of the first bytes of the file and of those just before `offset`.
std::optional<std::pair<std::string, std::string>> marks(const bounded_file::RegularFile& file,
                                                         std::uint64_t offset) {
    const auto length = static_cast<std::size_t>(std::min(offset, MARK_BYTES));
    const auto head = file.read_at(0, length);
    const auto tail = file.read_at(offset - length, length);
    if (!head || !tail || head->size() != length || tail->size() != length) return std::nullopt;
    return std::pair(sha256_hex(*head), sha256_hex(*tail));
}

}  // namespace

std::optional<Checkpoint> load(const fs::path& store, const fs::path& path,
                               const bounded_file::RegularFile& file, std::string_view kind) {
    const auto text = bounded_file::read(checkpoint_file(store, path), MAX_CHECKPOINT_BYTES);
    if (!text) return std::nullopt;
    auto document = json::try_parse(*text);
    if (!document || !document->is_map()) return std::nullopt;
    Map& saved = document->as_map();
    const Value* format = saved.find("format");
    const Value* offset = saved.find("offset");
    if (format == nullptr || !format->is_int() || format->as_int() != FORMAT) return std::nullopt;
    if (offset == nullptr || !offset->is_int() || offset->as_int() < 0) return std::nullopt;
    const auto walked = static_cast<std::uint64_t>(offset->as_int());
    if (saved.text("kind") != kind || saved.text("path") != path.string()) return std::nullopt;
    const auto id = identity(file);
    if (walked > file.size() || !id || saved.text("identity") != *id) return std::nullopt;
    const auto expected = marks(file, walked);
    if (!expected || saved.text("head") != expected->first ||
        saved.text("tail") != expected->second)
        return std::nullopt;
    Value* state = saved.find("state");
    if (state == nullptr) return std::nullopt;
    return Checkpoint{.offset = walked, .state = std::move(*state)};
}

void save(const fs::path& store, const fs::path& path, const bounded_file::RegularFile& file,
          std::string_view kind, const Checkpoint& checkpoint) {
    const auto id = identity(file);
    const auto expected = marks(file, checkpoint.offset);
    if (!id || !expected) return;
    const Map saved{{"format", FORMAT},
                    {"kind", kind},
                    {"path", path.string()},
                    {"identity", *id},
                    {"offset", static_cast<long long>(checkpoint.offset)},
                    {"head", expected->first},
                    {"tail", expected->second},
                    {"state", checkpoint.state}};
    const auto written = atomic_file::write(
        checkpoint_file(store, path), json::dump(saved, {.layout = json::Layout::compact}),
        {.mode = fs::perms::owner_read | fs::perms::owner_write, .durable = false});
    if (!written)
        log::debug("Cannot remember the walk of " + path.filename().string() + ": " +
                   written.error().message());
}

}  // namespace tavrin::walk_checkpoint
