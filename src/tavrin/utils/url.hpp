#pragma once
// URLs read and written: the generic split of RFC 3986 (scheme, authority, path, query,
// fragment) and the host an authority names, and the encodings of a path segment and of a
// form-encoded query.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::url {

// A URL split by the generic syntax: scheme (lower-cased), authority, path, query, fragment.
struct Parts {
    std::string scheme;
    std::string netloc;
    std::string path;
    std::string query;
    std::string fragment;
};

// None when the text cannot be split (an authority with an unmatched "[" or "]").
std::optional<Parts> split(std::string_view url);
// The authority's host: after its last "@", without port or IPv6 brackets, lower-cased with
// the full Unicode mapping. None when that is empty or a bracket is left open.
std::optional<std::string> hostname(const Parts& parts);
// The host of `url` (split, then hostname); none when either gives none.
std::optional<std::string> host_of(std::string_view url);

// The length of a leading "scheme:" (a letter, then letters, digits, "+", "." or "-"); 0
// without one.
std::size_t scheme_colon_length(std::string_view text);
// The length of a leading "scheme://"; 0 without one.
std::size_t scheme_prefix_length(std::string_view text);

// Percent-encodes what may not stand in one path segment (a "/", "?", "#" or "%" among them),
// so the text names one resource below the path it is appended to.
std::string encode_path_segment(std::string_view segment);

using QueryParams = std::vector<std::pair<std::string, std::string>>;
// "key=value&..." in the given order, each side form-encoded: unreserved characters stay, a
// space becomes "+", every other byte "%XX".
std::string query_string(const QueryParams& query);

}  // namespace tavrin::url
