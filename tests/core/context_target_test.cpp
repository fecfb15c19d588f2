/*
 * Checks how a requested scope becomes an owner, a credential and a base URL. The table tests give
 * the decision its inputs directly. The fixture tests call the resolver, which gathers them from
 * the working directory, the configuration files and the environment, so files and variables must
 * be in place before the call. A refusal by the decision is a std::invalid_argument, which the
 * resolver passes on nested in a usage error.
 */
#include "tavrin/core/context_target.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <string>

#include "support/temp.hpp"
#include "tavrin/utils/errors.hpp"

namespace tavrin::context_target {
namespace {

using test::ScopedCwd;
using test::ScopedEnv;
using test::TempDir;
using test::TempHome;
using test::TempRepo;
using test::write_file;

// Both come back unchanged in the target, even a personal one.
const fs::path ROOT = "/work/repo";
const std::string URL = "https://api.example";

TEST(DecideContextTarget, ResolvesEachScopeToItsOwnerAndCredential) {
    const struct {
        const char* name;
        std::string scope;
        // Filled by position: root, connected project id, key, URL, team id, system id, linked
        // project id. A project that is linked but not connected thus has an empty second value
        // and 42 in the last.
        TargetInputs inputs;
        std::string effective;
        // An id of 0 is a real id and must not be read as absent; a text id stays text.
        Value scope_id;
        std::optional<std::string> key;
        // True only where auto ends at personal although a project is linked. Asking for personal
        // outright, with the same link, is not a fallback.
        bool fell_back;
    } cases[] = {
        // clang-format off
        {"auto, connected", "auto", {ROOT, 42, "k", URL, {}, {}, 42}, "project", 42, "k", false},
        {"auto, connected id 0", "auto", {ROOT, 0, "k", URL}, "project", 0, "k", false},
        {"auto, linked but unreachable", "auto", {ROOT, {}, "k", URL, {}, {}, 42}, "personal", {}, {}, true},
        {"auto, unlinked", "auto", {ROOT, {}, "k", URL}, "personal", {}, {}, false},
        {"personal drops the key", "personal", {ROOT, 42, "k", URL, {}, {}, 42}, "personal", {}, {}, false},
        {"team without an id", "team", {{}, {}, "k", URL}, "team", {}, "k", false},
        {"team with an id", "team", {ROOT, 42, "k", URL, 7}, "team", 7, "k", false},
        {"system", "system", {{}, {}, "k", URL, {}, 9}, "system", 9, "k", false},
        {"project", "project", {ROOT, "42", "k", URL, {}, {}, "42"}, "project", "42", "k", false},
        // clang-format on
    };
    for (const auto& c : cases) {
        const ContextTarget target = decide_context_target(c.scope, c.inputs);
        const ContextTarget expected{c.scope,
                                     c.effective,
                                     c.scope_id,
                                     c.inputs.repo_root,
                                     c.key,
                                     URL,
                                     c.inputs.linked_project_id};
        EXPECT_EQ(target, expected) << c.name;
        EXPECT_EQ(target.hosted(), c.effective != "personal") << c.name;
        EXPECT_EQ(target.fell_back_to_local(), c.fell_back) << c.name;
    }
}

// Auto with a connected project and an empty key is refused, not quietly turned into personal. For
// system the id is checked before the credential, so with neither the message names the id; team
// needs only the credential.
TEST(DecideContextTarget, RefusesWhatItCannotTarget) {
    // Starts with the closing quote because the cases supply the text up to the scope's name.
    const std::string credential = "' requires a signed-in, user-scoped credential";
    const struct {
        const char* name;
        std::string scope;
        TargetInputs inputs;
        std::string message;
    } cases[] = {
        // clang-format off
        {"unknown scope", "org", {ROOT, 42, "k", URL}, "unknown context scope: org"},
        {"auto, connected, empty key", "auto", {ROOT, 42, "", URL}, "scope 'project" + credential},
        {"project, only linked", "project", {ROOT, {}, "k", URL, {}, {}, 42}, "scope 'project' requires a connected project"},
        {"team, empty key", "team", {ROOT, {}, "", URL, 7}, "scope 'team" + credential},
        {"team, no key", "team", {ROOT, {}, {}, URL}, "scope 'team" + credential},
        {"system, neither id nor key", "system", {ROOT, {}, {}, URL}, "scope 'system' requires a system id"},
        {"system, no key", "system", {ROOT, {}, {}, URL, {}, 9}, "scope 'system" + credential},
        // clang-format on
    };
    for (const auto& c : cases) {
        try {
            decide_context_target(c.scope, c.inputs);
            ADD_FAILURE() << c.name;
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(error.what(), c.message) << c.name;
        }
    }
}

// A usage error whose message is `message`, with the decision's value error nested where the
// decision refused.
template <typename Call>
void expect_usage_error(Call&& call, const std::string& message, bool from_decision) {
    try {
        call();
        ADD_FAILURE() << "no error for: " << message;
    } catch (const errors::UsageError& error) {
        EXPECT_EQ(error.what(), message);
        // An error thrown with std::throw_with_nested derives from both the usage error and
        // std::nested_exception, so this cast finds the second base. For a plain throw it gives
        // null.
        const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
        ASSERT_EQ(nested != nullptr, from_decision) << message;
        // Null is a correct result when the decision was not involved, and then there is no cause
        // to look at.
        if (nested == nullptr) return;
        try {
            nested->rethrow_nested();
        } catch (const std::invalid_argument& cause) {
            EXPECT_EQ(cause.what(), message);
        }
    }
}

// Each test gets its own home and repository, at first neither linked nor signed in, and calls the
// helpers for the state it needs. The link lives in the repository and the credential in the home,
// so either can be set without the other.
class ResolveContextTarget : public ::testing::Test {
  protected:
    void link() const { write_file(repo_ / ".tavrin/.platform/config.yaml", "project_id: 42\n"); }
    void sign_in() const {
        write_file(home_.path() / ".tavrin/config.yaml",
                   "api_key: user-key\napi_url: https://self.example\n");
    }
    TempHome home_;
    TempRepo repo_{false};
};

TEST_F(ResolveContextTarget, AutoInAConnectedRepositoryTargetsItsProject) {
    link();
    sign_in();
    ScopedCwd cwd(repo_.path());
    const ContextTarget target = resolve_context_target("auto");
    EXPECT_EQ(target, (ContextTarget{"auto", "project", 42, repo_.path(), "user-key",
                                     "https://self.example", 42}));
    // --local (or --scope personal) keeps the link but is a choice, not a fallback; the
    // personal tree needs no credential, so none is resolved.
    for (const auto& [scope, local] : {std::pair{"auto", true}, std::pair{"personal", false}}) {
        // With local set, auto comes back as a request for personal; if it still said auto, the
        // link to 42 would make it count as a fallback. The URL is the default one, not the stored
        // one, because no endpoint is looked up.
        const ContextTarget personal = resolve_context_target(scope, {.local = local});
        EXPECT_EQ(personal,
                  (ContextTarget{
                      "personal", "personal", {}, repo_.path(), {}, "https://api.tavrin.dev", 42}))
            << scope;
        EXPECT_FALSE(personal.fell_back_to_local());
    }
}

// Without a key the linked project does not count as connected. Auto therefore falls back, while
// an explicit project scope is refused for the missing connection and team for the missing
// credential.
TEST_F(ResolveContextTarget, ALinkedRepositoryWithoutCredentialFallsBackToPersonal) {
    link();
    ScopedCwd cwd(repo_.path());
    const ContextTarget target = resolve_context_target("auto");
    EXPECT_EQ(target.scope, "personal");
    EXPECT_TRUE(target.fell_back_to_local());
    expect_usage_error([] { resolve_context_target("project"); },
                       "scope 'project' requires a connected project", true);
    expect_usage_error([] { resolve_context_target("team", {.team_id = 3}); },
                       "scope 'team' requires a signed-in, user-scoped credential", true);
}

TEST_F(ResolveContextTarget, TeamAndSystemFindTheCredentialInAnUnlinkedRepository) {
    sign_in();
    // Replaces the stored key but not the stored URL, so the target below combines the two
    // sources.
    ScopedEnv key("TAVRIN_API_KEY", "env-key");
    ScopedCwd cwd(repo_.path());
    EXPECT_EQ(resolve_context_target("system", {.system_id = 9}),
              (ContextTarget{
                  "system", "system", 9, repo_.path(), "env-key", "https://self.example", {}}));
    // A credential alone does not make auto hosted; that takes a linked project.
    EXPECT_EQ(resolve_context_target("auto").scope, "personal");
}

TEST_F(ResolveContextTarget, OutsideARepositoryOnlyPersonalAndExplicitOwnersWork) {
    sign_in();
    TempDir folder;
    ScopedCwd cwd(folder.path());
    // Unlike an explicit personal scope, auto does look up the endpoint, so the stored URL appears
    // here although the key is dropped.
    EXPECT_EQ(resolve_context_target("auto"),
              (ContextTarget{"auto", "personal", {}, {}, {}, "https://self.example", {}}));
    EXPECT_EQ(resolve_context_target("team"),
              (ContextTarget{"team", "team", {}, {}, "user-key", "https://self.example", {}}));
}

TEST_F(ResolveContextTarget, RefusesBadCombinationsBeforeLookingAnythingUp) {
    TempDir folder;
    ScopedCwd cwd(folder.path());
    // The decision refuses an unknown scope with the same words, so only the absence of a nested
    // error shows that the resolver refused first. The scope's name is also checked before its
    // combination with local.
    expect_usage_error([] { resolve_context_target("org", {.local = true}); },
                       "unknown context scope: org", false);
    for (const char* scope : {"team", "project", "system"})
        expect_usage_error([&] { resolve_context_target(scope, {.local = true}); },
                           "--local cannot be combined with a hosted --scope", false);
}

TEST_F(ResolveContextTarget, AnInsecureBaseUrlStopsHostedRequestsOnly) {
    link();
    sign_in();
    // The environment's URL needs a key from the environment as well. With only the stored key,
    // the resolver would keep the stored HTTPS URL and nothing would be refused.
    ScopedEnv key("TAVRIN_API_KEY", "env-key");
    ScopedEnv url("TAVRIN_API_URL", "http://api.example");
    ScopedCwd cwd(repo_.path());
    for (const char* scope : {"auto", "team"}) {
        try {
            resolve_context_target(scope);
            ADD_FAILURE() << scope;
        } catch (const errors::CommandError& error) {
            EXPECT_STREQ(error.what(), "API URL must use HTTPS: http://api.example") << scope;
        }
    }
    // Succeeds under the same environment, because the personal scope never resolves the URL.
    EXPECT_EQ(resolve_context_target("personal").scope, "personal");
}

}  // namespace
}  // namespace tavrin::context_target
