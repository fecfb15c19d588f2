#include "tavrin/utils/transport.hpp"

#include <gtest/gtest.h>

#include <map>

#include "support/temp.hpp"

namespace tavrin::transport {
namespace {

// The environment a case reads.
std::map<std::string, std::string> variables;

std::optional<std::string> fake_environment(const char* name) {
    const auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
}

struct ProxyCase {
    std::map<std::string, std::string> environment;
    std::string scheme;
    std::string host;
    std::optional<std::string> proxy_url;  // none: a direct connection
};

TEST(Transport, TheProxyIsChosenAsCurlChoosesIt) {
    const ProxyCase cases[] = {
        {{{"https_proxy", "http://lower:1"}, {"HTTPS_PROXY", "http://upper:2"}},
         "https",
         "api.example.com",
         "http://lower:1"},
        {{{"HTTPS_PROXY", "http://upper:2"}}, "wss", "api.example.com", "http://upper:2"},
        {{{"HTTP_PROXY", "http://upper:2"}}, "http", "api.example.com", std::nullopt},
        {{{"http_proxy", "http://lower:1"}}, "ws", "127.0.0.1", "http://lower:1"},
        {{{"ALL_PROXY", "socks5://all:3"}}, "https", "api.example.com", "socks5://all:3"},
        {{{"https_proxy", ""}, {"ALL_PROXY", "http://all:3"}}, "https", "h", std::nullopt},
        {{{"https_proxy", "http://p:1"}, {"no_proxy", "*"}}, "https", "h", std::nullopt},
        {{{"https_proxy", "http://p:1"}, {"NO_PROXY", "other.org, .Example.com"}},
         "https",
         "api.example.com",
         std::nullopt},
        {{{"https_proxy", "http://p:1"}, {"NO_PROXY", "example.com"}},
         "https",
         "notexample.com",
         "http://p:1"},
        {{{"https_proxy", "http://p:1"}, {"no_proxy", ""}, {"NO_PROXY", "h"}},
         "https",
         "h",
         "http://p:1"},
        {{{"https_proxy", "http://p:1"}, {"NO_PROXY", "[::1]"}}, "https", "::1", std::nullopt},
    };
    for (const ProxyCase& c : cases) {
        variables = c.environment;
        const auto proxy = proxy_for(c.scheme, c.host, fake_environment);
        EXPECT_EQ(proxy ? std::optional(proxy->url) : std::nullopt, c.proxy_url)
            << c.scheme << "://" << c.host << " " << testing::PrintToString(c.environment);
    }
}

TEST(Transport, AProxyAddressIsReadWithCurlsDefaults) {
    variables = {{"https_proxy", " Proxy.Corp:3128 "}};
    auto proxy = proxy_for("https", "h", fake_environment);
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->scheme, "http");
    EXPECT_EQ(proxy->host, "proxy.corp");
    EXPECT_EQ(proxy->port, "3128");
    EXPECT_EQ(proxy->user, "");

    variables = {{"https_proxy", "http://us%40er:p%3Ass@[::1]"}};
    proxy = proxy_for("https", "h", fake_environment);
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->host, "::1");
    EXPECT_EQ(proxy->port, "1080");
    EXPECT_EQ(basic_authorization(*proxy), "Basic dXNAZXI6cDpzcw==");  // "us@er:p:ss"
}

TEST(Transport, TheTrustStoreIsWhatTheEnvironmentNames) {
    variables = {{"SSL_CERT_FILE", "/certs/ca.pem"}, {"SSL_CERT_DIR", ""}};
    const TrustStore store = trust_store(fake_environment);
    EXPECT_EQ(store.file, "/certs/ca.pem");
    EXPECT_EQ(store.directory, std::nullopt);
}

// A variable withheld reads as unset; the others as the process environment holds them.
TEST(Transport, AnEnvironmentWithoutSomeVariablesReadsTheRestAsTheProcessHoldsThem) {
    test::ScopedEnv file("SSL_CERT_FILE", "/planted/ca.pem"), dir("SSL_CERT_DIR", "/etc/certs");
    const TrustStore store = trust_store(environment_without({"SSL_CERT_FILE"}));
    EXPECT_EQ(store.file, std::nullopt);
    EXPECT_EQ(store.directory, "/etc/certs");
}

}  // namespace
}  // namespace tavrin::transport
