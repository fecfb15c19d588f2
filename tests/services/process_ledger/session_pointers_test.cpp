/*
 * Covers the small YAML pointer files that tie a session to a slug, and the functions that choose
 * a slug through them. Agent and session are first reduced to a key, with default standing in when
 * either is missing, and the key names the pointer file. resolve_slug can use an explicit slug,
 * the session's pointer, the default pointer or a sole change in flight, and mints a slug as the
 * last resort; resolve_session_slug never looks beyond the session's own pointer.
 * bind_session_slug mints and stores a slug on each call, and clear_pointers_for_slug removes the
 * pointers again.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agents/scripted_adapter.hpp"
#include "support/temp.hpp"
#include "tavrin/agents/adapter_registry.hpp"
#include "tavrin/services/process_ledger/process_ledger.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/time.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::process_ledger {
namespace {

using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

// Registered below as the scripted agent's session variable, so a test steers that source by
// setting it.
constexpr const char* NATIVE_VARIABLE = "TAVRIN_TEST_NATIVE_SESSION";

// A registry whose only agent is claude-code, with its own session variable.
class PointerTest : public ::testing::Test {
  protected:
    PointerTest() : registry_(adapters()) {}

    // Filled with push_back because unique_ptr cannot be copied out of a braced list. Being
    // static, it does not depend on the fixture's members while they are being constructed.
    static std::vector<std::unique_ptr<adapter::AgentAdapter>> adapters() {
        std::vector<std::unique_ptr<adapter::AgentAdapter>> list;
        list.push_back(std::make_unique<test::ScriptedAdapter>(
            "claude-code", std::vector<std::string>{NATIVE_VARIABLE}));
        return list;
    }

    std::string today() const { return time::format_utc(time::now(), "%Y%m%d"); }
    // Builds the form a minted slug takes: adhoc(1) is adhoc-, the UTC day as eight digits, then
    // -1.
    std::string adhoc(int n) const { return "adhoc-" + today() + "-" + std::to_string(n); }
    fs::path pointer(std::string_view key) const {
        return paths::ledger_pointer(repo_.path(), key);
    }

    TempDir repo_;
    // Cleared for the whole test, so a value inherited from the environment cannot supply a
    // session.
    ScopedEnv native_{NATIVE_VARIABLE, std::nullopt};

  private:
    adapter_registry::ScopedAdapterRegistry registry_;
};

TEST_F(PointerTest, IdentityNeedsAnAgentAndASessionFromTheirSources) {
    const std::optional<std::string> none;
    // One row per mix of sources. For the session the order is the loop variable, the argument,
    // the bound variable, then the agent's own variable. Agent spellings such as Claude and
    // claude_code are normalised first. The last row shows that letters and digits outside ASCII
    // survive while space, dot and slash turn into dashes.
    struct Case {
        const char* name;
        std::optional<std::string> agent, session, env_agent, env_loop, env_bound, env_native;
        std::string key;
    };
    const Case cases[] = {
        {"nothing", none, none, none, none, none, none, "default"},
        {"arguments", "Claude", "ab/12", none, none, none, none, "claude-code-ab-12"},
        {"agent from the environment", none, "s1", "claude_code", none, none, none,
         "claude-code-s1"},
        {"loop session outranks the argument", "claude-code", "arg", none, "loop", "bound", none,
         "claude-code-loop"},
        {"bound session after the argument", "claude-code", none, none, none, "bound", none,
         "claude-code-bound"},
        {"the agent's own variable completes it", "claude-code", none, none, none, none, "own",
         "claude-code-own"},
        {"agent alone", "claude-code", none, none, none, none, none, "default"},
        {"session alone", none, "s1", none, none, "bound", none, "default"},
        {"every other character becomes a dash", "codex", "a b.c\u00e9\u0663/\u00b2", none, none,
         none, none, "codex-cli-a-b-c\u00e9\u0663-\u00b2"},
    };
    for (const Case& c : cases) {
        // Each variable is set or cleared anew for every row, so neither an earlier row nor the
        // surrounding environment leaks into the result.
        ScopedEnv agent("TAVRIN_AGENT", c.env_agent), loop("TAVRIN_LOOP_SESSION_ID", c.env_loop),
            bound("TAVRIN_SESSION_ID", c.env_bound), native(NATIVE_VARIABLE, c.env_native);
        EXPECT_EQ(resolve_pointer_key(c.session, c.agent), c.key) << c.name;
    }
    const std::string long_id(200, 'x');
    // The key is cut to 128 characters: 12 for the prefix with its dash, leaving 116 for the
    // session.
    EXPECT_EQ(resolve_pointer_key(long_id, "claude-code"), "claude-code-" + long_id.substr(0, 116));
    EXPECT_EQ(session_identity("claude", "s"), (SessionIdentity{"claude-code", "s"}));
}

TEST_F(PointerTest, APointerExpiresSixHoursAfterItWasWritten) {
    const fs::path file = pointer("default");
    for (const auto& [age, valid] : {std::pair{21600, true}, std::pair{21601, false}}) {
        // Written again on each pass, which also restores the file's time before it is set back.
        detail::write_pointer(repo_.path(), "default", "feat-x", std::nullopt);
        // Age is judged by the file's modification time. Six hours are 21600 seconds and still
        // count as valid; one second more does not, and reading the expired pointer deletes it.
        fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::seconds(age));
        EXPECT_EQ(detail::read_pointer(repo_.path(), "default").has_value(), valid) << age;
        EXPECT_EQ(fs::exists(file), valid) << age;
    }
}

TEST_F(PointerTest, APointerWithoutAUsableSlugIsAbsentAndKept) {
    for (const char* content :
         {"slug: ''\n", "session_id: s\n", "- slug: a\n", "{unclosed\n", "slug: [a]\n"}) {
        // Covers an empty slug, a missing one, a list at the top level, broken YAML and a slug
        // that is not a string. Unlike an expired pointer, such a file is not deleted by the read.
        write_file(pointer("default"), content);
        EXPECT_FALSE(detail::read_pointer(repo_.path(), "default")) << content;
        EXPECT_TRUE(fs::exists(pointer("default"))) << content;
    }
}

TEST_F(PointerTest, ThePointerDocumentHoldsSlugSessionAndTime) {
    detail::write_pointer(repo_.path(), "k", "feat-x", std::nullopt);
    const Value doc = yaml::load(read_file(pointer("k")));
    EXPECT_EQ(doc["slug"].as_string(), "feat-x");
    EXPECT_TRUE(doc["session_id"].is_null());
    EXPECT_TRUE(time::parse_iso(doc["created_at"].as_string()));
    EXPECT_EQ(read_file(pointer("k")).substr(0, 12), "created_at: ");  // keys sorted
}

TEST_F(PointerTest, ResolveSlugFollowsItsPrecedence) {
    // An explicit slug is returned as given, without the check that append makes, and nothing is
    // written.
    EXPECT_EQ(resolve_slug(repo_.path(), {.explicit_slug = "Anything Goes"}), "Anything Goes");
    EXPECT_FALSE(fs::exists(paths::ledger_dir(repo_.path())));

    // Two changes in flight and no pointer: never a guess between them.
    append(repo_.path(), "one", "note", {});
    append(repo_.path(), "two", "note", {});
    EXPECT_EQ(resolve_slug(repo_.path(), {}, /*allow_mint=*/false), std::nullopt);
    EXPECT_FALSE(fs::exists(pointer("default")));

    // Without an identity a mint binds the default pointer, which the next calls find.
    EXPECT_EQ(resolve_slug(repo_.path(), {}), adhoc(1));
    EXPECT_EQ(resolve_slug(repo_.path(), {}), adhoc(1));
    // This session has no pointer of its own, so it falls back to the default one instead of
    // minting.
    EXPECT_EQ(resolve_slug(repo_.path(), {.session_id = "s1", .agent = "claude-code"}), adhoc(1));

    // A session's own pointer wins over the default one; an expired one falls through to it.
    detail::write_pointer(repo_.path(), "claude-code-s1", "mine", "s1");
    EXPECT_EQ(resolve_slug(repo_.path(), {.session_id = "s1", .agent = "claude-code"}), "mine");
    // Seven hours is past the six-hour limit, so the next call drops this pointer and finds the
    // default again.
    fs::last_write_time(pointer("claude-code-s1"),
                        fs::file_time_type::clock::now() - std::chrono::hours(7));
    EXPECT_EQ(resolve_slug(repo_.path(), {.session_id = "s1", .agent = "claude-code"}), adhoc(1));
    EXPECT_FALSE(fs::exists(pointer("claude-code-s1")));
}

