#include "tavrin/utils/gitignore.hpp"

#include <algorithm>
#include <optional>

#include "tavrin/utils/codepoint.hpp"

namespace tavrin::gitignore {
namespace {

bool is_wildcard(char32_t c) { return c == U'*' || c == U'?' || c == U'[' || c == U'\\'; }

// ---- Wildcard matching ---------------------------------------------------------------------

// Besides match and no match, a failed attempt may tell the star that tried it that no later
// start can succeed either: `give_up` when the text ran out (no star may try further), and
// `needs_double_star` when a single star would have to cross a "/" (only a "**" further out
// may try further). These only prune the search; they never change its answer.
enum class Outcome { match, no_match, give_up, needs_double_star };

bool in_class(std::u32string_view name, char32_t c) {
    if (c >= 0x80) return false;  // the classes are ASCII's, as in the C locale
    const auto between = [c](char32_t low, char32_t high) { return c >= low && c <= high; };
    const bool upper = between(U'A', U'Z');
    const bool lower = between(U'a', U'z');
    const bool digit = between(U'0', U'9');
    const bool graph = between(0x21, 0x7E);
    if (name == U"alnum") return upper || lower || digit;
    if (name == U"alpha") return upper || lower;
    if (name == U"blank") return c == U' ' || c == U'\t';
    if (name == U"cntrl") return c < 0x20 || c == 0x7F;
    if (name == U"digit") return digit;
    if (name == U"graph") return graph;
    if (name == U"lower") return lower;
    if (name == U"print") return graph || c == U' ';
    if (name == U"punct") return graph && !upper && !lower && !digit;
    if (name == U"space") return c == U' ' || between(U'\t', U'\r');
    if (name == U"upper") return upper;
    if (name == U"xdigit") return digit || between(U'a', U'f') || between(U'A', U'F');
    return false;
}

bool is_class_name(std::u32string_view name) {
    static constexpr std::u32string_view NAMES[] = {U"alnum", U"alpha", U"blank", U"cntrl",
                                                    U"digit", U"graph", U"lower", U"print",
                                                    U"punct", U"space", U"upper", U"xdigit"};
    return std::find(std::begin(NAMES), std::end(NAMES), name) != std::end(NAMES);
}

class Matcher {
  public:
    Matcher(std::u32string_view pattern, std::u32string_view text, bool pathname)
        : pattern_(pattern), text_(text), pathname_(pathname) {}

    Outcome from(std::size_t p, std::size_t t) const {
        for (; p < pattern_.size(); ++p, ++t) {
            const char32_t c = pattern_[p];
            if (c == U'*') return star(p, t);
            if (t == text_.size()) return Outcome::give_up;
            const char32_t ch = text_[t];
            if (c == U'?') {
                if (pathname_ && ch == U'/') return Outcome::no_match;
            } else if (c == U'[') {
                const auto outcome = bracket(p, ch);
                if (outcome != Outcome::match) return outcome;
            } else {
                if (c == U'\\' && ++p == pattern_.size()) return Outcome::no_match;
                if (pattern_[p] != ch) return Outcome::no_match;
            }
        }
        return t == text_.size() ? Outcome::match : Outcome::no_match;
    }

  private:
    // A run of stars starting at `p`, tried against the text from `t` onwards.
    Outcome star(std::size_t p, std::size_t t) const {
        std::size_t rest = p;
        while (rest < pattern_.size() && pattern_[rest] == U'*') ++rest;
        bool crosses_slash = !pathname_;
        if (pathname_ && rest - p >= 2 && (p == 0 || pattern_[p - 1] == U'/') &&
            (rest == pattern_.size() || pattern_[rest] == U'/' ||
             (pattern_[rest] == U'\\' && rest + 1 < pattern_.size() &&
              pattern_[rest + 1] == U'/'))) {
            // "**/" may stand for no folder at all: "a/**/b" matches "a/b".
            if (rest < pattern_.size() && pattern_[rest] == U'/' &&
                from(rest + 1, t) == Outcome::match)
                return Outcome::match;
            crosses_slash = true;
        }
        if (rest == pattern_.size()) {
            const bool slash_left = text_.find(U'/', t) != std::u32string_view::npos;
            return crosses_slash || !slash_left ? Outcome::match : Outcome::no_match;
        }
        if (!crosses_slash && pattern_[rest] == U'/') {
            // One star before a "/" takes the rest of this folder name.
            const std::size_t slash = text_.find(U'/', t);
            if (slash == std::u32string_view::npos) return Outcome::no_match;
            return from(rest, slash);
        }
        for (; t < text_.size(); ++t) {
            const auto outcome = from(rest, t);
            if (outcome == Outcome::no_match) {
                if (!crosses_slash && text_[t] == U'/') return Outcome::needs_double_star;
                continue;
            }
            if (!crosses_slash || outcome != Outcome::needs_double_star) return outcome;
        }
        return Outcome::give_up;
    }

