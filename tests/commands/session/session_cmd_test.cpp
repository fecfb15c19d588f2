/*
 * Checks the exact text that the session commands emit and the path under which session status is
 * kept. Two table-driven tests call the string cleaners directly, while the others hand a
 * ScriptedAdapter to a scoped registry and compare the resulting path, JSON line or debug output.
 * Several tests also depend on process state such as the environment, the working directory and
 * log verbosity. The scoped objects that set this up must therefore be alive when the command
 * function is called.
 */
#include "tavrin/commands/session/session_cmd.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/scripted_adapter.hpp"
#include "support/python_oracle.hpp"
#include "support/temp.hpp"
#include "tavrin/agents/adapter_registry.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/log.hpp"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;
using session_cmd::detail::sanitize_filename_part;
using session_cmd::detail::sanitize_note;

// Uses the same layout and ASCII escaping that the envelopes are expected to have, so its output
// can be spliced straight into an expected line.
std::string compact(const Value& value) {
    return json::dump(value, {.layout = json::Layout::compact, .ensure_ascii = true});
}

// A registry holding only `adapter`, for the lifetime of the scope.
std::unique_ptr<adapter_registry::ScopedAdapterRegistry> only(
    std::unique_ptr<ScriptedAdapter> adapter) {
    // Filled with push_back because a braced initializer list would have to copy its elements, and
    // a unique_ptr cannot be copied.
    std::vector<std::unique_ptr<adapter::AgentAdapter>> adapters;
    // Ownership leaves the caller here, so a test has to finish scripting its adapter before it
    // calls this function.
    adapters.push_back(std::move(adapter));
    return std::make_unique<adapter_registry::ScopedAdapterRegistry>(std::move(adapters));
}

// Only makeup varies. With false, a session whose facts are found is reported as partial instead
// of ready.
Map capabilities(bool makeup) {
    return Map{
        {"tokens", true}, {"trace", true}, {"writes", true}, {"steps", true}, {"makeup", makeup}};
}

// ---- session status: the note and the file name ------------------------------------------------

TEST(SessionStatusNote, ControlCharactersGoAndTheNoteIsCutByCodePoints) {
    // One code point but two bytes in UTF-8. In the case of 499 letters plus two of these, the
    // input has 501 code points and 503 bytes. The expected result has 500 code points and 501
    // bytes, so a cut at 500 bytes would split the last character.
    const std::string e_acute = "\u00e9";
    const struct {
        const char* name;
        std::optional<std::string> note;
        // An absent note stays absent, whereas a note made only of control characters becomes an
        // empty string. Removal comes before the cut: 10 tabs and 500 letters keep all 500
        // letters, where cutting first would leave 490.
        std::optional<std::string> cleaned;
    } cases[] = {
        {"none", std::nullopt, std::nullopt},
        {"empty", "", ""},
        {"only controls", "\t\n\x7f\u0085", ""},
        {"tab and newline removed, not replaced", "a\tb\nc", "abc"},
        {"spaces stay, untrimmed", "   ", "   "},
        {"C1 controls and DEL removed", "x\u009fy\x7fz", "xyz"},
        {"600 printable characters keep 500", std::string(600, 'n'), std::string(500, 'n')},
        {"the cut counts code points", std::string(499, 'n') + e_acute + e_acute,
         std::string(499, 'n') + e_acute},
        {"controls do not count toward the cap", std::string(10, '\t') + std::string(500, 'n'),
         std::string(500, 'n')},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_note(c.note), c.cleaned) << c.name;
}

