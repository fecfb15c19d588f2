#pragma once
// What the commands that show a project's cached or hosted views share: which project the
// repository-local configuration links, and the guard that tells the user when none is.

#include <cstdint>
#include <optional>

#include "tavrin/utils/value.hpp"

namespace tavrin::cached_views {

// The linked project's id: a non-zero integer, or text that spells one (sign and blanks
// around allowed), or a float with no fraction. Anything else, zero included, links nothing.
std::optional<std::int64_t> local_project_id(const Map& config);

// The linked project's id; when there is none, says so on the console and gives none, or
// with `fatal` ends the command with status 1 after saying so.
std::optional<std::int64_t> require_project(const Map& config, bool fatal = false);

}  // namespace tavrin::cached_views
