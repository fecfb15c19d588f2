/*
 * Chooses the proxy for a scheme and host from environment variables, read through a caller's
 * lookup so that some can be withheld. The search runs from the scheme's own variable to the
 * all_proxy pair, then the no-proxy list can cancel the result, and only then is the value parsed.
 * A proxy variable set to empty text counts as found and ends the search with no proxy. User and
 * password stay percent-encoded in the parsed proxy until the authorization header is built.
 */
#include "tavrin/utils/transport.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <utility>
#include <vector>

#include "tavrin/utils/text.hpp"
#include "tavrin/utils/url.hpp"

namespace tavrin::transport {
namespace {

// The first of `names` that is set, empty or not.
std::optional<std::string> first_set(std::initializer_list<std::string> names,
                                     Environment environment) {
    // The order of the names is their precedence, and an empty value hides the later ones: with
    // no_proxy set to "", NO_PROXY is ignored.
    for (const std::string& name : names)
        if (auto value = environment(name.c_str())) return value;
    return std::nullopt;
}

std::string_view http_counterpart(std::string_view scheme) {
    if (scheme == "ws") return "http";
    if (scheme == "wss") return "https";
    return scheme;
}

// Whether the no-proxy list names `host` (lower-case, without brackets) or a domain above it.
bool bypasses(std::string_view list, std::string_view host) {
    if (text::strip(list) == "*") return true;
    std::string names(list);
    text::replace_all(names, ",", " ");
    for (std::string_view entry : text::split_whitespace(names)) {
        std::string name = text::lower(entry);
        if (name.starts_with('[') && name.ends_with(']')) name = name.substr(1, name.size() - 2);
        // One leading dot is dropped, so ".corp" also covers the host "corp" itself.
        if (name.starts_with('.')) name.erase(0, 1);
        if (name.empty()) continue;
        if (host == name) return true;
        // The character before the match must be a dot: for the entry "corp", the host "api.corp"
        // has one at index 3 and matches, while "mycorp" has "y" at index 1 and does not.
        if (host.size() > name.size() && host.ends_with(name) &&
            host[host.size() - name.size() - 1] == '.')
            return true;
    }
    return false;
}

// The port written after the host in an authority, "" without one.
std::string port_of(std::string_view netloc) {
    // Userinfo goes first because a password may hold colons, then a bracketed IPv6 host for the
    // same reason: "u:p@[::1]:3128" shrinks to ":3128" and gives "3128".
    if (const auto at = netloc.rfind('@'); at != std::string_view::npos)
        netloc.remove_prefix(at + 1);
    if (const auto close = netloc.rfind(']'); close != std::string_view::npos)
        netloc.remove_prefix(close + 1);
    const auto colon = netloc.rfind(':');
    return colon == std::string_view::npos ? "" : std::string(netloc.substr(colon + 1));
}

std::optional<Proxy> parse_proxy(const std::string& value) {
    Proxy proxy{.url = value};
    const bool has_scheme = url::scheme_prefix_length(value) != 0;
    // The added scheme serves parsing only; proxy.url keeps the value as it was given.
    const auto parts = url::split(has_scheme ? value : "http://" + value);
    if (!parts) return std::nullopt;
    const auto host = url::hostname(*parts);
    if (!host) return std::nullopt;
    proxy.scheme = parts->scheme;
    proxy.host = *host;
    proxy.port = port_of(parts->netloc);
    if (proxy.port.empty()) proxy.port = "1080";
    if (const auto at = parts->netloc.rfind('@'); at != std::string::npos) {
        const std::string_view userinfo = std::string_view(parts->netloc).substr(0, at);
        // The first colon divides and the last "@" ends the userinfo, so "a:b:c@h" gives user "a"
        // and password "b:c".
        const auto colon = userinfo.find(':');
        proxy.user = userinfo.substr(0, colon);
        if (colon != std::string_view::npos) proxy.password = userinfo.substr(colon + 1);
    }
    return proxy;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view text) {
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A percent sign without two hexadecimal digits after it is copied as it stands; "%41"
        // gives 4 * 16 + 1 = 65, "A".
        const int high = i + 2 < text.size() && text[i] == '%' ? hex_value(text[i + 1]) : -1;
        const int low = high >= 0 ? hex_value(text[i + 2]) : -1;
        if (low < 0) {
            decoded += text[i];
            continue;
        }
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return decoded;
}

std::string base64(std::string_view bytes) {
    static constexpr char ALPHABET[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string encoded;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // Goes through unsigned char because a negative char would fill the upper bits with ones
        // and spoil the rest of the group.
        std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
        encoded += ALPHABET[(group >> 18) & 63];
        encoded += ALPHABET[(group >> 12) & 63];
        // Absent bytes count as zero bits and their places are padded: "Hi" gives "SGk=".
        encoded += i + 1 < bytes.size() ? ALPHABET[(group >> 6) & 63] : '=';
        encoded += i + 2 < bytes.size() ? ALPHABET[group & 63] : '=';
    }
    return encoded;
}

}  // namespace

// Returns a copy, as getenv's storage may change when the environment does; a variable set to
// nothing gives "", not none.
std::optional<std::string> process_environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

Environment environment_without(std::vector<std::string> withheld) {
    // The lookup owns the moved list, so it can outlive this call; names match by exact case, so
    // withholding "http_proxy" leaves "HTTP_PROXY" readable.
    return [withheld = std::move(withheld)](const char* name) -> std::optional<std::string> {
        if (std::ranges::find(withheld, std::string_view(name)) != withheld.end())
            return std::nullopt;
        return process_environment(name);
    };
}

std::optional<Proxy> proxy_for(std::string_view scheme, std::string_view host,
                               Environment environment) {
    const std::string kind = text::lower(http_counterpart(scheme));
    const std::string variable = kind + "_proxy";
    std::string upper_case = variable;
    for (char& c : upper_case) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // For http the upper-case name is not read, since CGI servers put a request's Proxy header in
    // HTTP_PROXY.
    std::optional<std::string> value = kind == "http"
                                           ? environment(variable.c_str())
                                           : first_set({variable, upper_case}, environment);
    if (!value) value = first_set({"all_proxy", "ALL_PROXY"}, environment);
    if (!value || text::strip(*value).empty()) return std::nullopt;
    const std::optional<std::string> no_proxy = first_set({"no_proxy", "NO_PROXY"}, environment);
    std::string target = text::lower(host);
    // bypasses strips brackets from its entries, so the host must lose them too for "[::1]" to
    // match.
    if (target.starts_with('[') && target.ends_with(']'))
        target = target.substr(1, target.size() - 2);
    if (no_proxy && bypasses(*no_proxy, target)) return std::nullopt;
    return parse_proxy(std::string(text::strip(*value)));
}

TrustStore trust_store(Environment environment) {
    TrustStore store{environment("SSL_CERT_FILE"), environment("SSL_CERT_DIR")};
    if (store.file && store.file->empty()) store.file.reset();
    if (store.directory && store.directory->empty()) store.directory.reset();
    return store;
}

std::string basic_authorization(const Proxy& proxy) {
    // Decoded before the base64 step since the header carries the raw bytes; with user and
    // password both empty the text is ":" and gives "Og==".
    return "Basic " + base64(percent_decode(proxy.user) + ":" + percent_decode(proxy.password));
}

}  // namespace tavrin::transport