TEST_F(PointerTest, ResolveSlugTakesTheSoleChangeInFlightThenMintsForTheCaller) {
    append(repo_.path(), "only", "note", {});
    EXPECT_EQ(resolve_slug(repo_.path(), {.session_id = "s1", .agent = "claude-code"}), "only");
    // Sealing takes the slug out of flight, which leaves no candidate and forces the next call to
    // mint.
    mark_milestone(repo_.path(), "only", "sealed");
    // The session found only through the environment records a null session id.
    ScopedEnv native(NATIVE_VARIABLE, "env-session");
    EXPECT_EQ(resolve_slug(repo_.path(), {.agent = "claude-code"}), adhoc(1));
    EXPECT_TRUE(yaml::load(read_file(pointer("claude-code-env-session")))["session_id"].is_null());
}

TEST_F(PointerTest, SessionSlugUsesOnlyTheSessionsOwnPointer) {
    append(repo_.path(), "only", "note", {});
    // Both this pointer and the sole change in flight could satisfy resolve_slug; the session
    // lookup must ignore them and return nothing.
    detail::write_pointer(repo_.path(), "default", "shared", std::nullopt);
    EXPECT_EQ(resolve_session_slug(repo_.path(), {.session_id = "s1", .agent = "claude-code"}),
              std::nullopt);
    EXPECT_EQ(resolve_session_slug(repo_.path(), {}), std::nullopt);
    detail::write_pointer(repo_.path(), "claude-code-s1", "mine", "s1");
    // The short agent name is normalised to the same key, so it finds the pointer written above.
    EXPECT_EQ(resolve_session_slug(repo_.path(), {.session_id = "s1", .agent = "claude"}), "mine");
    EXPECT_EQ(resolve_session_slug(repo_.path(), {.explicit_slug = "given"}), "given");
}

