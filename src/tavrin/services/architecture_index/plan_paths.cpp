// The architecture index: the repository paths a plan names, found in its free text.

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tavrin/services/architecture_index/architecture_index.hpp"
#include "tavrin/utils/codepoint.hpp"
#include "tavrin/utils/rolling_hash.hpp"
#include "tavrin/utils/text.hpp"

// A plan names paths as "dir/name.ext" or "name.ext" with one of FILE_EXTENSIONS, ending at a
// word boundary. The obvious regular expression, (?:[\w./-]+/[\w./-]+|[\w.-]+)(?:ext...)\b,
// backtracks cubically over a long path-like token without an extension. The scan below finds
// the same matches (leftmost, first alternative first, greedy runs) in linear time: within a
// run of path characters the candidate ends are fixed, so each start position needs only the
// last candidate end of its run or of its slash-free segment.

namespace tavrin::architecture_index {

namespace {

constexpr std::size_t NONE = static_cast<std::size_t>(-1);

bool is_word(char32_t c) { return c == U'_' || codepoint::is_alnum(c); }
bool is_path_char(char32_t c) { return is_word(c) || c == U'.' || c == U'/' || c == U'-'; }
bool is_path_punctuation(char32_t c) { return c == U'.' || c == U'/' || c == U'-'; }

// Removes each address that starts with one of `schemes` and runs to the next white space, as
// one left-to-right pass; a text holding none of them is returned as it is, without a copy.
std::u32string without_addresses(std::u32string text,
                                 std::initializer_list<std::u32string_view> schemes) {
    const std::u32string_view view(text);
    if (std::ranges::none_of(schemes, [&](std::u32string_view scheme) {
            return view.find(scheme) != std::u32string_view::npos;
        }))
        return text;
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t address_end = NONE;
        for (std::u32string_view scheme : schemes) {
            const std::size_t rest = i + scheme.size();
            if (view.substr(i).starts_with(scheme) && rest < text.size() &&
                !text::is_space(text[rest])) {
                address_end = rest;
                while (address_end < text.size() && !text::is_space(text[address_end]))
                    ++address_end;
                break;
            }
        }
        if (address_end != NONE) {
            i = address_end;
        } else {
            out += text[i++];
        }
    }
    return out;
}

// Where an extension that starts at `b` ends when the match may end there: the extension's
// last letter must be followed by a non-word character, which inside a run of path characters
// is one of "./-". NONE when no extension qualifies (the first one in list order wins).
std::size_t extension_end(const std::u32string& text, std::size_t b, std::size_t run_end) {
    for (std::string_view extension : FILE_EXTENSIONS) {
        const std::size_t end = b + extension.size();
        if (end > run_end) continue;
        bool same = true;
        for (std::size_t k = 0; k < extension.size() && same; ++k)
            same = text[b + k] == static_cast<char32_t>(extension[k]);
        if (same && (end == run_end || is_path_punctuation(text[end]))) return end;
    }
    return NONE;
}

// The last position in [from, to) of a "." where an extension may end a match (a candidate) in
// the run that ends at `run_end`, searched from `to` down; NONE when there is none.
std::size_t last_candidate_in(const std::u32string& text, std::size_t from, std::size_t to,
                              std::size_t run_end) {
    for (std::size_t b = to; b-- > from;)
        if (text[b] == U'.' && extension_end(text, b, run_end) != NONE) return b;
    return NONE;
}

// The matches inside one run [start, end) of path characters. The start position only moves
// forward, so the first "/" after it and the last candidate of its "/"-free segment are each
// found by a search that covers every position of the run at most once, and nothing is kept
// per position.
void scan_run(const std::u32string& text, std::size_t start, std::size_t end,
              std::vector<std::u32string_view>& matches) {
    const std::size_t last_candidate = last_candidate_in(text, start, end, end);
    std::size_t slash = NONE;        // the first "/" after s
    std::size_t searched = start;    // where the search for the next "/" goes on
    std::size_t segment_end = NONE;  // the end of the segment whose candidate is known
    std::size_t segment_candidate = NONE;
    const std::u32string_view view(text);
    for (std::size_t s = start; s < end;) {
        if (slash == NONE ? searched < end : slash <= s) {
            searched = std::max(searched, s + 1);
            while (searched < end && text[searched] != U'/') ++searched;
            slash = searched < end ? searched : NONE;
            ++searched;
        }
        // A directory part, "/", at least one character, then the extension.
        if (last_candidate != NONE && slash != NONE && last_candidate >= slash + 2) {
            const std::size_t match_end = extension_end(text, last_candidate, end);
            matches.push_back(view.substr(s, match_end - s));
            s = match_end;
            continue;
        }
        // A bare name: at least one character, then the extension, with no "/".
        if (text[s] != U'/') {
            if (const std::size_t own_end = slash == NONE ? end : slash; own_end != segment_end) {
                segment_end = own_end;
                segment_candidate = last_candidate_in(text, s, own_end, end);
            }
            if (segment_candidate != NONE && segment_candidate >= s + 1) {
                const std::size_t match_end = extension_end(text, segment_candidate, end);
                matches.push_back(view.substr(s, match_end - s));
                s = match_end;
                continue;
            }
        }
        ++s;
    }
}

std::vector<std::u32string_view> find_path_matches(const std::u32string& text) {
    std::vector<std::u32string_view> matches;
    for (std::size_t i = 0; i < text.size();) {
        if (!is_path_char(text[i])) {
            ++i;
            continue;
        }
        std::size_t run_end = i;
        while (run_end < text.size() && is_path_char(text[run_end])) ++run_end;
        scan_run(text, i, run_end, matches);
        i = run_end;
    }
    return matches;
}

std::string to_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) codepoint::append_utf8(out, c);
    return out;
}

}  // namespace

