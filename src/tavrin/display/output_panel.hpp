#pragma once
// Panels (text in a rounded box with its title in the top border) and horizontal rules.

#include <optional>
#include <string_view>
#include <vector>

#include "tavrin/display/output_markup.hpp"

namespace tavrin::output {

// `content` (markup) wrapped inside a box `width` columns wide, `title` in its top border.
std::vector<Line> render_panel(std::string_view content, std::optional<std::string_view> title,
                               int width);

// A rule across `width` columns in `style`, with the markup `title` at its left end.
Line render_rule(std::string_view title, std::string_view style, int width);

}  // namespace tavrin::output
