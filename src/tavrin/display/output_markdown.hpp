#pragma once
// Markdown (CommonMark) laid out as styled lines for the console.

#include <string_view>
#include <vector>

#include "tavrin/display/output_markup.hpp"

namespace tavrin::output {

// `content` as styled lines; its text is never read as markup. With `styled` a link is a
// hyperlink, else its target follows it in parentheses. `width` sizes thematic breaks only:
// lines are not wrapped, the terminal wraps them.
std::vector<Line> render_markdown(std::string_view content, bool styled, int width);

}  // namespace tavrin::output
