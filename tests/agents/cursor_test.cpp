/*
 * Tests how the cursor adapter is declared and how it matches chats on disk to a repository. The
 * adapter comes from the registry, while CursorHome lays out chats as folders inside group folders
 * such as h1 and h2. Each chat's meta.json supplies the launch folder and timestamps that
 * get_session_id compares, and resolve_store goes on from a chat id to its store.db. The chats
 * must be laid out before a lookup, and cases that need a clean slate build a new CursorHome in
 * their own scope.
 */
#include "tavrin/agents/cursor.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "agents/cursor_fixture.hpp"
#include "support/hook_rows.hpp"
#include "support/temp.hpp"
#include "tavrin/agents/adapter_registry.hpp"
#include "tavrin/agents/cursor_chats.hpp"
#include "tavrin/agents/hook_phases.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::cursor {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::cursor::CursorHome;
using test::cursor::debug_log_of;
using test::cursor::SESSION_A;
using test::cursor::SESSION_B;

// Expectations compare this text directly, so the order of keys counts as well as their values.
std::string dumped(const Value& value) {
    return json::dump(value, {.layout = json::Layout::compact, .ensure_ascii = false});
}

// Throwing on a missing registration makes a test fail with a clear message instead of
// dereferencing null. The reference is to the registry's own object, which the address comparison
// for the alias relies on.
const adapter::AgentAdapter& adapter() {
    const adapter::AgentAdapter* found = adapter_registry::get_adapter_by_name("cursor");
    if (found == nullptr) throw std::runtime_error("cursor is not registered");
    return *found;
}

// The semicolon runs the second command whatever the exit status of the first, and the
// redirections discard the sync's output, so only the rules text reaches the hook's output.
constexpr const char* HOOK_COMMAND =
    "tavrin sync --session-start >/dev/null 2>&1; tavrin rules context --phase session_start "
    "--agent cursor";

TEST(CursorAdapter, IsRegisteredLastWithItsTraitsAndOneSessionStartRow) {
    EXPECT_EQ(adapter().provider(), "anysphere");
    EXPECT_EQ(dumped(adapter().session_facts_capabilities()),
              R"({"tokens":false,"trace":true,"writes":false,"steps":true,"makeup":false})");
    EXPECT_TRUE(adapter().session_id_env_vars().empty());
    // An adapter registered after cursor breaks this expectation, since it pins the last position
    // and not mere presence.
    EXPECT_EQ(adapter_registry::iter_adapters().back()->name(), "cursor");
    EXPECT_EQ(&adapter(), adapter_registry::get_adapter_by_name("cursor-agent"));

    const std::string row = std::string(R"([{"type":"cursor-hook","event":"sessionStart",)") +
                            R"("command":")" + HOOK_COMMAND + R"(","phase":"session_start"}])";
    EXPECT_EQ(dumped(test::hook_rows_value(adapter().get_hook_configs())), row);
    EXPECT_EQ(adapter().get_hook_configs(), adapter().get_hook_configs());
    // The sync is already the first half of the row's command, so no separate session-start row is
    // expected.
    EXPECT_FALSE(adapter().get_session_start_config().has_value());
    // The installer finds the row's file by its type and recognises a row installed without a
    // phase key by this exact command.
    EXPECT_EQ(hook_phases::hook_file_for("/r", Value("cursor-hook")),
              fs::path("/r/.cursor/hooks.json"));
    EXPECT_TRUE(hook_phases::row_matches(Value(), Value(HOOK_COMMAND), "session_start"));
}

TEST(CursorAdapter, DetectsARunningAgentByItsTraceId) {
    {
        // An absent variable and an empty one are separate cases here, and both must count as no
        // running agent.
        ScopedEnv unset("CURSOR_TRACE_ID", std::nullopt);
        EXPECT_FALSE(adapter().detect());
    }
    {
        ScopedEnv empty("CURSOR_TRACE_ID", "");
        EXPECT_FALSE(adapter().detect());
    }
    ScopedEnv set("CURSOR_TRACE_ID", "trace-1");
    EXPECT_TRUE(adapter().detect());
}

