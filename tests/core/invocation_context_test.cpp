/*
 * Checks how a command's session is put together from the API key, the linked project, the
 * repository root and the repository key. decide_session works on inputs handed to it, while the
 * two forms of resolve_session gather them from the working directory or a given root, the home
 * configuration, the environment and the repository. A key with a project id makes a session
 * connected; a key with a root and a repository key makes it resolvable; otherwise it is local.
 * The form taking InvocationOptions also carries the repository's configuration and an endpoint,
 * and leaves the repository key out.
 */
#include "tavrin/core/invocation_context.hpp"

#include <gtest/gtest.h>

#include "support/temp.hpp"
#include "tavrin/core/api_credentials.hpp"
#include "tavrin/utils/errors.hpp"

namespace tavrin::invocation_context {
namespace {

using test::ScopedCwd;
using test::ScopedEnv;
using test::TempDir;
using test::TempHome;
using test::TempRepo;
using test::write_file;

// Only passed along as a value: the folder is not created, so decide_session has to do without
// looking at the disk.
const fs::path ROOT = "/work/repo";
const char* const CANONICAL = ".tavrin/.platform/config.yaml";

TEST(DecideSession, TheModeFollowsFromKeyProjectRootAndRepositoryKey) {
    const struct {
        const char* name;
        // The values stand in the order root, repository key, project id, API key, API URL,
        // force_local, with {} for an absent one. The project id may be a number or text.
        SessionInputs inputs;
        // The project is considered before the repository key. The first row has both and is
        // connected; with project id 0 the same inputs are only resolvable; with an empty
        // repository key and no project they end up local.
        SessionMode mode;
        // A local mode alone does not drop the key: "key and root only" keeps it. It is dropped
        // when forced local, and an empty key comes back as nullopt, not as "".
        bool key_kept;
    } cases[] = {
        // clang-format off
        {"key and project",             {ROOT, "h/o/n", 42, "k", "u"},       SessionMode::connected, true},
        {"key and project, no root",    {{}, {}, 42, "k", "u"},              SessionMode::connected, true},
        {"no repository key",           {ROOT, {}, "7", "k", "u"},           SessionMode::connected, true},
        {"key, root, repository key",   {ROOT, "h/o/n", {}, "k", "u"},       SessionMode::resolvable, true},
        {"project id 0 is no project",  {ROOT, "h/o/n", 0, "k", "u"},        SessionMode::resolvable, true},
        {"empty repository key",        {ROOT, "", {}, "k", "u"},            SessionMode::local, true},
        {"key and root only",           {ROOT, {}, {}, "k", "u"},            SessionMode::local, true},
        {"repository key, no root",     {{}, "h/o/n", {}, "k", "u"},         SessionMode::local, true},
        {"empty key",                   {ROOT, "h/o/n", 42, "", "u"},        SessionMode::local, false},
        {"no key",                      {ROOT, "h/o/n", 42, {}, "u"},        SessionMode::local, false},
        {"forced local",                {ROOT, "h/o/n", 42, "k", "u", true}, SessionMode::local, false},
        // clang-format on
    };
    for (const auto& c : cases) {
        const SessionContext context = decide_session(c.inputs);
        EXPECT_EQ(context.mode(), c.mode) << c.name;
        EXPECT_EQ(context.connected(), c.mode == SessionMode::connected) << c.name;
        EXPECT_EQ(context.api_key(), c.key_kept ? c.inputs.api_key : std::nullopt) << c.name;
        // Everything but the key passes unchanged, force_local included.
        EXPECT_EQ(context.project_id(), c.inputs.project_id) << c.name;
        EXPECT_EQ(context.repo_root(), c.inputs.repo_root) << c.name;
        EXPECT_EQ(context.repo_key(), c.inputs.repo_key) << c.name;
        EXPECT_EQ(context.api_url(), "u") << c.name;
        EXPECT_EQ(context.in_repo(), c.inputs.repo_root.has_value()) << c.name;
        // Being linked depends on the project id alone, so the "no key" row is linked although its
        // mode is local.
        EXPECT_EQ(context.linked(), c.inputs.project_id.truthy()) << c.name;
    }
}

TEST(DecideSession, ContextsWithEqualInputsCompareEqual) {
    EXPECT_EQ(decide_session({ROOT, "h/o/n", 42, "k", "u"}),
              decide_session({ROOT, "h/o/n", 42, "k", "u"}));
    // The type of the project id is part of the comparison: the number 42 and the text "42" make
    // different contexts.
    EXPECT_NE(decide_session({ROOT, "h/o/n", 42, "k", "u"}),
              decide_session({ROOT, "h/o/n", "42", "k", "u"}));
    EXPECT_EQ(session_mode_name(SessionMode::resolvable), "resolvable");
}

TEST(ResolveSession, OutsideARepositoryOnlyTheCredentialIsKnown) {
    TempHome home;
    TempDir folder;
    ScopedCwd cwd(folder.path());
    write_file(home.path() / ".tavrin/config.yaml",
               "api_key: user-key\napi_url: https://self.example\n");
    const SessionContext context = resolve_session();
    EXPECT_EQ(context.repo_root(), std::nullopt);
    EXPECT_EQ(context.repo_key(), std::nullopt);
    // An absent project id is a null Value, unlike the root and the repository key, which are
    // empty optionals.
    EXPECT_TRUE(context.project_id().is_null());
    EXPECT_EQ(context.api_key(), "user-key");
    EXPECT_EQ(context.api_url(), "https://self.example");
    EXPECT_EQ(context.mode(), SessionMode::local);
}

TEST(ResolveSession, ASignedInCheckoutWithAnOriginIsResolvableThenConnectedOnceLinked) {
    TempHome home;
    TempRepo repo;
    repo.git({"remote", "add", "origin", "git@git.example.com:Acme/API.git"});
    ScopedEnv key("TAVRIN_API_KEY", "env-key");
    // Writing the file also creates src, which must exist before the process can enter it.
    // Starting there shows that the root is found from a subfolder.
    write_file(repo / "src/file.txt", "x");
    ScopedCwd cwd(repo / "src");

    SessionContext context = resolve_session();
    EXPECT_EQ(context.repo_root(), repo.path());
    EXPECT_EQ(context.repo_key(), "git.example.com/acme/api");
    EXPECT_EQ(context.mode(), SessionMode::resolvable);

    // The quotes make this a YAML string, where a bare 42 would load as a number.
    write_file(repo / ".tavrin/.platform/config.yaml", "project_id: '42'\n");
    context = resolve_session();
    EXPECT_EQ(context.mode(), SessionMode::connected);
    EXPECT_EQ(context.project_id(), Value("42")) << "a text project id stays text";

    // The argument forces local mode. The key is withheld although TAVRIN_API_KEY is still set,
    // while the project link stays visible.
    context = resolve_session(true);
    EXPECT_EQ(context.mode(), SessionMode::local);
    EXPECT_EQ(context.api_key(), std::nullopt);
    EXPECT_TRUE(context.linked());
}

TEST(ResolveSession, AnExplicitRootIsDescribedWhereverTheProcessRuns) {
    TempHome home;
    TempRepo repo;
    TempDir elsewhere;
    // The process stands outside the repository, so a lookup that started from the working
    // directory would find no root.
    ScopedCwd cwd(elsewhere.path());
    ScopedEnv key("TAVRIN_API_KEY", "env-key");
    write_file(repo / ".tavrin/.platform/config.yaml", "project_id: 9\n");
    const SessionContext context = resolve_session(false, repo.path());
    EXPECT_EQ(context.repo_root(), repo.path());
    EXPECT_EQ(context.project_id(), Value(9));
    // The missing repository key does not matter here: the environment's key and project id 9 are
    // enough for connected.
    EXPECT_EQ(context.repo_key(), std::nullopt) << "no origin remote";
    EXPECT_EQ(context.mode(), SessionMode::connected);
}

TEST(ResolveSession, ARefusedBaseUrlMeansNoKeyAndTheDefaultUrl) {
    TempHome home;
    TempRepo repo;
    repo.git({"remote", "add", "origin", "https://git.example.com/acme/api.git"});
    write_file(home.path() / ".tavrin/config.yaml",
               "api_key: user-key\napi_url: http://api.example\n");
    write_file(repo / ".tavrin/.platform/config.yaml", "project_id: 42\n");
    const SessionContext context = resolve_session(false, repo.path());
    // The project link and the origin are both in place, so only the loss of the key keeps this
    // session from being connected. The refused http URL takes the configured key with it, and the
    // default URL stands in.
    EXPECT_EQ(context.api_key(), std::nullopt);
    EXPECT_EQ(context.api_url(), api_credentials::DEFAULT_API_URL);
    EXPECT_EQ(context.mode(), SessionMode::local);
    EXPECT_TRUE(context.linked());
}

TEST(ResolveSession, WithoutAnOriginAKeyAloneStaysLocal) {
    TempHome home;
    TempRepo repo;
    ScopedEnv key("TAVRIN_API_KEY", "env-key");
    const SessionContext context = resolve_session(false, repo.path());
    // The key is kept, but with neither a project id nor a repository key there is nothing to
    // connect to or resolve.
    EXPECT_EQ(context.api_key(), "env-key");
    EXPECT_EQ(context.mode(), SessionMode::local);
}

// ---- the context a command starts from ------------------------------------------------------

TEST(CommandContext, ALinkedRepositoryWithAKeyIsConnectedAndCarriesItsConfiguration) {
    TempHome home;
    TempRepo repo;
    // The key comes from the home configuration and the project id from the repository's file;
    // connected needs both.
    write_file(home.path() / ".tavrin/config.yaml", "api_key: user-key\n");
    write_file(repo / CANONICAL, "project_id: 42\nagents: [aider]\n");
    ScopedCwd cwd(repo.path());

    SessionContext context = resolve_session(InvocationOptions{});
    EXPECT_EQ(context.mode(), SessionMode::connected);
    EXPECT_EQ(context.require_root(), repo.path());
    EXPECT_EQ(context.project_id(), Value(42));
    EXPECT_EQ(context.config()[local_config::Key::agents], Value(List{"aider"}));
    // With no api_url configured, the endpoint pairs the user's key with the default URL.
    EXPECT_EQ(context.endpoint(),
              (api_client::Endpoint{"user-key", std::string(api_credentials::DEFAULT_API_URL)}));

    context = resolve_session({.force_local = true});
    EXPECT_EQ(context.mode(), SessionMode::local);
    EXPECT_EQ(context.api_key(), std::nullopt);
    // usable_endpoint() follows the mode and gives an empty key in a local session, while
    // endpoint() below still returns the key that was found.
    EXPECT_EQ(context.usable_endpoint().key, "");
    EXPECT_EQ(context.endpoint().key, "user-key") << "the binding stays; only the mode drops it";
}

TEST(CommandContext, WithoutTheRepositoryKeyASignedInCheckoutIsLocal) {
    TempHome home;
    TempRepo repo;
    repo.git({"remote", "add", "origin", "https://git.example.com/acme/api.git"});
    ScopedEnv key("TAVRIN_API_KEY", "env-key");
    ScopedEnv url("TAVRIN_API_URL", "http://localhost:7000");
    ScopedCwd cwd(repo.path());
    // Passing InvocationOptions picks the form that does not report the repository key. With the
    // same kind of origin and key, the plain resolve_session() above gives a resolvable session;
    // this one is local.
    const SessionContext context = resolve_session(InvocationOptions{});
    EXPECT_EQ(context.mode(), SessionMode::local);
    EXPECT_EQ(context.repo_key(), std::nullopt);
    EXPECT_EQ(context.endpoint(), (api_client::Endpoint{"env-key", "http://localhost:7000"}));
}

TEST(CommandContext, ARefusedBaseUrlIsMetWhereTheEndpointIsAskedFor) {
    TempHome home;
    TempRepo repo;
    write_file(home.path() / ".tavrin/config.yaml",
               "api_key: user-key\napi_url: http://g.example\n");
    write_file(repo / CANONICAL, "project_id: 42\n");
    // The refused URL does not make this call throw. The error waits until endpoint() is called,
    // so a command that never asks for it can still run.
    const SessionContext context = resolve_session({.repo_root = repo.path()});
    EXPECT_EQ(context.mode(), SessionMode::local);
    EXPECT_EQ(context.api_url(), api_credentials::DEFAULT_API_URL);
    // Unlike endpoint(), this one does not throw for the refused URL; it reports an empty key.
    EXPECT_EQ(context.usable_endpoint().key, "");
    try {
        (void)context.endpoint();
        // Without this line the test would pass silently if endpoint() returned normally.
        ADD_FAILURE() << "a refused base URL gave an endpoint";
    } catch (const errors::CommandError& error) {
        EXPECT_STREQ(error.what(), "API URL must use HTTPS: http://g.example");
    }
}

TEST(CommandContext, OutsideARepositoryTheRootIsRequiredOnlyWhenAskedFor) {
    TempHome home;
    TempDir folder;
    ScopedCwd cwd(folder.path());
    // Resolving succeeds without a repository and leaves the configuration empty; only
    // require_root() turns the missing root into an error.
    const SessionContext context = resolve_session(InvocationOptions{});
    EXPECT_TRUE(context.config().empty());
    EXPECT_THROW((void)context.require_root(), errors::CommandError);
}

TEST(CommandContext, OnlyACommandThatMayWriteConvertsALegacyJsonConfiguration) {
    TempHome home;
    TempRepo repo;
    write_file(repo / ".tavrin/config.json", R"({"project_id": 7})");
    // may_write_config is not given, so the JSON file is read where it lies and left in place.
    // This has to come before the writer, which removes that file.
    const SessionContext reader = resolve_session({.repo_root = repo.path()});
    EXPECT_EQ(reader.project_id(), Value(7));
    EXPECT_TRUE(fs::exists(repo / ".tavrin/config.json"));
    EXPECT_FALSE(fs::exists(repo / ".tavrin/config.yaml"));

    // The conversion carries project id 7 over, writes .tavrin/config.yaml beside the old file's
    // place, and removes the JSON.
    const SessionContext writer =
        resolve_session({.repo_root = repo.path(), .may_write_config = true});
    EXPECT_EQ(writer.project_id(), Value(7));
    EXPECT_FALSE(fs::exists(repo / ".tavrin/config.json"));
    EXPECT_TRUE(fs::exists(repo / ".tavrin/config.yaml"));
}

TEST(CommandContext, ACommandThatSendsNothingResolvesNoCredential) {
    TempHome home;
    TempRepo repo;
    // A base URL that would be refused: resolving the credential at all would show it.
    write_file(home.path() / ".tavrin/config.yaml",
               "api_key: user-key\napi_url: http://g.example\n");
    write_file(repo / CANONICAL, "project_id: 42\n");
    const SessionContext context =
        resolve_session({.repo_root = repo.path(), .resolve_credential = false});
    // Without a key the session is local even though project id 42 is still read from the
    // repository.
    EXPECT_EQ(context.mode(), SessionMode::local);
    EXPECT_EQ(context.project_id(), Value(42));
    // endpoint() returns an empty key and the default URL instead of throwing, which shows that
    // the refused URL was never looked at.
    EXPECT_EQ(context.endpoint(),
              (api_client::Endpoint{"", std::string(api_credentials::DEFAULT_API_URL)}));
}

}  // namespace
}  // namespace tavrin::invocation_context
