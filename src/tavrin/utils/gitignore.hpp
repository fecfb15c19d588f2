#pragma once
// Ignore-file rules as git writes them (.gitignore and files of the same format), for paths
// relative to the folder that holds the file, written with "/".
//
// Each line is matched the way git matches it: "#" comments, "!" negation, a trailing "/"
// for folders only, a pattern without an inner "/" tested against the last name of the path,
// one with a "/" against the whole path from the root, "*", "?", bracket expressions with
// ranges, "!"/"^" negation and [:classes:], "**" across folders, "\" escapes, trailing blanks
// dropped unless escaped. As in git, nothing below an excluded folder comes back: a path is
// excluded when one of its folders is, and otherwise the last rule that matches the path itself
// decides. A negation that names a folder ("!certs/") re-includes that folder, not the files
// below it that another rule ("*.pem") excludes. One thing differs from git on purpose: "?"
// and bracket expressions match one character (code point), not one byte.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::gitignore {

class IgnoreSpec {
  public:
    // The rule number that no path matches.
    static constexpr int NO_RULE = -1;

    IgnoreSpec() = default;
    // The rules of `lines`, in order (the lines of several files may follow one another; the
    // later ones win). Blank lines and comments add no rule. A line that cannot be a pattern
    // (one ending in a lone "\", or holding a NUL) is skipped alone: the other lines still
    // apply.
    explicit IgnoreSpec(const std::vector<std::string_view>& lines);

    // Whether no rule was read.
    bool empty() const { return rules_.empty(); }
    // How many lines were skipped as unusable.
    std::size_t skipped_lines() const { return skipped_lines_; }

    // Whether `path` is excluded: relative, "/"-separated, no leading "./"; a trailing "/"
    // marks a folder (a folder-only rule never matches a path without it). Excluded when a
    // folder above it is; otherwise the last rule that matches the path itself decides.
    bool matches(std::string_view path) const;

    // The building blocks of `matches` for walks that carry the verdict of a folder down to its
    // entries instead of testing every folder above each entry again:
    //
    // The verdict of `path` inside a folder whose verdict is `above`: that verdict when it
    // excludes (nothing below an excluded folder comes back), otherwise the number of the last
    // rule that matches `path` itself, or NO_RULE. `path` has no trailing "/"; `is_dir` says
    // whether it is a folder.
    int last_rule(std::string_view path, bool is_dir, int above = NO_RULE) const;
    // Whether the rule numbered `rule` (a result of last_rule, NO_RULE included) excludes.
    bool excludes(int rule) const;

  private:
    struct Rule {
        std::u32string pattern;      // without "!", the trailing "/" and a leading "/"
        std::size_t literal_prefix;  // characters before the first wildcard or escape
        bool negated;
        bool folders_only;
        bool basename_only;  // no "/" inside: matched against the last name of the path
    };

    static bool rule_matches(const Rule& rule, std::u32string_view path,
                             std::u32string_view basename, bool is_dir);

    std::vector<Rule> rules_;
    std::size_t skipped_lines_ = 0;
};

}  // namespace tavrin::gitignore
