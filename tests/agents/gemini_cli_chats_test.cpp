#include "tavrin/agents/gemini_cli_chats.hpp"

#include <gtest/gtest.h>

#include <string>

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

const std::string SESSION = "f4806b18-8630-4820-a0c7-4504e1e3b775";

// Gemini CLI's store in a temporary home and a repository to look it up for.
class GeminiChats : public ::testing::Test {
  protected:
    fs::path store() const { return home_.path() / ".gemini" / "tmp"; }

    // A project folder whose marker names `root`.
    fs::path project(const std::string& name, const std::string& root) const {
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
    EXPECT_EQ(json::dump(found->to_dict(), {.layout = json::Layout::compact}),
              json::dump(session_facts::SessionFacts{.session_id = SESSION}.to_dict(),
                         {.layout = json::Layout::compact}));
    EXPECT_TRUE(chat_path(repo_.path(), SESSION));
}

TEST_F(GeminiChats, CoverageIsTheRecordedRootOrAFolderBelowIt) {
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
    const ScopedCwd here(real.parent_path());
    EXPECT_TRUE(chat_path(real, "s1"));
}

TEST_F(GeminiChats, TheSearchPassesOverChatsItCannotUse) {
    const fs::path folder = project("p", repo_.path().string());
    project("other", "/somewhere/else");
    chat(store() / "other", "session-x.json", chat_json(SESSION));
    chat(folder, "session-a.json", "[1, 2]");
    chat(folder, "session-b.json", "{not json");
    chat(folder, "notes-c.json", chat_json(SESSION));
    chat(folder, "session-d.json", chat_json("another-session"));
    fs::create_directories(folder / "chats" / "session-e.json");
    EXPECT_FALSE(chat_path(repo_.path(), SESSION));
    const fs::path found = chat(folder, "session-z.json", chat_json(SESSION));
    EXPECT_EQ(chat_path(repo_.path(), SESSION), found);
}

TEST_F(GeminiChats, SessionIdsOutsideThePatternAreNeverSearched) {
    const fs::path folder = project("p", repo_.path().string());
    const std::string longest = "a" + std::string(127, '-');
    chat(folder, "session-ok.json", chat_json(longest));
    EXPECT_TRUE(facts(longest));
    int n = 0;
    for (const std::string& id : {longest + "x", std::string("a/b"), std::string("a b"),
                                  std::string("-lead"), std::string("caf\xC3\xA9")}) {
        chat(folder, "session-bad" + std::to_string(++n) + ".json", chat_json(id));
        EXPECT_FALSE(facts(id)) << id;
    }
}

TEST_F(GeminiChats, FailureReasonsTellWhatIsMissing) {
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
    fs::remove(found);

    // Named for the session but unusable: broken, too large, naming another session.
    const fs::path named = chat(folder, "session-" + SESSION + ".json", "{broken");
    EXPECT_EQ(reason(SESSION), "parse-error");
    test::write_file(named, chat_json(SESSION) + std::string(MAX_FILE_BYTES, ' '));
    EXPECT_FALSE(facts(SESSION));
    EXPECT_EQ(reason(SESSION), "parse-error");
    // An id outside the pattern still finds a chat named for it.
    chat(folder, "session-a b.json", "{}");
    EXPECT_EQ(reason("a b"), "parse-error");
    EXPECT_EQ(reason("c d"), "session-missing");
}

TEST_F(GeminiChats, ARepositoryRootThatCannotBeResolvedGivesAReasonNotAnError) {
    project("p", repo_.path().string());
    const TempDir top;
    fs::create_directory_symlink(top / "loop", top / "loop");
    const fs::path root = top / "loop" / "repo";
    EXPECT_FALSE(adapter().get_session_facts(root, SESSION));
    EXPECT_EQ(adapter().session_facts_failure_reason(root, SESSION), "session-missing");
}

TEST_F(GeminiChats, AChatOfExactlyTheCeilingIsRead) {
    const fs::path folder = project("p", repo_.path().string());
    std::string content = chat_json(SESSION);
    content.resize(MAX_FILE_BYTES, ' ');
    chat(folder, "session-big.json", content);
    EXPECT_TRUE(facts(SESSION));
}

TEST_F(GeminiChats, TheNewerLineFormGetsNoFacts) {
    // Gemini CLI now writes chats/session-*.jsonl: a header line, then "$set" lines.
    const fs::path folder = project("p", repo_.path().string());
    fs::copy_file(fs::path(TAVRIN_SOURCE_DIR) /
                      "tests/fixtures/agents/gemini/session-2026-12-17T05-54-f4806b18.jsonl",
                  folder / "chats" / "session-2026-12-17T05-54-f4806b18.jsonl");
    EXPECT_FALSE(facts(SESSION));
    EXPECT_EQ(reason(SESSION), "session-missing");
}

}  // namespace
}  // namespace tavrin::gemini_cli
