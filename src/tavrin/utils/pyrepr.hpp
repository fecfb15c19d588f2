#pragma once
// The quoted form of a value that messages show: strings in single quotes (double quotes when
// the text holds a single quote and no double quote), True/False/None, lists in brackets.

#include <string>

#include "tavrin/utils/value.hpp"

namespace tavrin {

std::string repr(const Value& value);

}  // namespace tavrin
