#include "tavrin/core/repo_identity.hpp"

#include <vector>

#include "tavrin/tools/git_tools.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/url.hpp"

namespace tavrin::repo_identity {
namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Rewrites the three shapes git emits into a URL the splitter reads; none for a local path.
// The scp-like separator is the first ":" after the last "@", never a colon inside the
// userinfo, so a "user:token@" prefix can never be read as the host.
std::optional<std::string> to_url(std::string_view raw) {
    if (url::scheme_prefix_length(raw) != 0) return std::string(raw);
    const auto at = raw.rfind('@');
    const auto colon = raw.find(':', at == std::string_view::npos ? 0 : at + 1);
    const auto slash = raw.find('/');
    if (colon == std::string_view::npos) return std::nullopt;
    if (slash != std::string_view::npos && slash < colon) return std::nullopt;
    const bool drive_letter = at == std::string_view::npos && colon == 1 && is_ascii_letter(raw[0]);
    if (drive_letter) return std::nullopt;
    return "ssh://" + std::string(raw.substr(0, colon)) + "/" + std::string(raw.substr(colon + 1));
}

std::vector<std::string_view> path_segments(std::string_view path) {
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) segments.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return segments;
}

// "user[:token]@" of an scp-like remote: up to the last "@" that precedes the host/path colon.
// Only the part before the first "/" can hold it (an "@" after that lies in the path).
std::size_t scp_userinfo_length(std::string_view text) {
    const std::string_view head = text.substr(0, text.find('/'));
    std::size_t length = 0;
    for (std::size_t at = head.find('@'); at != std::string_view::npos; at = head.find('@', at + 1))
        if (head.find(':', at + 1) != std::string_view::npos) length = at + 1;
    return length;
}

bool is_ascii_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

// The text without the white space and ASCII control characters around it: a control character
// in front would hide a scheme, and the userinfo behind it would go out unstripped.
std::string_view trimmed(std::string_view text) {
    for (std::size_t before = text.size() + 1; text.size() < before;) {
        before = text.size();
        text = text::strip(text);
        while (!text.empty() && is_ascii_control(text.front())) text.remove_prefix(1);
        while (!text.empty() && is_ascii_control(text.back())) text.remove_suffix(1);
    }
    return text;
}

// The remote with its userinfo removed; the authority of a URL ends at the first "/", "?" or
// "#", as the URL splitter reads it.
// A URL loses its query and fragment as well: a token travels there as often as in the userinfo.
std::string without_userinfo(std::string_view remote) {
    if (const std::size_t prefix = url::scheme_prefix_length(remote); prefix != 0) {
        remote = remote.substr(0, std::min(remote.find_first_of("?#", prefix), remote.size()));
        const auto authority_end = std::min(remote.find_first_of('/', prefix), remote.size());
        const auto at = remote.substr(0, authority_end).rfind('@');
        if (at == std::string_view::npos) return std::string(remote);
        return std::string(remote.substr(0, prefix)) + std::string(remote.substr(at + 1));
    }
    const std::size_t userinfo = scp_userinfo_length(remote);
    const std::string_view rest = remote.substr(userinfo);
    // Without its user, a one-letter host would read as a drive letter; the URL form of the
    // same remote keeps its repository key.
    if (userinfo != 0 && rest.size() > 1 && rest[1] == ':' && is_ascii_letter(rest[0]))
        return "ssh://" + std::string(rest.substr(0, 1)) + "/" + std::string(rest.substr(2));
    return std::string(rest);
}

}  // namespace

std::optional<RepoRef> parse_remote(std::optional<std::string_view> url) {
    if (!url) return std::nullopt;
    const std::string_view remote = trimmed(*url);
    if (remote.empty()) return std::nullopt;
    const auto rewritten = to_url(remote);
    if (!rewritten) return std::nullopt;
    const auto parts = url::split(*rewritten);
    if (!parts) return std::nullopt;
    const auto host = url::hostname(*parts);
    if (!host) return std::nullopt;

    std::string_view path = parts->path;
    const auto first = path.find_first_not_of('/');
    path = first == std::string_view::npos ? std::string_view{} : path.substr(first);
    path = path.substr(0, path.find_last_not_of('/') + 1);
    if (path.ends_with(".git")) path.remove_suffix(4);

    const auto segments = path_segments(path);
    if (segments.size() < 2) return std::nullopt;
    std::string owner;
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        if (i != 0) owner += '/';
        owner += segments[i];
    }
    return RepoRef{*host, text::lower(owner), text::lower(segments.back())};
}

std::optional<std::string> repo_key_from_remote(std::optional<std::string_view> url) {
    auto ref = parse_remote(url);
    if (!ref) return std::nullopt;
    return ref->key();
}

std::optional<std::string> repo_key_for(const fs::path& repo_root) {
    const auto remote = git_tools::get_remote_url(repo_root);
    if (!remote) return std::nullopt;
    return repo_key_from_remote(*remote);
}

std::optional<std::string> strip_credentials(std::optional<std::string_view> url) {
    if (!url) return std::nullopt;
    const std::string stripped(trimmed(without_userinfo(trimmed(*url))));
    if (stripped.empty()) return std::nullopt;
    return stripped;
}

std::optional<std::string> origin_remote(const std::optional<fs::path>& repo_root) {
    if (!repo_root) return std::nullopt;
    return strip_credentials(git_tools::get_remote_url(*repo_root));
}

}  // namespace tavrin::repo_identity
