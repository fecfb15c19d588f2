#pragma once
// Shell-style patterns as fnmatch matches them against a name or a path: "*" any run of
// characters ("/" included), "?" any one character, "[set]" and "[!set]" one character of (or
// not of) the listed characters and ranges ("z-a" names nothing; a "]" first in the set is a
// member), an unclosed "[" an ordinary character. There is no escape character, a leading "."
// is not special, and letter case counts. Characters are code points of UTF-8 text.

#include <string>
#include <string_view>

namespace tavrin::fnmatch {

class Pattern {
  public:
    explicit Pattern(std::string_view pattern);
    // Whether the pattern matches the whole of `text`.
    bool matches(std::string_view text) const;

  private:
    // Whether the element at `p` matches `c`; `next` is set past the element.
    bool matches_one(std::size_t p, char32_t c, std::size_t& next) const;
    // Index of the "]" closing the set that opens at `open`, or npos.
    std::size_t set_end(std::size_t open) const;
    // Whether `text` can match at all, by the literal runs every match must show: the run
    // before the first wildcard starts it, the run after the last one ends it, and the longest
    // run occurs in it. Cheap byte comparisons that reject most texts before the walk.
    bool may_match(std::string_view text) const;

    std::u32string pattern_;
    bool literal_ = false;  // no wildcard: only the pattern itself matches
    std::string text_;      // the pattern as given
    std::string prefix_;
    std::string suffix_;
    std::string longest_run_;
};

}  // namespace tavrin::fnmatch
