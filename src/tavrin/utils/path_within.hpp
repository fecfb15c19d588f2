#pragma once
// Whether a path lies within a folder, told by their names alone: component by component, so
// that "/a/bc" is not within "/a/b". Callers pass both in one form (absolute and normal, or both
// where their links lead).

#include <filesystem>

namespace tavrin::path_within {

// Whether `path` is `folder` or lies below it.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace tavrin::path_within
