#include "tavrin/utils/url.hpp"

#include <gtest/gtest.h>

namespace tavrin::url {
namespace {

TEST(Url, SplitsTheGenericSyntaxAndLowerCasesOnlyTheScheme) {
    const auto parts = split("HTTPS://User:Tok@Example.COM:8443/a/B?x=1&y#Frag");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->scheme, "https");
    EXPECT_EQ(parts->netloc, "User:Tok@Example.COM:8443");
    EXPECT_EQ(parts->path, "/a/B");
    EXPECT_EQ(parts->query, "x=1&y");
    EXPECT_EQ(parts->fragment, "Frag");

    const auto relative = split("a/b#c?d");
    ASSERT_TRUE(relative);
    EXPECT_EQ(relative->scheme, "");
    EXPECT_EQ(relative->path, "a/b");
    EXPECT_EQ(relative->fragment, "c?d");  // a "?" after the "#" belongs to the fragment
    EXPECT_FALSE(split("http://[::1/x"));
}

TEST(Url, TheHostIsWhatFollowsTheUserinfoWithoutPortOrBrackets) {
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {"https://api.Example.com/x", "api.example.com"},
        {"http://user:p@ss@127.0.0.1:8080/", "127.0.0.1"},  // the last "@" ends the userinfo
        {"http://[::1]:9000/", "::1"},
        {"http://evil.com#@localhost/", "evil.com"},  // the authority ends at "#"
        {"http://localhost?@evil.com/", "localhost"},
        {"file:///etc/passwd", std::nullopt},
        {"http://:80/", std::nullopt},
        {"http://[::1/", std::nullopt},
    };
    for (const auto& [text, host] : cases) EXPECT_EQ(host_of(text), host) << text;
}

TEST(Url, SchemePrefixesAreMeasuredOnlyWhenWellFormed) {
    EXPECT_EQ(scheme_colon_length("git+ssh://host/x"), 8u);
    EXPECT_EQ(scheme_prefix_length("git+ssh://host/x"), 10u);
    EXPECT_EQ(scheme_prefix_length("mailto:x"), 0u);
    EXPECT_EQ(scheme_colon_length("1http://x"), 0u);
    EXPECT_EQ(scheme_colon_length("host:path"), 5u);
}

TEST(Url, ASegmentAndAQueryAreEncodedSoTheyCannotChangeTheRequest) {
    EXPECT_EQ(encode_path_segment("a/../b?c#d%e"), "a%2F..%2Fb%3Fc%23d%25e");
    EXPECT_EQ(encode_path_segment("key:with@sub=delims"), "key:with@sub=delims");
    EXPECT_EQ(encode_path_segment("é"), "%C3%A9");
    EXPECT_EQ(query_string({{"q", "a b&c=d"}, {"k~.-_", "/é"}, {"empty", ""}}),
              "q=a+b%26c%3Dd&k~.-_=%2F%C3%A9&empty=");
    EXPECT_EQ(query_string({}), "");
}

}  // namespace
}  // namespace tavrin::url
