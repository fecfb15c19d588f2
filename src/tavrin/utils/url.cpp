/*
 * Splits URL text into parts, extracts the host, and encodes text for paths and queries. The
 * scheme scan feeds split, which peels pieces off the front and then the back of a shrinking view,
 * copying each into owned strings. host_of chains split into hostname, so a failure in either
 * comes back as nullopt. Nothing here keeps state between calls.
 */
#include "tavrin/utils/url.hpp"

#include <algorithm>

#include "tavrin/utils/text.hpp"

namespace tavrin::url {
namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_scheme_char(char c) {
    return is_ascii_letter(c) || is_ascii_digit(c) || c == '+' || c == '.' || c == '-';
}

// The characters of a path segment besides letters and digits that need no encoding: the
// unreserved ones and the sub-delimiters, ":" and "@".
constexpr std::string_view SEGMENT_SAFE = "-._~!$&'()*+,;=:@";

// Form encoding: unreserved characters stay, a space becomes "+", the rest "%XX".
std::string form_encode(std::string_view text) {
    // Spaces are cut out before percent-encoding, since each must become "+"; "a b&c" gives
    // "a+b%26c".
    std::string encoded;
    std::size_t start = 0;
    for (std::size_t space = text.find(' '); space != std::string_view::npos;
         space = text.find(' ', start)) {
        encoded += text::percent_encode(text.substr(start, space - start), "-._~");
        encoded += '+';
        start = space + 1;
    }
    return encoded + text::percent_encode(text.substr(start), "-._~");
}

}  // namespace

std::size_t scheme_colon_length(std::string_view text) {
    if (text.empty() || !is_ascii_letter(text[0])) return 0;
    std::size_t i = 1;
    while (i < text.size() && is_scheme_char(text[i])) ++i;
    // The length counts the colon: "mailto:x" gives 7. No slashes are needed, so "localhost:8080"
    // also reads as having a scheme, of length 10.
    return i < text.size() && text[i] == ':' ? i + 1 : 0;
}

std::size_t scheme_prefix_length(std::string_view text) {
    const std::size_t colon = scheme_colon_length(text);
    return colon != 0 && text.substr(colon, 2) == "//" ? colon + 2 : 0;
}

std::optional<Parts> split(std::string_view url) {
    Parts parts;
    if (std::size_t colon = scheme_colon_length(url); colon != 0) {
        parts.scheme = text::lower(url.substr(0, colon - 1));
        url.remove_prefix(colon);
    }
    if (url.substr(0, 2) == "//") {
        url.remove_prefix(2);
        // Without a delimiter find_first_of gives npos, so min makes the authority the whole
        // remainder.
        const auto end = std::min(url.find_first_of("/?#"), url.size());
        parts.netloc = std::string(url.substr(0, end));
        url.remove_prefix(end);
        const bool open = parts.netloc.find('[') != std::string::npos;
        const bool close = parts.netloc.find(']') != std::string::npos;
        if (open != close) return std::nullopt;
    }
    // The fragment goes before the query, so a "?" behind the "#" stays in it: "/a#b?c" has
    // fragment "b?c" and an empty query.
    if (auto hash = url.find('#'); hash != std::string_view::npos) {
        parts.fragment = std::string(url.substr(hash + 1));
        url = url.substr(0, hash);
    }
    if (auto question = url.find('?'); question != std::string_view::npos) {
        parts.query = std::string(url.substr(question + 1));
        url = url.substr(0, question);
    }
    parts.path = std::string(url);
    return parts;
}

std::optional<std::string> hostname(const Parts& parts) {
    std::string_view host = parts.netloc;
    // Userinfo must go first, because its colon in "u:p@host:80" would otherwise be taken for the
    // port's.
    if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    if (auto open = host.find('['); open != std::string_view::npos) {
        auto close = host.find(']', open + 1);
        if (close == std::string_view::npos) return std::nullopt;
        host = host.substr(open + 1, close - open - 1);
    } else {
        // Without a port, find returns npos and substr keeps the whole host.
        host = host.substr(0, host.find(':'));
    }
    if (host.empty()) return std::nullopt;
    return text::lower(host);
}

std::optional<std::string> host_of(std::string_view url) {
    const auto parts = split(url);
    if (!parts) return std::nullopt;
    return hostname(*parts);
}

std::string encode_path_segment(std::string_view segment) {
    return text::percent_encode(segment, SEGMENT_SAFE);
}

std::string query_string(const QueryParams& query) {
    std::string text;
    for (const auto& [key, value] : query) {
        // Every pair adds at least "=", so the text is empty only before the first one.
        if (!text.empty()) text += '&';
        text += form_encode(key) + "=" + form_encode(value);
    }
    return text;
}

}  // namespace tavrin::url