TEST(CursorChats, AChatBelongsToTheRootOrToADescendantOfItsLaunchFolder) {
    struct Case {
        const char* name;
        const char* launched;  // relative to the base folder; "/" is the file-system root
        const char* repository;
        bool found;
    };
    // Ancestry goes by whole path components: "work/app" is a textual prefix of "work/application"
    // but not its parent, so that chat must not match. The relation also runs one way, so a chat
    // launched below the repository is not the repository's.
    const Case cases[] = {
        {"launched in the root", "work/app", "work/app", true},
        {"launched in an ancestor", "work", "work/app", true},
        {"ancestor written with a trailing separator", "work/", "work/app", true},
        {"launched in the file-system root", "/", "work/app", true},
        {"a sibling sharing the prefix", "work/app", "work/application", false},
        {"launched in a subdirectory", "work/app/sub", "work/app", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CursorHome home;
        TempDir base;
        const fs::path repo = base / c.repository;
        // This creates the repository and its parents only. In the sibling and subdirectory cases,
        // the launch folder is not made here.
        fs::create_directories(repo);
        const fs::path launched =
            std::string(c.launched) == "/" ? fs::path("/") : base / c.launched;
        home.add_chat_in(SESSION_A, launched.string(), 5);
        const std::optional<std::string> expected =
            c.found ? std::optional<std::string>(SESSION_A) : std::nullopt;
        EXPECT_EQ(adapter().get_session_id(repo), expected);
    }
}

TEST(CursorChats, ARepositoryMatchesAsGivenAndResolved) {
    CursorHome home;
    TempDir base;
    fs::create_directories(base / "real/app");
    fs::create_directory_symlink(base / "real/app", base / "link");
    // The temporary folder may itself lie behind a symbolic link, so the resolved path is computed
    // and not assumed to equal the joined one.
    const fs::path resolved = fs::canonical(base / "real/app");
    home.add_chat_in(SESSION_A, resolved, 5);
    // The chat records the resolved path and the query uses the link, so the match depends on
    // resolving the repository. The next query adds a trailing separator, which must make no
    // difference.
    EXPECT_EQ(adapter().get_session_id(base / "link"), SESSION_A);
    EXPECT_EQ(adapter().get_session_id(resolved.string() + "/"), SESSION_A);

    // Here the record holds the link's own text. Comparing only the resolved repository path with
    // that text would miss the chat, so the path as given has to be tried too.
    CursorHome recorded_through_link;
    recorded_through_link.add_chat_in(SESSION_B, base / "link", 5);
    EXPECT_EQ(adapter().get_session_id(base / "link"), SESSION_B);
}

TEST(CursorChats, TheNewestChatWinsAndTiesKeepListingOrder) {
    TempDir repo;
    const std::string cwd = repo.path().string();
    {
        SCOPED_TRACE("updatedAtMs, then createdAtMs, then nothing");
        CursorHome home;
        // SESSION_A is dated 300 by its update and SESSION_B 400 by its creation. Both kinds of
        // time are compared on one scale, so SESSION_B wins, and the chat without a time loses to
        // both.
        home.add_chat(SESSION_A, R"({"cwd":")" + cwd + R"(","updatedAtMs":300})");
        home.add_chat(SESSION_B, R"({"cwd":")" + cwd + R"(","createdAtMs":400})", "h2");
        home.add_chat("no-time", R"({"cwd":")" + cwd + R"("})", "h3");
        EXPECT_EQ(adapter().get_session_id(repo.path()), SESSION_B);
    }
    {
        SCOPED_TRACE("a zero or non-numeric updatedAtMs counts as absent");
        CursorHome home;
        // The string "999" is not read as a number, so SESSION_A falls back to 20. SESSION_B's
        // zero falls back to 10, and 20 wins.
        home.add_chat(SESSION_A,
                      R"({"cwd":")" + cwd + R"(","updatedAtMs":"999","createdAtMs":20})");
        home.add_chat(SESSION_B, R"({"cwd":")" + cwd + R"(","updatedAtMs":0,"createdAtMs":10})",
                      "h2");
        EXPECT_EQ(adapter().get_session_id(repo.path()), SESSION_A);
    }
    {
        SCOPED_TRACE("equal timestamps: the first listed");
        CursorHome home;
        home.add_chat_in(SESSION_A, cwd, 7);
        home.add_chat_in(SESSION_B, cwd, 7);
        // The order of directory_iterator is unspecified, so the expected winner is read from the
        // folder itself instead of being assumed to be the chat added first.
        std::string first;
        for (const auto& entry : fs::directory_iterator(home.chats() / "h1")) {
            first = entry.path().filename().string();
            break;
        }
        EXPECT_EQ(adapter().get_session_id(repo.path()), first);
    }
}

TEST(CursorChats, OneMalformedChatNeverHidesTheOthers) {
    TempDir repo;
    const std::string cwd = repo.path().string();
    // In turn: text that does not parse, JSON that is not an object, a cwd of the wrong type, and
    // a cwd with the byte 0xff, which is never valid in UTF-8. The last is not a raw literal
    // because the escape must be processed.
    const std::string malformed[] = {
        "{not json",
        R"(["a", "list"])",
        R"({"cwd": 12})",
        "{\"cwd\": \"" + cwd + "\xff\"}",
    };
    for (const std::string& meta : malformed) {
        SCOPED_TRACE(meta);
        CursorHome home;
        home.add_chat("broken", meta);
        // A directory named meta.json exists but cannot be read as a file, which is a different
        // failure from bad content.
        fs::create_directories(home.chat_dir("folder-as-meta") / "meta.json");
        home.add_chat_in(SESSION_A, cwd, 1, "h2");
        EXPECT_EQ(adapter().get_session_id(repo.path()), SESSION_A);
    }
}

TEST(CursorChats, StoresAreFoundOnlyForAUuidId) {
    TempDir repo;
    {
        SCOPED_TRACE("no chats folder: nothing, and no line even for a bad id");
        CursorHome home;
        std::optional<ChatStore> store;
        // The lambda stores the result through a reference, so one call yields both the log text
        // and the store. The empty log shows that a missing chats folder ends the lookup before
        // the id is judged.
        EXPECT_EQ(debug_log_of([&] { store = resolve_store(repo.path(), "abc"); }), "");
        EXPECT_FALSE(store);
        EXPECT_EQ(adapter().get_session_id(repo.path()), std::nullopt);
    }
    CursorHome home;
    const fs::path db = home.add_store(SESSION_A, "CREATE TABLE blobs (id TEXT, data BLOB);", "h2");
    // An empty group folder and a plain file beside the groups must both be passed over on the way
    // to the store in h2.
    fs::create_directories(home.chats() / "h1");
    test::write_file(home.chats() / "not-a-hash-folder", "");

    EXPECT_EQ(resolve_store(repo.path(), SESSION_A)->db, db);
    std::string upper = SESSION_A;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    fs::create_directories(home.chat_dir(upper));
    fs::copy_file(db, home.chat_dir(upper) / "store.db");
    // Upper-case hex digits are accepted, and the id comes back in the spelling it was given.
    EXPECT_EQ(resolve_store(repo.path(), upper)->session_id, upper);

    const std::string long_id(60, 'x');
    // The id becomes part of a path, so its form is checked first. Joined to h1, "../h2/" plus
    // SESSION_A would otherwise lead to the store that really exists in h2.
    for (const std::string& id :
         {std::string("abc"), std::string(""), std::string(SESSION_A) + "\n",
          std::string("../h2/") + SESSION_A, long_id}) {
        SCOPED_TRACE(id);
        std::optional<ChatStore> store;
        const std::string log = debug_log_of([&] { store = resolve_store(repo.path(), id); });
        EXPECT_FALSE(store);
        EXPECT_NE(log.find("Rejecting non-UUID cursor session_id: '"), std::string::npos) << log;
    }
    // The log line quotes at most 50 characters of a rejected id: of the 60 given, 50 appear
    // before the closing quote.
    EXPECT_NE(debug_log_of([&] {
                  resolve_store(repo.path(), long_id);
              }).find("session_id: '" + std::string(50, 'x') + "'\n"),
              std::string::npos);

    // SESSION_B is well formed, but its store.db is a directory, which does not count as a store.
    fs::create_directories(home.chat_dir(SESSION_B) / "store.db");
    EXPECT_FALSE(resolve_store(repo.path(), SESSION_B));

    // Without an id the repository's chat is looked up once and named with its store.
    home.add_chat_in(SESSION_A, repo.path(), 1, "h2");
    const auto found = resolve_store(repo.path(), std::nullopt);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->db, db);
    EXPECT_EQ(found->session_id, SESSION_A);
}

}  // namespace
}  // namespace tavrin::cursor
