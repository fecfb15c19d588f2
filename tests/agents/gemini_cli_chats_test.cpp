/*
 * Checks how a Gemini CLI session id is matched to a chat file, and which facts or failure reason
 * come out. A project folder in the store counts when the root in its marker covers the repository
 * asked for; its chats are then matched by the session id inside them. The fixture builds that
 * layout under a temporary home, and the tests query it through chat_path and the registered
 * adapter. Files may hold one JSON object or JSON Lines, which read_chat folds into the same
 * shape. Without an id to go by, the modification times of the chats decide which session is
 * current.
 */
#include "tavrin/agents/gemini_cli_chats.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/temp.hpp"
#include "tavrin/agents/adapter_registry.hpp"
#include "tavrin/agents/gemini_cli.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::gemini_cli {
namespace {

using test::ScopedCwd;
using test::TempDir;
using test::TempHome;
using test::TempRepo;

const adapter::AgentAdapter& adapter() {
    return *adapter_registry::get_adapter_by_name("gemini-cli");
}

// The first eight characters also end the chat file name in the first test. The search does not
// depend on that: other tests find this id in files such as session-z.json.
const std::string SESSION = "f4806b18-8630-4820-a0c7-4504e1e3b775";

// Gemini CLI's store in a temporary home and a repository to look it up for.
class GeminiChats : public ::testing::Test {
  protected:
    // Nothing creates this folder until project or chat writes below it, so a test that calls
    // neither sees a missing store.
    fs::path store() const { return home_.path() / ".gemini" / "tmp"; }

    // A project folder whose marker names `root`.
    fs::path project(const std::string& name, const std::string& root) const {
        // The marker is written exactly as given, which lets tests pass a trailing newline, a
        // relative path or an empty text.
        const fs::path folder = store() / name;
        test::write_file(folder / ".project_root", root);
        fs::create_directories(folder / "chats");
        return folder;
    }

    fs::path chat(const fs::path& project, const std::string& file,
                  const std::string& content) const {
        const fs::path path = project / "chats" / file;
        test::write_file(path, content);
        return path;
    }

    // Both arguments are pasted in unescaped. That allows messages of the wrong type, such as
    // "{}", but an id with a quote or backslash would break the JSON. The projectHash is the same
    // for every repository, so a match has to come from the marker.
    static std::string chat_json(const std::string& session_id,
                                 const std::string& messages = "[]") {
        return "{\"sessionId\": \"" + session_id + "\", \"projectHash\": \"7735e97d\", " +
               "\"startTime\": \"2026-12-17T05:54:30.233Z\", \"messages\": " + messages + "}";
    }

    std::optional<session_facts::SessionFacts> facts(const std::optional<std::string>& id) const {
        return adapter().get_session_facts(repo_.path(), id);
    }
    std::string reason(const std::optional<std::string>& id) const {
        return adapter().session_facts_failure_reason(repo_.path(), id);
    }

