#pragma once
// Fitting styled lines into terminal cells: how many cells a text takes (wide East Asian
// characters two, combining marks none), word wrapping and padding. For the display/output*
// files only.

#include <string>
#include <string_view>
#include <vector>

#include "tavrin/display/output_markup.hpp"

namespace tavrin::output {

enum class Justify { left, center, right };

// The cells `text` takes at a terminal.
int text_width(std::string_view text);
int line_width(const Line& line);

// `piece` `count` times.
std::string repeated(std::string_view piece, int count);

// Word-wraps `line` to `width` cells: breaks at spaces, splits a word only when it is wider
// than a whole line.
std::vector<Line> wrapped(const Line& line, int width);

// `line` filled with spaces to `width` cells, placed as `justify` says.
Line padded(Line line, int width, Justify justify = Justify::left);

}  // namespace tavrin::output
