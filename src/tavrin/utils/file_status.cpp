/*
 * Answers what stands at a path through two kinds of query: those built on `symlink_status` judge
 * the entry itself, the others judge what a link leads to. Passing an `error_code` turns a failure
 * into an ordinary answer; the calls without one throw.
 */
#include "tavrin/utils/file_status.hpp"

#include <system_error>

namespace tavrin::file_status {

namespace fs = std::filesystem;

bool entry_exists(const fs::path& path) {
    const fs::file_type type = entry_type(path);
    // `none` is the type that comes with an error, so an entry that cannot be examined counts as
    // absent here.
    return type != fs::file_type::not_found && type != fs::file_type::none;
}

bool entry_exists_or_throw(const fs::path& path) { return fs::exists(fs::symlink_status(path)); }

fs::file_type entry_type(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type();
}

bool link_at(const fs::path& path) { return entry_type(path) == fs::file_type::symlink; }

bool directory_entry_at(const fs::path& path) {
    return entry_type(path) == fs::file_type::directory;
}

bool exists_at(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

bool regular_file_at(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

bool directory_at(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

bool regular_file_at_or_throw(const fs::path& path) { return fs::is_regular_file(path); }

}  // namespace tavrin::file_status