    TempHome home_;
    TempRepo repo_;
};

TEST_F(GeminiChats, AChatThatCoversTheRepositoryGivesTheSessionIdAlone) {
    chat(project("proj", repo_.path().string() + "\n"), "session-2026-12-17T05-54-f4806b18.json",
         chat_json(SESSION, R"([{"type": "user", "content": "hello"}])"));
    const auto found = facts(SESSION);
    ASSERT_TRUE(found);
    // Comparing the whole dictionary with one where only the id is set makes the test fail if any
    // other reported field gets a value.
    EXPECT_EQ(json::dump(found->to_dict(), {.layout = json::Layout::compact}),
              json::dump(session_facts::SessionFacts{.session_id = SESSION}.to_dict(),
                         {.layout = json::Layout::compact}));
    EXPECT_TRUE(chat_path(repo_.path(), SESSION));
}

TEST_F(GeminiChats, CoverageIsTheRecordedRootOrAFolderBelowIt) {
    // The expected roots are built from the resolved path, so the link in the table is the one
    // place where marker and repository differ by a link.
    const fs::path real = fs::canonical(repo_.path());
    TempDir links;
    fs::create_directory_symlink(real, links / "link");
    const struct {
        const char* name;
        std::string marker;
        fs::path asked;
        bool covered;
    } cases[] = {
        {"the root itself", real.string(), real, true},
        {"a folder below", real.string(), real / "src", true},
        {"a marker through a link", (links / "link").string(), real, true},
        {"a trailing newline", real.string() + "\n", real, true},
        {"a root below the repository", (real / "src").string(), real, false},
        {"a sibling sharing the name's start", real.string() + "-other", real, false},
        {"a relative marker", "relative/place", real, false},
        {"an empty marker", "", real, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case starts from an empty store and its own id (s1, s2 and so on), so a chat from
        // an earlier case cannot satisfy a later one.
        fs::remove_all(store());
        fs::create_directories(real / "src");
        const std::string id = "s" + std::to_string(++n);
        chat(project("p", c.marker), "session-" + id + ".json", chat_json(id));
        EXPECT_EQ(chat_path(c.asked, id).has_value(), c.covered) << c.name;
    }
}

TEST_F(GeminiChats, ARelativeMarkerIsResolvedAgainstTheWorkingDirectory) {
    const fs::path real = fs::canonical(repo_.path());
    chat(project("p", real.filename().string()), "session-1.json", chat_json("s1"));
    // With the parent as working directory, the bare folder name in the marker resolves to the
    // repository. The same kind of marker covers nothing when the working directory does not lead
    // there.
    const ScopedCwd here(real.parent_path());
    EXPECT_TRUE(chat_path(real, "s1"));
}

TEST_F(GeminiChats, TheSearchPassesOverChatsItCannotUse) {
    const fs::path folder = project("p", repo_.path().string());
    project("other", "/somewhere/else");
    // Carries the right id, but under a project whose root does not cover the repository.
    chat(store() / "other", "session-x.json", chat_json(SESSION));
    chat(folder, "session-a.json", "[1, 2]");
    chat(folder, "session-b.json", "{not json");
    // The id and the project are right here; the name without the "session-" start rules the file
    // out.
    chat(folder, "notes-c.json", chat_json(SESSION));
    chat(folder, "session-d.json", chat_json("another-session"));
    // A folder with a fitting name must be passed over too, not end the search with an error.
    fs::create_directories(folder / "chats" / "session-e.json");
    // Nothing may match yet, so the hit that follows can come only from session-z.json.
    EXPECT_FALSE(chat_path(repo_.path(), SESSION));
    const fs::path found = chat(folder, "session-z.json", chat_json(SESSION));
    EXPECT_EQ(chat_path(repo_.path(), SESSION), found);
}

TEST_F(GeminiChats, SessionIdsOutsideThePatternAreNeverSearched) {
    const fs::path folder = project("p", repo_.path().string());
    // One letter and 127 dashes make 128 characters, the longest id accepted; one more character
    // is refused below.
    const std::string longest = "a" + std::string(127, '-');
    chat(folder, "session-ok.json", chat_json(longest));
    EXPECT_TRUE(facts(longest));
    int n = 0;
    for (const std::string& id : {longest + "x", std::string("a/b"), std::string("a b"),
                                  std::string("-lead"), std::string("caf\xC3\xA9")}) {
        // A chat holding the refused id exists each time, so an empty result means the id was
        // turned away and not that the chat was missing. The file name uses a number because "a/b"
        // would be read as a folder and a file.
        chat(folder, "session-bad" + std::to_string(++n) + ".json", chat_json(id));
        EXPECT_FALSE(facts(id)) << id;
    }
}

TEST_F(GeminiChats, FailureReasonsTellWhatIsMissing) {
    // Has to run before project is called, as that creates the store and changes the answer to
    // session-missing.
    EXPECT_EQ(reason(SESSION), "store-missing");
    EXPECT_FALSE(facts(SESSION));
    const fs::path folder = project("p", repo_.path().string());
    EXPECT_EQ(reason(std::nullopt), "session-missing");
    EXPECT_EQ(reason(""), "session-missing");
    EXPECT_FALSE(facts(""));
    EXPECT_EQ(reason(SESSION), "session-missing");

    // Found, but no "messages" list.
    const fs::path found = chat(folder, "session-1.json", "{\"sessionId\": \"" + SESSION + "\"}");
    EXPECT_FALSE(facts(SESSION));
    EXPECT_EQ(reason(SESSION), "parse-error");
    test::write_file(found, chat_json(SESSION, "{}"));
    EXPECT_EQ(reason(SESSION), "parse-error");
    // Without this the file would still name the session, and the cases below would not show that
    // the file name alone is enough for parse-error.
    fs::remove(found);

    // Named for the session but unusable: broken, too large, naming another session.
    const fs::path named = chat(folder, "session-" + SESSION + ".json", "{broken");
    EXPECT_EQ(reason(SESSION), "parse-error");
    // Trailing blanks leave the JSON valid, so size is the only thing that makes this chat
    // unusable.
    test::write_file(named, chat_json(SESSION) + std::string(MAX_FILE_BYTES, ' '));
    EXPECT_FALSE(facts(SESSION));
    EXPECT_EQ(reason(SESSION), "parse-error");
    // An id outside the pattern still finds a chat named for it.
    chat(folder, "session-a b.json", "{}");
    EXPECT_EQ(reason("a b"), "parse-error");
    EXPECT_EQ(reason("c d"), "session-missing");
}

TEST_F(GeminiChats, ARepositoryRootThatCannotBeResolvedGivesAReasonNotAnError) {
    // The store has to exist, or the answer would be store-missing before the root mattered.
    project("p", repo_.path().string());
    const TempDir top;
    // The link points to itself, so resolving any path through it fails. The lookup has to turn
    // that failure into an empty result.
    fs::create_directory_symlink(top / "loop", top / "loop");
    const fs::path root = top / "loop" / "repo";
    EXPECT_FALSE(adapter().get_session_facts(root, SESSION));
    EXPECT_EQ(adapter().session_facts_failure_reason(root, SESSION), "session-missing");
}

TEST_F(GeminiChats, AChatOfExactlyTheCeilingIsRead) {
    const fs::path folder = project("p", repo_.path().string());
    std::string content = chat_json(SESSION);
    // Pads with blanks to the exact limit, which still counts as within it.
    content.resize(MAX_FILE_BYTES, ' ');
    chat(folder, "session-big.json", content);
    EXPECT_TRUE(facts(SESSION));
}

// A chat Gemini CLI wrote in JSON Lines while it ran a shell command, wrote notes.txt and
// committed it.
const std::string RECORDED = "a96523d6-17ec-4257-95f3-a088c684ca41";
const std::string RECORDED_FILE = "session-2026-12-18T02-50-a96523d6.jsonl";

std::string recording(const std::string& file) {
    // The path starts from the source folder set by the build, so reading a recording does not
    // depend on the working directory.
    return test::read_file(fs::path(TAVRIN_SOURCE_DIR) / "tests/fixtures/agents/gemini" / file);
}

TEST_F(GeminiChats, ALineFormChatReadsAsTheObjectItAmountsTo) {
    const std::string recorded = recording(RECORDED_FILE);
    // The inner find gives the first line break, the outer one the second, and adding 1 gives the
    // start of line three. For "a\nb\nc" that is 1, then 3, then 4.
    const std::size_t third_line = recorded.find('\n', recorded.find('\n') + 1) + 1;
    const struct {
        const char* name;
        std::string content;
    } cases[] = {
        {"as recorded", recorded},
        {"with a broken line and a stray byte", recorded.substr(0, third_line) +
                                                    "{\"id\": \"cut off\n\xff\n[1]\n" +
                                                    recorded.substr(third_line)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = project("repo", repo_.path().string());
        const fs::path path = chat(folder, RECORDED_FILE, c.content);
        const auto folded = detail::read_chat(path);
        ASSERT_TRUE(folded);
        EXPECT_EQ((*folded)["sessionId"].as_string(), RECORDED);
        // The last "$set" wins.
        EXPECT_EQ((*folded)["lastUpdated"].as_string(), "2026-12-18T02:50:56.831Z");
        // Nine messages, each in its last version at the place of its first.
        const List& messages = (*folded)["messages"].as_list();
        std::vector<std::string> types;
        for (const Value& message : messages) types.push_back(message["type"].as_string());
        EXPECT_EQ(types, (std::vector<std::string>{"user", "user", "gemini", "user", "gemini",
                                                   "user", "gemini", "user", "gemini"}));
        EXPECT_EQ(messages[6]["toolCalls"].as_list().at(0)["status"].as_string(), "success");

        EXPECT_EQ(chat_path(repo_.path(), RECORDED), path);
        ASSERT_TRUE(facts(RECORDED));
        EXPECT_EQ(facts(RECORDED)->session_id, RECORDED);
        fs::remove_all(folder);
    }
    // A file whose first line is no object is no chat.
    chat(project("repo", repo_.path().string()), RECORDED_FILE, "[1]\n" + recorded);
    EXPECT_FALSE(facts(RECORDED));
}

TEST_F(GeminiChats, WithoutAnOutfileTheNewestChatThatNamesASessionIsTheCurrentOne) {
    const fs::path folder = project("repo", repo_.path().string());
    // Files written one after another would have nearly equal times, so each gets its age in
    // minutes set explicitly.
    const auto aged = [&](const std::string& file, const std::string& content, int minutes_ago) {
        const fs::path path = chat(folder, file, content);
        fs::last_write_time(path,
                            fs::file_time_type::clock::now() - std::chrono::minutes(minutes_ago));
    };
    aged("session-2026-12-17T05-54-f4806b18.jsonl",
         recording("session-2026-12-17T05-54-f4806b18.jsonl"), 30);
    aged(RECORDED_FILE, recording(RECORDED_FILE), 20);
    // Newer, but naming no session on their first line.
    aged("session-2026-12-18T03-00-0badc0de.jsonl", "{\"$set\": {}}\n", 10);
    aged("session-2026-12-18T03-01-0badc0df.jsonl", "{\"sessionId\": \"../../etc\"}\n", 5);
    // This is the newest file and names a well-formed id, yet it does not win: the single-object
    // form takes no part in finding the current session.
    aged("session-2026-12-18T03-02-0badc0e0.json", chat_json("single-object-form"), 1);

    const auto current = adapter().get_session_id(repo_.path());
    EXPECT_EQ(current, RECORDED);
    // What the session commands show for the current session.
    EXPECT_TRUE(adapter().get_session_facts_result(repo_.path(), current).facts);

    // Another place's chats name nothing here.
    TempRepo other;
    EXPECT_EQ(adapter().get_session_id(other.path()), std::nullopt);
}

}  // namespace
}  // namespace tavrin::gemini_cli