TEST(SessionStatusFileName, EnvironmentValuesAreMadeSafeForOneFileName) {
    const struct {
        std::optional<std::string> value;
        // No value means that nothing usable was left. The rows fit replacing each unsuitable
        // character with a hyphen and then dropping hyphens at both ends: "///" turns into "---"
        // and then nothing, while the inner hyphens of "a--b" survive.
        std::optional<std::string> safe;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"  ../a b  ", "..-a-b"},
        {"///", std::nullopt},
        {"Claude Code", "Claude-Code"},
        {"a  b", "a--b"},  // runs are not collapsed
        {"caf\u00e9", "caf"},
        {"\u00e9t\u00e9", "t"},
        {"-x-", "x"},
        {"sess_1.2", "sess_1.2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sanitize_filename_part(c.value), c.safe) << c.value.value_or("<none>");
}

class SessionStatusFile : public ::testing::Test {
  protected:
    fs::path folder() const { return home_.path() / ".tavrin" / "user" / "session-status"; }
    // Computes the expected hash independently of the C++ code. The path is resolved with realpath
    // first, since a temporary directory may be reached through a symlink and would otherwise hash
    // differently. It travels over stdin, so it needs no quoting inside the script.
    std::string python_cwd_hash(const fs::path& cwd) const {
        return run_python(
            "import hashlib, os, sys\n"
            "os.chdir(sys.stdin.read())\n"
            "print(hashlib.sha256(os.path.realpath(os.getcwd()).encode()).hexdigest()[:12])\n",
            cwd.string());
    }

    TempHome home_;
    TempDir work_;
};

TEST_F(SessionStatusFile, OnlyTheDesktopAppsIdentityNamesASessionFile) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    auto detected = std::make_unique<ScriptedAdapter>("claude-code");
    // Detection may supply the agent's name, as the rows without TAVRIN_AGENT show, but not the
    // session id.
    detected->detects = true;
    detected->session = "guessed-session";  // never used: a guess can name another session
    const auto registry = only(std::move(detected));
    ScopedCwd in_work(work_.path());
    // The script already prints just 12 digits; substr keeps out the newline that print adds,
    // should it be passed on.
    const std::string unbound = "-unbound-" + python_cwd_hash(work_.path()).substr(0, 12);

    // A session file needs both a usable id and an agent from the environment. With "s-1" but no
    // agent, the name falls back to the detected agent plus the directory hash, and so does an id
    // such as "///" that cleans to nothing. Agent names are normalized too: "Claude Code" gives
    // claude-code and "codex" gives codex-cli.
    const struct {
        std::optional<std::string> session_id;
        std::optional<std::string> agent;
        std::string file;
    } cases[] = {
        {"s-1", "claude-code", "claude-code-s-1.jsonl"},
        {"s-1", "Claude Code", "claude-code-s-1.jsonl"},
        {" ../a b ", "codex", "codex-cli-..-a-b.jsonl"},
        {"s-1", std::nullopt, "claude-code" + unbound + ".jsonl"},
        {std::nullopt, "devin", "devin" + unbound + ".jsonl"},
        {"///", "devin", "devin" + unbound + ".jsonl"},
        {std::nullopt, std::nullopt, "claude-code" + unbound + ".jsonl"},
    };
    for (const auto& c : cases) {
        // Both guards live for one row, so no row sees the values of the one before.
        ScopedEnv session("TAVRIN_SESSION_ID", c.session_id);
        ScopedEnv agent("TAVRIN_AGENT", c.agent);
        EXPECT_EQ(session_cmd::detail::status_file_path(), folder() / c.file)
            << c.session_id.value_or("<none>") << " / " << c.agent.value_or("<none>");
    }
}

TEST_F(SessionStatusFile, WithoutADetectedAgentTheFileIsUnknowns) {
    auto idle = std::make_unique<ScriptedAdapter>("claude-code");
    const auto registry = only(std::move(idle));
    ScopedCwd in_work(work_.path());
    // The first 16 characters are exactly "unknown-unbound-". Leaving out the hash lets this test
    // run without the Python oracle.
    EXPECT_EQ(session_cmd::detail::status_file_path().filename().string().substr(0, 16),
              "unknown-unbound-");
}

// ---- session context -------------------------------------------------------------------------

