#pragma once
// The quoted form of a value that messages show: strings in single quotes (double quotes when
// the text holds a single quote and no double quote), True/False/None, lists in brackets.

#include <string>

#include "tavrin/utils/value.hpp"

namespace tavrin {

std::string repr(const Value& value);

// The plain text form of a value that messages and the cache's hand-built files show: a string
// unchanged, a date or date-time in ISO form (a space before the time), every other value its
// quoted form (null as "None").
std::string str(const Value& value);

// A float in its shortest form that reads back to the same number, in the notation the
// messages and files of earlier versions show: "1.0", "0.0001", "1e-05", "1e+16", "1.5e+16", "inf",
// "-inf", "nan".
std::string float_repr(double value);

// ISO 8601 forms as earlier versions stored them: "2024-01-02";
// "2024-01-02T03:04:05[.ffffff][+HH:MM]" with `separator` between date and time.
std::string iso_format(const Date& date);
std::string iso_format(const DateTime& datetime, char separator = 'T');

}  // namespace tavrin
