/*
 * Walks both paths together and accepts when the folder's components run out before any
 * difference.
 */
#include "tavrin/utils/path_within.hpp"

#include <algorithm>

namespace tavrin::path_within {

bool is_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
    const auto [end, unused] = std::ranges::mismatch(folder, path);
    return end == folder.end();
}

}  // namespace tavrin::path_within