TEST(SessionContextEnvelope, EachOutcomeIsOneWellFormedLine) {
    const std::string facts = compact(session_facts::SessionFacts::empty("s1").to_dict());
    const std::string all_true = compact(capabilities(true));
    const std::string no_makeup = compact(capabilities(false));
    const std::string defaults = compact(adapter::AdapterTraits::default_capabilities());
    // With facts, one false capability turns ready into partial, and an empty map has none, so it
    // stays ready. Without facts, the reason decides: "parse-error" gives failed and
    // "session-missing" gives unavailable. A reason lookup that throws still yields a complete
    // line, with a null reason.
    const struct {
        const char* name;
        Map capabilities;
        bool facts;
        std::function<std::string()> reason;
        std::string expected;
    } cases[] = {
        {"facts, every capability", capabilities(true), true, nullptr,
         R"({"version":2,"status":"ready","capabilities":)" + all_true + R"(,"facts":)" + facts +
             R"(,"reason":null})"},
        {"facts, an empty capability map", Map{}, true, nullptr,
         R"({"version":2,"status":"ready","capabilities":{},"facts":)" + facts +
             R"(,"reason":null})"},
        {"facts, one capability missing", capabilities(false), true, nullptr,
         R"({"version":2,"status":"partial","capabilities":)" + no_makeup + R"(,"facts":)" + facts +
             R"(,"reason":null})"},
        {"unparseable", capabilities(false), false, [] { return std::string("parse-error"); },
         R"({"version":2,"status":"failed","capabilities":)" + no_makeup +
             R"(,"facts":null,"reason":"parse-error"})"},
        {"missing session", capabilities(false), false,
         [] { return std::string("session-missing"); },
         R"({"version":2,"status":"unavailable","capabilities":)" + no_makeup +
             R"(,"facts":null,"reason":"session-missing"})"},
        {"no reason given", capabilities(false), false,
         []() -> std::string { throw std::runtime_error("lookup failed"); },
         R"({"version":2,"status":"unavailable","capabilities":)" + no_makeup +
             R"(,"facts":null,"reason":null})"},
        {"sessions not parsed at all", adapter::AdapterTraits::default_capabilities(), false,
         nullptr,
         R"({"version":2,"status":"unavailable","capabilities":)" + defaults +
             R"(,"facts":null,"reason":"unsupported"})"},
    };
    for (const auto& c : cases) {
        auto scripted = std::make_unique<ScriptedAdapter>("scripted", std::vector<std::string>{},
                                                          std::nullopt, c.capabilities);
        // Left unset in the other rows, which is what sends the command on to the failure reason.
        if (c.facts) scripted->facts = session_facts::SessionFacts::empty("s1");
        scripted->failure_reason = c.reason;
        const auto registry = only(std::move(scripted));
        // The adapter is registered as "scripted", so this spelling also checks that the lookup
        // ignores case.
        EXPECT_EQ(session_cmd::session_context_line("Scripted", "s1", "/nowhere"), c.expected)
            << c.name;
    }
    // The registries of the loop are gone by now. An unknown agent gets the default capabilities
    // and the reason "unsupported".
    const auto registry = only(std::make_unique<ScriptedAdapter>("scripted"));
    EXPECT_EQ(session_cmd::session_context_line("nobody", "s1", std::nullopt),
              R"({"version":2,"status":"unavailable","capabilities":)" + defaults +
                  R"(,"facts":null,"reason":"unsupported"})");
}

TEST(SessionContextEnvelope, AFailureAfterTheAdapterWasFoundKeepsItsCapabilities) {
    auto scripted = std::make_unique<ScriptedAdapter>("scripted", std::vector<std::string>{},
                                                      std::nullopt, capabilities(false));
    // Facts are available, so a call that got past the directory lookup would report partial. That
    // makes the expected failed status evidence of the lookup error.
    scripted->facts = session_facts::SessionFacts::empty("s1");
    const auto registry = only(std::move(scripted));
    // Declared before the guard that enters it, so on the way out the old working directory is
    // restored before this object is destroyed.
    TempDir gone;
    ScopedCwd in_gone(gone.path());
    fs::remove(gone.path());  // the working directory, needed without --cwd, no longer exists
    EXPECT_EQ(session_cmd::session_context_line("scripted", "s1", ""),
              R"({"version":2,"status":"failed","capabilities":)" + compact(capabilities(false)) +
                  R"(,"facts":null,"reason":"parse-error"})");
}