TEST_F(PointerTest, BindMintsAFreshSlugForTheSessionOnEveryCall) {
    // A session without an agent is no identity, so there is no key to bind and not even the
    // ledger directory is created.
    EXPECT_EQ(bind_session_slug(repo_.path(), "s1", std::nullopt), std::nullopt);
    EXPECT_FALSE(fs::exists(paths::ledger_dir(repo_.path())));

    EXPECT_EQ(bind_session_slug(repo_.path(), "s1", "claude-code"), adhoc(1));
    EXPECT_EQ(yaml::load(read_file(pointer("claude-code-s1")))["session_id"].as_string(), "s1");
    // Nothing holds number 1 yet but the pointer, so it is handed out again...
    EXPECT_EQ(bind_session_slug(repo_.path(), "s1", "claude-code"), adhoc(1));
    // ...until its ledger exists, even sealed; and an in-flight change directory counts too.
    mark_milestone(repo_.path(), adhoc(1), "sealed");
    fs::create_directories(paths::changes_dir(repo_.path()) / adhoc(2));
    // Number 1 is taken by a sealed ledger and number 2 by a directory that has no ledger, so the
    // first free one is 3. The session's pointer is overwritten with it.
    EXPECT_EQ(bind_session_slug(repo_.path(), "s1", "claude-code"), adhoc(3));
    EXPECT_EQ(resolve_session_slug(repo_.path(), {.session_id = "s1", .agent = "claude-code"}),
              adhoc(3));
    EXPECT_FALSE(fs::exists(pointer("default")));
}

TEST_F(PointerTest, ClearingASlugRemovesEveryPointerNamingIt) {
    detail::write_pointer(repo_.path(), "default", "feat-x", std::nullopt);
    detail::write_pointer(repo_.path(), "claude-code-s1", "feat-x", "s1");
    detail::write_pointer(repo_.path(), "claude-code-s2", "other", "s2");
    // Has no readable slug, so it cannot match; it must neither stop the scan nor be removed.
    write_file(pointer("broken"), "{unclosed\n");
    append(repo_.path(), "feat-x", "note", {});

    // Matches on the slug inside the file, not on the key, which is why the default pointer and
    // that of s1 both go while s2 stays. The ledger itself is left alone.
    clear_pointers_for_slug(repo_.path(), "feat-x");
    EXPECT_FALSE(fs::exists(pointer("default")));
    EXPECT_FALSE(fs::exists(pointer("claude-code-s1")));
    EXPECT_TRUE(fs::exists(pointer("claude-code-s2")));
    EXPECT_TRUE(fs::exists(pointer("broken")));
    EXPECT_TRUE(fs::exists(paths::ledger_jsonl(repo_.path(), "feat-x")));

    TempDir bare;
    clear_pointers_for_slug(bare.path(), "feat-x");  // no ledger directory: nothing to do
}

}  // namespace
}  // namespace tavrin::process_ledger
