#pragma once
// The set-up both network clients share, the HTTP client and the bootstrap's WebSocket, so that
// they behave alike on one machine: the proxy the environment names for a destination (read the
// way curl reads it), the trust store the environment points at, and the time allowed to connect.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::transport {

// The time to resolve, connect and shake hands, whatever the exchange may take after.
inline constexpr std::chrono::seconds CONNECT_TIMEOUT{30};

// A proxy as the environment names it.
struct Proxy {
    std::string url;     // as written in the variable, for a client that parses it itself
    std::string scheme;  // lower-cased; "http" when the variable names none
    std::string host;    // without IPv6 brackets
    std::string port;    // "1080" when none is given, as curl assumes
    std::string user;    // percent-encoded as written; empty without userinfo
    std::string password;
};

// The variables that decide where a connection goes and whom it trusts: the proxies and the
// hosts that bypass them (each in both cases), and the trust stores. CURL_CA_BUNDLE is one of
// them though this client never reads it: curl and the programs built on it do.
inline constexpr std::string_view CONNECTION_VARIABLES[] = {
    "http_proxy", "HTTP_PROXY", "https_proxy",   "HTTPS_PROXY",  "all_proxy",     "ALL_PROXY",
    "no_proxy",   "NO_PROXY",   "SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE"};

// Reads one environment variable; none when unset. Tests pass their own.
using Environment = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_environment(const char* name);
// The process environment less the variables named in `withheld`, which read as unset.
Environment environment_without(std::vector<std::string> withheld);

// The proxy for a connection to `host` by `scheme` ("http", "https"; a WebSocket goes as its
// HTTP counterpart: "ws" as "http", "wss" as "https"). As curl: `<scheme>_proxy`, then its
// upper-case form except for "http" (a CGI script's HTTP_PROXY comes from a request header),
// then all_proxy and ALL_PROXY; none when the first set one is empty, or when no_proxy (else
// NO_PROXY) is "*" or lists the host itself or a domain above it, commas or spaces between the
// names, a leading dot optional, any letter case.
std::optional<Proxy> proxy_for(std::string_view scheme, std::string_view host,
                               Environment environment = process_environment);

// The certificates to trust when the environment names them (SSL_CERT_FILE, SSL_CERT_DIR, as
// OpenSSL reads them); each none for the system's default store.
struct TrustStore {
    std::optional<std::string> file;
    std::optional<std::string> directory;
};
TrustStore trust_store(Environment environment = process_environment);

// "Basic <base64 of user:password>", the user and password percent-decoded, for a proxy that
// asks for a login.
std::string basic_authorization(const Proxy& proxy);

}  // namespace tavrin::transport
