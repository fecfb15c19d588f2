#include "tavrin/utils/fnmatch.hpp"

#include <algorithm>
#include <vector>

#include "tavrin/utils/codepoint.hpp"

namespace tavrin::fnmatch {

Pattern::Pattern(std::string_view pattern)
    : pattern_(codepoint::code_points(pattern)), text_(pattern) {
    // Split the pattern into its literal runs, cut by stars, question marks and closed sets.
    std::vector<std::string> runs(1);
    for (std::size_t p = 0; p < pattern_.size(); ++p) {
        const char32_t c = pattern_[p];
        const std::size_t close = c == U'[' ? set_end(p) : std::u32string::npos;
        if (c == U'*' || c == U'?' || close != std::u32string::npos) {
            runs.emplace_back();
            if (close != std::u32string::npos) p = close;
            continue;
        }
        codepoint::append_utf8(runs.back(), c);
    }
    literal_ = runs.size() == 1;
    prefix_ = runs.front();
    suffix_ = runs.back();
    longest_run_ = *std::ranges::max_element(runs, {}, &std::string::size);
}

bool Pattern::may_match(std::string_view text) const {
    return text.starts_with(prefix_) && text.ends_with(suffix_) &&
           text.find(longest_run_) != std::string_view::npos;
}

bool Pattern::matches(std::string_view text) const {
    if (literal_) return text == text_;
    if (!may_match(text)) return false;
    // The text is decoded as it is walked, so a test allocates nothing: callers match one
    // pattern against thousands of paths.
    std::size_t p = 0, n = 0;
    // The last star seen and where in the text it started: on a mismatch the star takes one
    // more character and matching resumes after it.
    std::size_t star = std::u32string::npos, star_text = 0;
    while (n < text.size()) {
        if (p < pattern_.size() && pattern_[p] == U'*') {
            star = p++;
            star_text = n;
            continue;
        }
        std::size_t next = p;
        std::size_t after = n;
        const auto byte = static_cast<unsigned char>(text[n]);
        const char32_t c = byte < 0x80 ? (++after, byte) : codepoint::next(text, after);
        if (p < pattern_.size() && matches_one(p, c, next)) {
            p = next;
            n = after;
            continue;
        }
        if (star == std::u32string::npos) return false;
        p = star + 1;
        codepoint::next(text, star_text);
        n = star_text;
    }
    while (p < pattern_.size() && pattern_[p] == U'*') ++p;
    return p == pattern_.size();
}

bool Pattern::matches_one(std::size_t p, char32_t c, std::size_t& next) const {
    next = p + 1;
    if (pattern_[p] == U'?') return true;
    if (pattern_[p] != U'[') return pattern_[p] == c;
    const std::size_t end = set_end(p);
    if (end == std::u32string::npos) return c == U'[';
    next = end + 1;
    std::size_t i = p + 1;
    const bool negated = pattern_[i] == U'!';
    if (negated) ++i;
    bool found = false;
    for (; i < end; ++i) {
        if (i + 2 < end && pattern_[i + 1] == U'-') {
            found = found || (pattern_[i] <= c && c <= pattern_[i + 2]);
            i += 2;
        } else {
            found = found || pattern_[i] == c;
        }
    }
    return found != negated;
}

std::size_t Pattern::set_end(std::size_t open) const {
    std::size_t i = open + 1;
    if (i < pattern_.size() && pattern_[i] == U'!') ++i;
    if (i < pattern_.size() && pattern_[i] == U']') ++i;
    while (i < pattern_.size() && pattern_[i] != U']') ++i;
    return i < pattern_.size() ? i : std::u32string::npos;
}

}  // namespace tavrin::fnmatch