namespace detail {

std::vector<std::string> deduplicate_paths(const std::set<std::string>& paths) {
    // A path is dropped when it is the tail after a "/" of another path: every longer path is
    // then itself kept or the tail of a kept one, whose tails include this path. Each tail is
    // looked up by a hash built from the end of its path in one step per byte, so the work
    // stays linear in the paths' total length however many slashes they hold.
    const rolling_hash::Hasher hasher;
    std::vector<const std::string*> listed;
    listed.reserve(paths.size());
    std::unordered_multimap<std::uint64_t, std::size_t> by_hash;
    by_hash.reserve(paths.size());
    for (const std::string& path : paths) {
        by_hash.emplace(hasher.from_end(path), listed.size());
        listed.push_back(&path);
    }
    std::vector<bool> covered(listed.size(), false);
    for (const std::string* path : listed) {
        hasher.for_each_tail_after(*path, '/', [&](std::uint64_t hash, std::string_view tail) {
            const auto [first, last] = by_hash.equal_range(hash);
            for (auto it = first; it != last; ++it) {
                if (covered[it->second] || *listed[it->second] != tail) continue;
                covered[it->second] = true;
                break;
            }
        });
    }
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < listed.size(); ++i)
        if (!covered[i]) kept.push_back(*listed[i]);
    return kept;
}

}  // namespace detail

std::vector<std::string> extract_file_paths_from_plan(std::string_view content) {
    if (content.empty()) return {};
    std::u32string text = codepoint::code_points(content);
    text = without_addresses(std::move(text), {U"https://", U"http://"});
    text = without_addresses(std::move(text), {U"ftp://"});
    text = without_addresses(std::move(text), {U"file://"});
    std::set<std::string> paths;
    for (std::u32string_view match : find_path_matches(text)) {
        const std::size_t first_kept = match.find_first_not_of(U"./");
        if (first_kept == std::u32string_view::npos) continue;
        const std::u32string_view path = match.substr(first_kept);
        if (path.find_first_of(U"/.") != std::u32string_view::npos) paths.insert(to_utf8(path));
    }
    return detail::deduplicate_paths(paths);
}

}  // namespace tavrin::architecture_index
