#include "tavrin/core/repo_identity.hpp"

#include <gtest/gtest.h>

#include "support/temp.hpp"

namespace tavrin::repo_identity {
namespace {

using test::TempDir;
using test::TempHome;
using test::TempRepo;

TEST(RepoKey, EveryFormOfOneRemoteGivesTheSameKey) {
    const struct {
        const char* remote;
        const char* key;
    } cases[] = {
        {"https://git.example.com/Acme/API.git", "git.example.com/acme/api"},
        {"ssh://git@git.example.com/Acme/API.git", "git.example.com/acme/api"},
        {"git@git.example.com:Acme/API.git", "git.example.com/acme/api"},
        {"git.example.com:acme/api", "git.example.com/acme/api"},
        {"https://git.example.com:8443/acme/api/", "git.example.com/acme/api"},
        {"ssh://git@git.example.com:2222/acme/api.git", "git.example.com/acme/api"},
        {"https://GIT.Example.COM/acme/api", "git.example.com/acme/api"},
        {"git://git.example.com/acme/api.git", "git.example.com/acme/api"},
        {"  https://git.example.com/acme/api.git \n", "git.example.com/acme/api"},
        {"https://git.example.com/group/subgroup/repo.git", "git.example.com/group/subgroup/repo"},
        {"https://git.example.com//acme//api//", "git.example.com/acme/api"},
        {"https://git.example.com/acme/api/.git", "git.example.com/acme/api"},
        {"https://git.example.com/Acme/API.GIT", "git.example.com/acme/api.git"},
        {"https://git.example.com/acme/api?ref=main#top", "git.example.com/acme/api"},
        {"git@git.example.com:22/acme/api.git", "git.example.com/22/acme/api"},
        {"ssh://git@[::1]:22/acme/api", "::1/acme/api"},
        {"https://git.example.com/ÄCME/Straße", "git.example.com/äcme/straße"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(repo_key_from_remote(c.remote), c.key) << c.remote;
    }
}

TEST(RepoKey, NoPartOfAUserNameOrTokenReachesTheKey) {
    for (const char* remote : {"https://ci-bot:ghp_s3cr3t@git.example.com/acme/api",
                               "ci-bot:ghp_s3cr3t@git.example.com:acme/api.git",
                               "ssh://ci-bot:ghp_s3cr3t@git.example.com:22/acme/api.git"}) {
        auto ref = parse_remote(remote);
        ASSERT_TRUE(ref) << remote;
        EXPECT_EQ(*ref, (RepoRef{"git.example.com", "acme", "api"})) << remote;
    }
}

TEST(RepoKey, LocalPathsAndMalformedRemotesHaveNoKey) {
    for (const char* remote :
         {"https://git.example.com/repo.git", "https://git.example.com/acme",
          "https://git.example.com", "/srv/git/repo.git", "../sibling", "C:/work/repo",
          "C:\\work\\repo", "a:b/c", "acme/api:x", "file:///srv/git/repo.git",
          "https://[git.example.com/acme/api", "https://git.example.com]/acme/api",
          "git@git.example.com:acme/api@next.git", "", "   "}) {
        EXPECT_EQ(repo_key_from_remote(remote), std::nullopt) << remote;
    }
    EXPECT_EQ(repo_key_from_remote(std::nullopt), std::nullopt);
}

TEST(StripCredentials, RemovesUserinfoFromEveryRemoteFormAndKeepsTheRest) {
    const struct {
        const char* remote;
        const char* stripped;
    } cases[] = {
        {"https://ci-bot:ghp_s3cr3t@git.example.com/acme/api", "https://git.example.com/acme/api"},
        {"HTTPS://ci-bot:ghp_s3cr3t@Git.Example.com:8443/Acme/API?x=1#f",
         "HTTPS://Git.Example.com:8443/Acme/API"},
        {"ssh://git@git.example.com/acme/api.git", "ssh://git.example.com/acme/api.git"},
        {"https://user@name@git.example.com/acme/api", "https://git.example.com/acme/api"},
        {"https://git.example.com/acme/api@v2", "https://git.example.com/acme/api@v2"},
        {"git@git.example.com:acme/api.git", "git.example.com:acme/api.git"},
        {"ci-bot:ghp_s3cr3t@git.example.com:acme/api.git", "git.example.com:acme/api.git"},
        {"git@git.example.com:acme/api@next.git", "git.example.com:acme/api@next.git"},
        {"git.example.com:acme/api.git", "git.example.com:acme/api.git"},
        {"/srv/git/repo@2.git", "/srv/git/repo@2.git"},
        {"  https://git.example.com/acme/api\n", "https://git.example.com/acme/api"},
        // The authority ends at "?" or "#": what follows is no userinfo, and no other host. The
        // query and the fragment go, since a token can ride there too.
        {"https://git.example.com?@evil.example/acme/api", "https://git.example.com"},
        {"https://git.example.com#@evil.example/acme/api", "https://git.example.com"},
        {"https://tok@git.example.com?x=@y/acme/api", "https://git.example.com"},
        {"https://git.example.com/acme/api.git?token=ghp_s3cr3t#frag",
         "https://git.example.com/acme/api.git"},
        // A one-letter host keeps being a host, not a drive letter.
        {"git@x:acme/api.git", "ssh://x/acme/api.git"},
        {"x:acme/api.git", "x:acme/api.git"},
        // Control characters and white space around the text.
        {"\x01\x1b https://ci-bot:ghp_s3cr3t@git.example.com/acme/api\x7f",
         "https://git.example.com/acme/api"},
        {"\x01git@git.example.com:acme/api.git", "git.example.com:acme/api.git"},
    };
    for (const auto& c : cases) {
        const auto stripped = strip_credentials(c.remote);
        EXPECT_EQ(stripped, c.stripped) << c.remote;
        EXPECT_EQ(repo_key_from_remote(stripped), repo_key_from_remote(c.remote)) << c.remote;
    }
    EXPECT_EQ(strip_credentials("  \t"), std::nullopt);
    EXPECT_EQ(strip_credentials(std::nullopt), std::nullopt);
}

TEST(OriginRemote, ReadsTheRealOriginWithoutItsToken) {
    TempHome home;
    TempRepo repo;
    repo.git({"remote", "add", "origin", "https://ci-bot:ghp_s3cr3t@Git.Example.com/Acme/API.git"});
    EXPECT_EQ(origin_remote(repo.path()), "https://Git.Example.com/Acme/API.git");
    EXPECT_EQ(repo_key_for(repo.path()), "git.example.com/acme/api");

    // The repository is found from any directory inside it.
    test::write_file(repo / "src/deep/file.txt", "x");
    EXPECT_EQ(repo_key_for(repo / "src/deep"), "git.example.com/acme/api");
}

TEST(OriginRemote, NoOriginNoRepositoryAndNoRootGiveNone) {
    TempHome home;
    TempRepo repo;
    repo.git({"remote", "add", "upstream", "https://git.example.com/acme/api.git"});
    EXPECT_EQ(origin_remote(repo.path()), std::nullopt);
    EXPECT_EQ(repo_key_for(repo.path()), std::nullopt);

    TempDir plain;
    EXPECT_EQ(origin_remote(plain.path()), std::nullopt);
    EXPECT_EQ(repo_key_for(plain.path()), std::nullopt);
    EXPECT_EQ(origin_remote(std::nullopt), std::nullopt);
    EXPECT_EQ(repo_key_for(plain / "missing"), std::nullopt);
}

TEST(OriginRemote, ALocalPathOriginHasNoKey) {
    TempHome home;
    TempRepo upstream;
    TempRepo repo;
    repo.git({"remote", "add", "origin", upstream.path().string()});
    EXPECT_EQ(origin_remote(repo.path()), upstream.path().string());
    EXPECT_EQ(repo_key_for(repo.path()), std::nullopt);
}

}  // namespace
}  // namespace tavrin::repo_identity