    // A bracket expression starting at `p` against the character `ch`; on a match `p` is left
    // on its closing "]".
    Outcome bracket(std::size_t& p, char32_t ch) const {
        const std::size_t end = pattern_.size();
        std::size_t q = p + 1;
        bool negated = false;
        if (q < end && (pattern_[q] == U'!' || pattern_[q] == U'^')) negated = true, ++q;
        bool matched = false;
        char32_t previous = 0;  // the last single character, a range's possible start
        bool first = true;
        for (;; ++q, first = false) {
            if (q >= end) return Outcome::give_up;  // never closed: matches nothing
            char32_t c = pattern_[q];
            if (c == U']' && !first) break;
            if (c == U'\\') {
                if (++q == end) return Outcome::give_up;
                c = pattern_[q];
                matched |= ch == c;
                previous = c;
            } else if (c == U'-' && previous != 0 && q + 1 < end && pattern_[q + 1] != U']') {
                char32_t high = pattern_[++q];
                if (high == U'\\') {
                    if (++q == end) return Outcome::give_up;
                    high = pattern_[q];
                }
                matched |= ch >= previous && ch <= high;
                previous = 0;
            } else if (c == U'[' && q + 1 < end && pattern_[q + 1] == U':') {
                const std::size_t close = pattern_.find(U']', q + 2);
                if (close == std::u32string_view::npos) return Outcome::give_up;
                if (close == q + 2 || pattern_[close - 1] != U':') {
                    // No ":]": the "[" is an ordinary member.
                    matched |= ch == U'[';
                    previous = U'[';
                    continue;
                }
                const auto name = pattern_.substr(q + 2, close - q - 3);
                if (!is_class_name(name)) return Outcome::give_up;
                matched |= in_class(name, ch);
                previous = 0;
                q = close;
            } else {
                matched |= ch == c;
                previous = c;
            }
        }
        p = q;
        if (matched == negated || (pathname_ && ch == U'/')) return Outcome::no_match;
        return Outcome::match;
    }

    std::u32string_view pattern_;
    std::u32string_view text_;
    bool pathname_;
};

bool wildmatch_code_points(std::u32string_view pattern, std::u32string_view text, bool pathname) {
    return Matcher(pattern, text, pathname).from(0, 0) == Outcome::match;
}

// ---- Lines ---------------------------------------------------------------------------------

// The line without its trailing blanks, unless a "\" escapes the last of them; none for a line
// ending in a lone "\", which escapes nothing.
std::optional<std::string_view> without_trailing_blanks(std::string_view line) {
    std::size_t keep = 0;  // one past the last character that is no unescaped trailing blank
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == ' ') continue;
        if (line[i] == '\\' && ++i == line.size()) return std::nullopt;
        keep = i + 1;
    }
    return line.substr(0, keep);
}

}  // namespace

IgnoreSpec::IgnoreSpec(const std::vector<std::string_view>& lines) {
    for (std::string_view line : lines) {
        if (line.empty() || line.front() == '#') continue;
        auto trimmed = without_trailing_blanks(line);
        if (!trimmed || line.find('\0') != std::string_view::npos) {
            ++skipped_lines_;
            continue;
        }
        std::string_view text = *trimmed;
        Rule rule{};
        if (!text.empty() && text.front() == '!') rule.negated = true, text.remove_prefix(1);
        if (!text.empty() && text.back() == '/') rule.folders_only = true, text.remove_suffix(1);
        rule.basename_only = text.find('/') == std::string_view::npos;
        if (!rule.basename_only && text.front() == '/') text.remove_prefix(1);
        if (text.empty()) {
            if (!trimmed->empty()) ++skipped_lines_;  // "!" or "/" alone names nothing
            continue;
        }
        rule.pattern = codepoint::code_points(text);
        rule.literal_prefix = static_cast<std::size_t>(
            std::find_if(rule.pattern.begin(), rule.pattern.end(), is_wildcard) -
            rule.pattern.begin());
        rules_.push_back(std::move(rule));
    }
}

bool IgnoreSpec::rule_matches(const Rule& rule, std::u32string_view path,
                              std::u32string_view basename, bool is_dir) {
    if (rule.folders_only && !is_dir) return false;
    if (rule.basename_only) return wildmatch_code_points(rule.pattern, basename, false);
    const std::size_t prefix = rule.literal_prefix;
    if (prefix > path.size() || path.substr(0, prefix) != rule.pattern.substr(0, prefix))
        return false;
    // As git does, the wildcard part is matched on its own, so a "**" right after the literal
    // part counts as starting the pattern.
    if (prefix == rule.pattern.size()) return path.size() == prefix;
    return wildmatch_code_points(std::u32string_view(rule.pattern).substr(prefix),
                                 path.substr(prefix), true);
}

int IgnoreSpec::last_rule(std::string_view path, bool is_dir, int above) const {
    if (excludes(above)) return above;
    const std::u32string points = codepoint::code_points(path);
    const std::u32string_view whole(points);
    const std::size_t slash = whole.rfind(U'/');
    const auto basename = slash == std::u32string_view::npos ? whole : whole.substr(slash + 1);
    for (int index = static_cast<int>(rules_.size()) - 1; index >= 0; --index)
        if (rule_matches(rules_[static_cast<std::size_t>(index)], whole, basename, is_dir))
            return index;
    return NO_RULE;
}

bool IgnoreSpec::matches(std::string_view path) const {
    const bool is_dir = !path.empty() && path.back() == '/';
    if (is_dir) path.remove_suffix(1);
    int verdict = NO_RULE;
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
         slash = path.find('/', slash + 1))
        verdict = last_rule(path.substr(0, slash), true, verdict);
    return excludes(last_rule(path, is_dir, verdict));
}

bool IgnoreSpec::excludes(int rule) const {
    return rule != NO_RULE && !rules_[static_cast<std::size_t>(rule)].negated;
}

}  // namespace tavrin::gitignore
