#pragma once
// Where a walk over an append-only file (an agent's transcript) left off, kept between runs so
// that the next run walks only what was appended. A checkpoint is used only while the file is
// still the one it was taken of: the same path, the same file (device and inode, with the birth
// time or inode generation that tell it from a file written anew on a reused inode), at least as
// long, and the same bytes at its start and just before the remembered offset; anything else (a
// shrunk, replaced or rewritten file, a file system that cannot tell a new file on the same inode,
// a checkpoint of another kind or format, an unreadable one) reads as none, and the caller walks
// the whole file. Checkpoints are the tool's own files, replaced atomically; two
// runs saving at once lose one of the two, which only costs a longer walk next time.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::walk_checkpoint {

namespace fs = std::filesystem;

struct Checkpoint {
    std::uint64_t offset = 0;  // bytes of the file walked, up to the end of a whole line
    Value state;               // the walker's own state at that offset
};

// The checkpoint that `store` holds for `file`, opened from `path`, or none. `kind` names the
// walker and everything its state depends on; a checkpoint saved under another kind is not used.
std::optional<Checkpoint> load(const fs::path& store, const fs::path& path,
                               const bounded_file::RegularFile& file, std::string_view kind);

// Remembers `checkpoint` for `file` in `store`. Best effort: a failure is logged at DEBUG and
// the next run walks the whole file.
void save(const fs::path& store, const fs::path& path, const bounded_file::RegularFile& file,
          std::string_view kind, const Checkpoint& checkpoint);

}  // namespace tavrin::walk_checkpoint