TEST(SessionContextEnvelope, NonAsciiInTheFactsIsEscaped) {
    auto scripted = std::make_unique<ScriptedAdapter>("scripted");
    session_facts::SessionFacts facts = session_facts::SessionFacts::empty("s1");
    facts.written_files.push_back(
        Map{{"path", "src/\u00fcber-\U0001F600.txt"}, {"change", "added"}});
    scripted->facts = facts;
    const auto registry = only(std::move(scripted));
    const std::string line = session_cmd::session_context_line("scripted", "s1", "/w");
    // The raw string keeps the backslashes literal, so this searches for the escape sequences
    // themselves. U+1F600 lies beyond the 16-bit range and therefore appears as the surrogate pair
    // d83d, de00.
    EXPECT_NE(line.find(R"("path":"src/\u00fcber-\ud83d\ude00.txt")"), std::string::npos) << line;
    // Read as unsigned char because plain char may be signed; bytes from 0x80 up would then be
    // negative and pass the comparison.
    for (const unsigned char c : line) EXPECT_LT(c, 0x80);
}

// ---- session ids -----------------------------------------------------------------------------

TEST(SessionIdsEnvelope, RowsComeAsListedAndAnyFailureEmptiesBothLists) {
    // The session_ids list repeats the ids of these rows in the same order, ses_2 before ses_1.
    const List rows{Map{{"id", "ses_2"}, {"title", ""}, {"updated_at", 20}},
                    Map{{"id", "ses_1"}, {"title", "Fix \u00e9"}, {"updated_at", 10}}};
    const std::string empty = R"({"version":1,"session_ids":[],"sessions":[]})";
    const struct {
        const char* name;
        std::function<List()> listing;
        std::string expected;
    } cases[] = {
        {"rows", [&] { return rows; },
         R"({"version":1,"session_ids":["ses_2","ses_1"],"sessions":[{"id":"ses_2","title":"",)"
         R"("updated_at":20},{"id":"ses_1","title":"Fix \u00e9","updated_at":10}]})"},
        {"nothing listed", [] { return List{}; }, empty},
        {"a row without an id",
         [&] {
             // The first row is valid, so the empty result shows that one bad row discards the
             // whole listing and is not merely skipped.
             return List{rows[0], Map{{"title", "x"}}};
         },
         empty},
        {"a row that is no mapping",
         [&] {
             return List{rows[0], Value("ses_9")};
         },
         empty},
        {"the listing raises", []() -> List { throw std::runtime_error("store locked"); }, empty},
    };
    for (const auto& c : cases) {
        auto scripted = std::make_unique<ScriptedAdapter>("scripted");
        scripted->listing = c.listing;
        const auto registry = only(std::move(scripted));
        EXPECT_EQ(session_cmd::session_ids_line("scripted", "/w"), c.expected) << c.name;
    }
    // An agent that is not registered gives the same empty envelope as a failed listing.
    const auto registry = only(std::make_unique<ScriptedAdapter>("scripted"));
    EXPECT_EQ(session_cmd::session_ids_line("nobody", "/w"), empty);
}

// The envelope stays well formed, but the failure behind an empty listing is not lost.
TEST(SessionIdsEnvelope, AListingThatRaisesLeavesADebugLine) {
    auto scripted = std::make_unique<ScriptedAdapter>("scripted");
    scripted->listing = []() -> List { throw std::runtime_error("store locked"); };
    const auto registry = only(std::move(scripted));
    // Verbosity goes up and the capture starts before the call, or the debug line could be missed.
    // Both are undone before the assertion, so a failing check leaves neither active for later
    // tests.
    log::set_verbose(true);
    testing::internal::CaptureStderr();
    session_cmd::session_ids_line("scripted", "/w");
    const std::string err = testing::internal::GetCapturedStderr();
    log::set_verbose(false);
    // The std::runtime_error is expected under the Python-style name RuntimeError, on the line
    // after the message.
    EXPECT_NE(err.find("the session listing failed\nRuntimeError: store locked"), std::string::npos)
        << err;
}

}  // namespace
}  // namespace tavrin::test
