/*
 * Brings pattern and path to the same form and leaves the matching to fnmatch. The constructor
 * converts the pattern once, and matches converts each path by the same family.
 */
#include "tavrin/utils/path_glob.hpp"

#include <string>

#include "tavrin/utils/text.hpp"

namespace tavrin::path_glob {

namespace {

// Windows compares file names without case and with either separator.
std::string windows_form(std::string_view text) {
    // "Src/Main.cpp" becomes "src\main.cpp".
    std::string folded = text::lower(text);
    for (char& c : folded)
        if (c == '/') c = '\\';
    return folded;
}

std::string pattern_form(std::string_view pattern, host_system::Family family) {
    return family == host_system::Family::windows ? windows_form(pattern) : std::string(pattern);
}

}  // namespace

PathGlob::PathGlob(std::string_view pattern, host_system::Family family)
    : pattern_(pattern_form(pattern, family)), family_(family) {}

bool PathGlob::matches(std::string_view path) const {
    if (family_ == host_system::Family::windows) return pattern_.matches(windows_form(path));
    return pattern_.matches(path);
}

// Compiles the pattern on each call; keep a PathGlob to test many paths.
bool glob_match(std::string_view path, std::string_view pattern, host_system::Family family) {
    return PathGlob(pattern, family).matches(path);
}

}  // namespace tavrin::path_glob
