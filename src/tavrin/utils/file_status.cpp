#include "tavrin/utils/file_status.hpp"

#include <system_error>

namespace tavrin::file_status {

namespace fs = std::filesystem;

bool entry_exists(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

bool regular_file_at(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

bool directory_at(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

}  // namespace tavrin::file_status
