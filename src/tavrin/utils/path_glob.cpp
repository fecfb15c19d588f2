#include "tavrin/utils/path_glob.hpp"

#ifdef _WIN32
#include <string>

#include "tavrin/utils/text.hpp"
#endif

namespace tavrin::path_glob {

namespace {

#ifdef _WIN32
// Windows compares file names without case and with either separator.
std::string platform_form(std::string_view text) {
    std::string folded = text::lower(text);
    for (char& c : folded)
        if (c == '/') c = '\\';
    return folded;
}
#else
std::string_view platform_form(std::string_view text) { return text; }
#endif

}  // namespace

PathGlob::PathGlob(std::string_view pattern) : pattern_(platform_form(pattern)) {}

bool PathGlob::matches(std::string_view path) const {
    return pattern_.matches(platform_form(path));
}

bool glob_match(std::string_view path, std::string_view pattern) {
    return PathGlob(pattern).matches(path);
}

}  // namespace tavrin::path_glob
