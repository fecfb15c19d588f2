// The `session` group run as the desktop app and a person run it: the built binary in a real
// repository, with the agents' stores laid out under a temporary HOME.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/claude_code_fixture.hpp"
#include "agents/codex_cli_fixture.hpp"
#include "agents/cursor_fixture.hpp"
#include "agents/devin_fixture.hpp"
#include "agents/opencode_fixture.hpp"
#include "hooks/hook_repo.hpp"
#include "support/cli_runner.hpp"
#include "support/in_process_cli.hpp"
#include "support/python_oracle.hpp"
#include "support/temp.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

// Copies each line into a string of its own, because the pieces from splitlines are views. A
// closing newline adds no empty last element, so one printed line counts as one. The parameter
// does not hide the namespace text in the loop: a name before :: is never looked up as a variable.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (std::string_view line : text::splitlines(text)) lines.emplace_back(line);
    return lines;
}

// Serves mappings as well as lists. Comparing the dumped text checks the order of the entries too.
std::string compact_list(const Value& value) {
    return json::dump(value, {.layout = json::Layout::compact});
}

// ---- session list ----------------------------------------------------------------------------

class SessionListCommand : public ::testing::Test {
  protected:
    CliResult run(const std::vector<std::string>& args, Env env = {}) const {
        return run_tavrin_in_process(args, {.cwd = repo_.path(), .env = std::move(env)});
    }
    // Goes through the real ledger mark command, so each record gets its timestamp and hash from
    // the tool and the chain starts out valid. The assertion leaves this helper alone, not the
    // calling test, so after a failure the test carries on.
    void mark(const std::string& kind, const std::string& slug, const std::string& session,
              const std::string& agent) const {
        const CliResult marked = run(
            {"ledger", "mark", kind, "--slug", slug, "--session-id", session, "--agent", agent});
        ASSERT_EQ(marked.exit_code, 0) << marked.err;
    }
    fs::path ledger(const std::string& slug) const {
        return paths::ledger_jsonl(repo_.path(), slug);
    }
    std::vector<std::string> ledger_lines(const std::string& slug) const {
        return lines_of(read_file(ledger(slug)));
    }
    // Writes the lines back as given and computes no hash anew. That is how the tests make a
    // ledger whose chain no longer holds.
    void rewrite(const std::string& slug, const std::vector<std::string>& lines) const {
        std::string text;
        for (const std::string& line : lines) text += line + "\n";
        write_file(ledger(slug), text);
    }
    // The index counts from 0 while the seq in a record counts from 1. The file is read again on
    // each call, so the answer reflects any rewrite, and at() throws when the line does not exist.
    Map record(const std::string& slug, std::size_t index) const {
        return json::parse(ledger_lines(slug).at(index)).as_map();
    }

    TempHome home_;
    TempRepo repo_;
};

TEST_F(SessionListCommand, EveryChangeInFlightIsOneRowWithItsLastRecordAndItsChainCheck) {
    fs::create_directories(paths::changes_dir(repo_.path()) / "alpha");       // no ledger yet
    fs::create_directories(paths::changes_dir(repo_.path()) / ".hidden");     // not a change
    fs::create_directories(paths::changes_dir(repo_.path()) / "Not_A_Slug");  // not a change
    // The two records of beta come from different sessions and agents, so its row shows which one
    // is used: codex-cli, from the last.
    mark("spec-approved", "beta", "s-1", "claude-code");
    mark("review-round", "beta", "s-2", "codex-cli");
    mark("spec-approved", "gamma", "s-3", "devin");
    mark("sealed", "gamma", "s-3", "devin");  // sealed: no longer in flight
    mark("spec-approved", "delta", "s-4", "opencode");
    mark("review-round", "delta", "s-4", "opencode");
    mark("spec-approved", "epsilon", "s-5", "cursor");
    mark("review-round", "epsilon", "s-5", "cursor");
    mark("spec-approved", "zeta", "s-6", "aider");
    mark("review-round", "zeta", "s-6", "aider");

    // delta edited by hand; epsilon cut in the middle of a line being written; zeta reordered.
    std::vector<std::string> delta = ledger_lines("delta");
    // Changes the kind in the first record and leaves its stored hash, so the chain check fails.
    // The last record is untouched and still supplies the agent and the time.
    text::replace_all(delta[0], "spec-approved", "tests-run");
    rewrite("delta", delta);
    // The fragment has no closing brace and no newline. It is ignored, not held against the chain:
    // epsilon stays verified and its row comes from the second, whole record.
    write_file(ledger("epsilon"), read_file(ledger("epsilon")) + R"({"seq":3,"ts":"2025-)");
    const std::vector<std::string> zeta = ledger_lines("zeta");
    // Both records are intact, just in the wrong order, so what fails is the link between them.
    rewrite("zeta", {zeta[1], zeta[0]});
    // A ledger that cannot be read is left out; it never hides the other rows.
    fs::create_directories(ledger("broken"));

    const CliResult text = run({"session", "list"});
    ASSERT_EQ(text.exit_code, 0) << text.err;
    // Timestamps are made while the test runs, so the expected ones are read from the ledgers.
    // Index 1 is the last whole record in each: for epsilon the fragment would be index 2, and for
    // zeta index 1 now holds the record that was written first.
    const auto stamp = [&](const std::string& slug, std::size_t index) {
        return record(slug, index)["ts"].as_string();
    };
    // Rows are sorted by slug. alpha has no ledger and so no agent and no time, which leaves "?"
    // and two trailing spaces. gamma is missing because it is sealed, and the two folders whose
    // names are not slugs are missing too.
    EXPECT_EQ(lines_of(text.out), (std::vector<std::string>{
                                      "  \u2713 alpha  ?  ",
                                      "  \u2713 beta  codex-cli  " + stamp("beta", 1),
                                      "  \u2717 delta  opencode  " + stamp("delta", 1),
                                      "  \u2713 epsilon  cursor  " + stamp("epsilon", 1),
                                      "  \u2717 zeta  aider  " + stamp("zeta", 1),
                                  }));

    const CliResult json_form = run({"session", "list", "--json"});
    ASSERT_EQ(json_form.exit_code, 0) << json_form.err;
    // Builds the expected row from the last record. head is that record's stored hash even when
    // the chain is not verified.
    const auto row = [&](const std::string& slug, std::size_t index, bool verified) {
        const Map last = record(slug, index);
        return Map{{"slug", slug},
                   {"agent", last["agent"]},
                   {"session_id", last["session_id"]},
                   {"head", last["hash"]},
                   {"chain_verified", verified},
                   {"updated_at", last["ts"]}};
    };
    // Without a ledger there is nothing to contradict, so chain_verified is true while the other
    // values are null.
    const Map alpha{{"slug", "alpha"}, {"agent", nullptr},       {"session_id", nullptr},
                    {"head", nullptr}, {"chain_verified", true}, {"updated_at", nullptr}};
    const Map expected{
        {"v", 1},
        {"data", Map{{"sessions", List{alpha, row("beta", 1, true), row("delta", 1, false),
                                       row("epsilon", 1, true), row("zeta", 1, false)}}}}};
    // Compares the text and not the parsed values, so the order of the keys and the single closing
    // newline are checked as well.
    EXPECT_EQ(json_form.out, json::dump(expected, {.layout = json::Layout::compact}) + "\n");
}

// A last record with values of the wrong type shows its row with what can be read, says which
// change it is, and never hides the other changes.
TEST_F(SessionListCommand, ARecordWithValuesOfTheWrongTypeHidesNoOtherRow) {
    mark("spec-approved", "beta", "s-1", "claude-code");
    mark("spec-approved", "gamma", "s-2", "devin");
    std::vector<std::string> beta = ledger_lines("beta");
    // Both edits keep the line valid JSON, so the record still parses and just its values have the
    // wrong type. They also change what the stored hash covers, which is why beta is marked as
    // failed below.
    text::replace_all(beta[0], R"("agent":"claude-code")", R"("agent":7)");
    text::replace_all(beta[0], R"("session_id":"s-1")", R"("session_id":["s-1"])");
    rewrite("beta", beta);

    const CliResult text = run({"session", "list"});
    ASSERT_EQ(text.exit_code, 0) << text.err;
    EXPECT_EQ(lines_of(text.out),
              (std::vector<std::string>{
                  "  \u2717 beta  ?  " + record("beta", 0)["ts"].as_string(),
                  "  \u2713 gamma  devin  " + record("gamma", 0)["ts"].as_string()}));
    // One line for the whole change, although two of its values are wrong.
    EXPECT_EQ(lines_of(text.err).size(), 1U) << text.err;
    EXPECT_TRUE(text::contains(text.err, "beta")) << text.err;

    const CliResult json_form = run({"session", "list", "--json"});
    ASSERT_EQ(json_form.exit_code, 0) << json_form.err;
    // Takes a copy, because the parsed document is a temporary that is gone at the end of this
    // statement. A reference into it would dangle.
    const List rows = json::parse(json_form.out)["data"]["sessions"].as_list();
    ASSERT_EQ(rows.size(), 2U) << json_form.out;
    EXPECT_TRUE(rows[0]["agent"].is_null());
    EXPECT_TRUE(rows[0]["session_id"].is_null());
    // The values of the wrong type became null, but the hash is still text and is reported as
    // usual.
    EXPECT_EQ(rows[0]["head"], record("beta", 0)["hash"]);
    EXPECT_EQ(rows[1]["agent"].as_string(), "devin");
    EXPECT_TRUE(text::contains(json_form.err, "beta")) << json_form.err;
}

TEST_F(SessionListCommand, NothingInFlightInBothForms) {
    // The terminal gets a sentence, the JSON form an empty list and no message.
    EXPECT_EQ(run({"session", "list"}).out, "No in-flight sessions.\n");
    EXPECT_EQ(run({"session", "list", "--json"}).out, R"({"v":1,"data":{"sessions":[]}})"
                                                      "\n");
}

// A folder of changes kept as a link (here to itself) is never listed through: it is named as
// left alone, and the ledgers still list their changes.
TEST_F(SessionListCommand, AFolderOfChangesKeptAsALinkIsLeftAloneAndTheLedgersStillList) {
    // Has to run before the link is made, while the paths in the repository are still ordinary
    // folders.
    mark("spec-approved", "beta", "s-1", "claude-code");
    const fs::path changes = paths::changes_dir(repo_.path());
    // Creates the parent alone. The link takes the name of the changes folder, and creating it
    // fails when something already has that name.
    fs::create_directories(changes.parent_path());
    // A link to itself can never be resolved, so any attempt to list through it ends in an error
    // and not in an empty folder.
    fs::create_directory_symlink(changes, changes);
    for (const auto& args : {std::vector<std::string>{"session", "list"},
                             std::vector<std::string>{"session", "list", "--json"}}) {
        const CliResult result = run(args);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_TRUE(text::contains(result.out, "beta")) << result.out;
        EXPECT_TRUE(text::contains(result.err, changes.string() + " is left alone: "))
            << result.err;
    }
}

// Uses no fixture, since that would bring a repository along. Standard output stays empty even
// with --json, so a caller has to look at the exit status before it parses.
TEST(SessionListOutsideARepository, IsTheCommandErrorWithoutAContractLine) {
    TempHome home;
    TempDir folder;
    const CliResult result =
        run_tavrin_in_process({"session", "list", "--json"}, {.cwd = folder.path()});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(text::contains(result.err, "Not in a git repository")) << result.err;
}

// ---- session context and session ids ---------------------------------------------------------

// The envelope `session context` printed, after checking that it is the only line and the exit
// status is 0.
Map context_envelope(const std::vector<std::string>& options, const fs::path& cwd) {
    // The checks here are EXPECT and not ASSERT, because ASSERT cannot be used in a function that
    // returns a value. The function therefore runs on after a failure, and the empty map at the
    // end avoids calling front() on an empty list.
    std::vector<std::string> args{"session", "context"};
    args.insert(args.end(), options.begin(), options.end());
    const CliResult result = run_tavrin_in_process(args, {.cwd = cwd});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const std::vector<std::string> lines = lines_of(result.out);
    EXPECT_EQ(lines.size(), 1u) << result.out;
    return lines.empty() ? Map{} : json::parse(lines.front()).as_map();
}

// Folds an envelope into one comparable text of status, reason and whether facts are there, such
// as "ready/null/facts" or "unavailable/store-missing/no facts". The content of the facts is not
// looked at.
std::string outcome(const Map& envelope) {
    return envelope["status"].as_string() + "/" +
           (envelope["reason"].is_null() ? "null" : envelope["reason"].as_string()) + "/" +
           (envelope["facts"].is_null() ? "no facts" : "facts");
}

TEST(SessionContextCommand, EachAgentsStoreGivesItsOutcome) {
    TempRepo repo;
    const std::string workspace = repo.path().string();
    // Runs in "/" on purpose: the workspace can then come from --cwd alone, not from the working
    // folder.
    const auto context_of = [&](const std::string& agent, const std::string& session) {
        return outcome(
            context_envelope({"--agent", agent, "--session", session, "--cwd", workspace}, "/"));
    };
    {
        // Each agent gets a block with a home of its own, so its store is gone before the next
        // agent is asked.
        TempHome home;
        const std::string id = claude::session_uuid(1);
        claude::Transcript(id, workspace)
            .user("fix the build")
            .response({claude::text_block("done")}, {.input = 10, .output = 5})
            .write_to(claude::projects_dir(home.path()) / claude::project_folder_name(repo.path()));
        EXPECT_EQ(context_of("claude-code", id), "ready/null/facts");
        EXPECT_EQ(context_of("Claude Code", id), "ready/null/facts");  // normalised
        // The store is there but holds no such session. The codex-cli call below finds no store at
        // all in this home, and the two cases have different reasons.
        EXPECT_EQ(context_of("claude-code", claude::session_uuid(2)),
                  "unavailable/session-missing/no facts");
        EXPECT_EQ(context_of("codex-cli", id), "unavailable/store-missing/no facts");
    }
    {
        TempHome home;
        const std::string id = codex::session_uuid(1);
        codex::RolloutWriter(id, workspace)
            .user_message("hi")
            .write_to(home.path() / ".codex" / "sessions");
        // The short name codex is accepted for codex-cli.
        EXPECT_EQ(context_of("codex", id), "partial/null/facts");
    }
    {
        devin::Store store;
        store.session("devin-1", repo.path(), 100);
        store.message("devin-1", devin::assistant("m1", "r1", devin::metrics(10, 0, 0, 5)));
        EXPECT_EQ(context_of("devin", "devin-1"), "partial/null/facts");
    }
    {
        opencode::OpenCodeHome home;
        // The session is stored under the resolved path, while --cwd passes the path as the
        // repository gives it. The two can differ when the temporary folder lies behind a link.
        home.create_global_store(
            opencode::session_insert({"ses_1", fs::canonical(repo.path()).string(), 5}));
        EXPECT_EQ(context_of("opencode", "ses_1"), "partial/null/facts");
        EXPECT_EQ(context_of("opencode", "ses_404"), "unavailable/session-missing/no facts");
    }
    {
        cursor::CursorHome home;
        home.add_chat_in(cursor::SESSION_A, repo.path(), 5);
        home.add_store(cursor::SESSION_A,
                       cursor::store_sql({cursor::tool_calls_message({"Read"})}));
        EXPECT_EQ(context_of("cursor", cursor::SESSION_A), "partial/null/facts");
    }
    {
        TempHome home;
        const fs::path project = home.path() / ".gemini" / "tmp" / "p";
        // The folder is simply called p. The workspace path is written in this file, with a
        // newline at its end that is not part of the path.
        write_file(project / ".project_root", workspace + "\n");
        write_file(project / "chats" / "session-1.json",
                   R"({"sessionId": "g-1", "projectHash": "7735e97d", "messages": []})");
        EXPECT_EQ(context_of("gemini", "g-1"), "partial/null/facts");
    }
    TempHome empty_home;
    // Even an unknown agent is an answer and not a failure: context_envelope still requires exit 0
    // and exactly one line.
    EXPECT_EQ(context_of("no-such-agent", "x"), "unavailable/unsupported/no facts");
}

TEST(SessionContextCommand, TheWorkspaceDefaultsToTheWorkingFolderAndJsonChangesNothing) {
    TempHome home;
    TempRepo repo;
    const std::string id = claude::session_uuid(1);
    claude::Transcript(id, repo.path().string())
        .user("hi")
        .write_to(claude::projects_dir(home.path()) / claude::project_folder_name(repo.path()));
    const CliResult plain = run_tavrin_in_process(
        {"session", "context", "--agent", "claude-code", "--session", id}, {.cwd = repo.path()});
    // An empty --cwd counts as none given, so this run must fall back to the working folder just
    // like the one above.
    const CliResult with_json = run_tavrin_in_process(
        {"session", "context", "--agent", "claude-code", "--session", id, "--cwd", "", "--json"},
        {.cwd = repo.path()});
    EXPECT_EQ(outcome(json::parse(plain.out).as_map()), "ready/null/facts");
    EXPECT_EQ(plain.out, with_json.out);
    // Checks the raw beginning of the line, which fixes the order of the first keys as well as
    // their values.
    EXPECT_TRUE(plain.out.starts_with(R"({"version":2,"status":"ready","capabilities":{)"));
}

TEST(SessionContextCommand, EnvelopesAreWhatPythonsCompactDumpWrites) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    TempHome home;
    TempRepo repo;
    opencode::OpenCodeHome store;
    // The title has a character outside ASCII. Python's dump writes it as an escape, so an
    // envelope that carries the title has to do the same.
    store.create_global_store(
        opencode::session_insert({"ses_1", fs::canonical(repo.path()).string(), 5, "caf\u00e9"}));
    // Covers an envelope with facts, one without, and the list of ids.
    const std::vector<std::vector<std::string>> commands{
        {"session", "context", "--agent", "opencode", "--session", "ses_1", "--cwd",
         repo.path().string()},
        {"session", "context", "--agent", "nobody", "--session", "ses_1"},
        {"session", "ids", "--agent", "opencode", "--cwd", repo.path().string()},
    };
    for (const auto& args : commands) {
        const CliResult result = run_tavrin_in_process(args, {.cwd = repo.path()});
        ASSERT_EQ(result.exit_code, 0) << result.err;
        // Python parses the line and writes it again, keeping the order of the keys. The two texts
        // are equal only when separators, escapes and number forms are already what Python would
        // write.
        EXPECT_EQ(result.out, run_python("import json, sys\n"
                                         "print(json.dumps(json.loads(sys.stdin.read()), "
                                         "separators=(',', ':')))\n",
                                         result.out))
            << args[1];
    }
}

TEST(SessionIdsCommand, ListsAWorkspacesOpenCodeSessionsNewestFirst) {
    opencode::OpenCodeHome home;
    TempRepo repo;
    TempRepo other;
    const std::string here = fs::canonical(repo.path()).string();
    // The times are out of order on purpose: 10, 30 and 20 must come back as 30, 20, 10. ses_x has
    // the newest time of all, 40, but belongs to another repository and must not appear.
    home.create_global_store(opencode::session_insert({"ses_a", here, 10, "first"}) +
                             opencode::session_insert({"ses_b", here, 30, ""}) +
                             opencode::session_insert({"ses_c", here, 20, "third"}) +
                             opencode::session_insert({"ses_x", other.path().string(), 40}));
    // A relative --cwd is resolved by the adapter against the working folder.
    const CliResult result = run_tavrin_in_process(
        {"session", "ids", "--agent", "opencode", "--cwd", "."}, {.cwd = repo.path()});
    EXPECT_EQ(result.exit_code, 0);
    // session_ids repeats the order of sessions, and an empty title stays an empty text and does
    // not become null.
    EXPECT_EQ(result.out, R"({"version":1,"session_ids":["ses_b","ses_c","ses_a"],"sessions":[)"
                          R"({"id":"ses_b","title":"","updated_at":30},)"
                          R"({"id":"ses_c","title":"third","updated_at":20},)"
                          R"({"id":"ses_a","title":"first","updated_at":10}]})"
                          "\n");
    const CliResult unknown = run_tavrin_in_process(
        {"session", "ids", "--agent", "nobody", "--cwd", "."}, {.cwd = repo.path()});
    // An unknown agent gives the same envelope with empty lists, not an error.
    EXPECT_EQ(unknown.out, R"({"version":1,"session_ids":[],"sessions":[]})"
                           "\n");
}

TEST(SessionEnvelopeCommands, UsageErrorsPrintNoEnvelope) {
    TempHome home;
    TempDir folder;
    // The first three each lack one required option: --session, --agent and --cwd. The fourth has
    // all that ids needs and is refused for --json, which session context accepts.
    for (const auto& args : {std::vector<std::string>{"session", "context", "--agent", "x"},
                             std::vector<std::string>{"session", "context", "--session", "x"},
                             std::vector<std::string>{"session", "ids", "--agent", "opencode"},
                             std::vector<std::string>{"session", "ids", "--cwd", ".", "--agent",
                                                      "opencode", "--json"}}) {
        const CliResult result = run_tavrin_in_process(args, {.cwd = folder.path()});
        // Exit 2 sets wrong usage apart from a command that ran and failed, which ends with 1.
        EXPECT_EQ(result.exit_code, 2) << args.back();
        EXPECT_EQ(result.out, "") << args.back();
    }
}

// ---- session status --------------------------------------------------------------------------

class SessionStatusCommand : public ::testing::Test {
  protected:
    // Runs in a plain temporary folder unless told otherwise, so recording a status needs no
    // repository.
    CliResult status(const std::vector<std::string>& options, Env env = {},
                     const fs::path& cwd = {}) const {
        std::vector<std::string> args{"session", "status"};
        args.insert(args.end(), options.begin(), options.end());
        return run_tavrin_in_process(
            args, {.cwd = cwd.empty() ? work_.path() : cwd, .env = std::move(env)});
    }
    fs::path folder() const { return home_.path() / ".tavrin" / "user" / "session-status"; }
    // A missing folder gives an empty list; without the check the iterator would throw. The order
    // of the entries is unspecified, so the result is compared with at most one expected file.
    std::vector<fs::path> files() const {
        std::vector<fs::path> found;
        if (fs::is_directory(folder()))
            for (const auto& entry : fs::directory_iterator(folder()))
                found.push_back(entry.path());
        return found;
    }

    TempHome home_;
    TempDir work_;
};

TEST_F(SessionStatusCommand, ABoundSessionAppendsOwnerOnlyLinesToItsOwnFile) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    // The agent is given as claude, but the file name below starts with claude-code: the name is
    // normalised before it is used.
    const Env bound{{"TAVRIN_SESSION_ID", "sess-42"}, {"TAVRIN_AGENT", "claude"}};
    // The note holds a tab and an accented letter. The tab is dropped, which joins "green" to the
    // next word, and the letter is written as an escape.
    const CliResult first = status({"done", "--note", "all green\tcaf\u00e9"}, bound);
    EXPECT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(first.out, "\u2713 status recorded: done\n");
    // Nothing is left of this note once the newline is removed, so the record has no note key at
    // all, as the second line below shows.
    const CliResult second = status({"needs-human", "--note", "\n"}, bound);
    EXPECT_EQ(second.exit_code, 0) << second.err;

    const fs::path file = folder() / "claude-code-sess-42.jsonl";
    // Both calls went to the same file. This is an assertion because the file is read next.
    ASSERT_EQ(files(), std::vector<fs::path>{file});
    const std::vector<std::string> lines = lines_of(read_file(file));
    ASSERT_EQ(lines.size(), 2u);
    // Each line is put through Python on its own, since the file as a whole is not one JSON
    // document.
    const std::string python = run_python(
        "import json, sys\n"
        "for line in sys.stdin.read().splitlines():\n"
        "    print(json.dumps(json.loads(line), separators=(',', ':')))\n",
        read_file(file));
    EXPECT_EQ(read_file(file), python);
    // In a raw string the backslash stays a backslash, so this expects the six characters of the
    // escape. The note passed above, in an ordinary literal, held the letter itself.
    EXPECT_TRUE(lines[0].ends_with(R"(,"status":"done","note":"all greencaf\u00e9"})")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(R"(,"status":"needs-human"})")) << lines[1];
    // The mask keeps the nine read, write and execute bits and leaves out special ones such as
    // set-group-id. The file must come to 0600 and its folder to 0700.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(folder()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(SessionStatusCommand, WithoutABoundSessionTheFolderNamesTheFileThroughAnyLink) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    const fs::path link = home_.path() / "link-to-work";
    fs::create_directory_symlink(work_.path(), link);
    // Works out the expected name independently: the first 12 hex digits of the SHA-256 of the
    // resolved path. print adds a newline, which is why the hash is stripped before use.
    const std::string hash = run_python(
        "import hashlib, os, sys\n"
        "print(hashlib.sha256(os.path.realpath(sys.stdin.read()).encode()).hexdigest()[:12])\n",
        link.string());
    ASSERT_EQ(status({"done"}, {}, link).exit_code, 0);
    // A session id without an agent does not bind: this run from the real folder adds to the same
    // file as the run through the link before it. The file therefore has two lines and its name
    // starts with "unknown".
    ASSERT_EQ(status({"done"}, {{"TAVRIN_SESSION_ID", "sess-1"}}, work_.path()).exit_code, 0);
    const fs::path unbound =
        folder() / ("unknown-unbound-" + std::string(text::strip(hash)) + ".jsonl");
    ASSERT_EQ(files(), std::vector<fs::path>{unbound});
    EXPECT_EQ(lines_of(read_file(unbound)).size(), 2u);

    // The reverse case, an agent without a session id, is unbound too, but the agent's normalised
    // name goes into the file name.
    ASSERT_EQ(status({"done"}, {{"TAVRIN_AGENT", "codex"}}, link).exit_code, 0);
    EXPECT_TRUE(
        fs::exists(folder() / ("codex-cli-unbound-" + std::string(text::strip(hash)) + ".jsonl")));
}

TEST_F(SessionStatusCommand, AnInvalidStatusIsRefusedWithExitOneAndWritesNothing) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    // The status must match exactly, without a change of case or trimming. The third value has
    // both kinds of quotes and a newline, to test how the message quotes it.
    for (const std::string& value :
         {std::string("Done"), std::string(" done"), std::string("it's \"x\"\n")}) {
        const CliResult result = status({value});
        EXPECT_EQ(result.exit_code, 1);
        // The value is shown as Python's repr writes it: the third one in single quotes, with its
        // apostrophe escaped and its newline as \n. rstrip therefore takes off just the newline
        // that print added, never one from the value.
        EXPECT_EQ(result.out, "\u2718 invalid status " +
                                  std::string(text::rstrip(run_python(
                                      "import sys\nprint(repr(sys.stdin.read()))\n", value))) +
                                  " \u2014 must be one of: done, needs-human, "
                                  "needs-another-agent\n");
    }
    EXPECT_TRUE(files().empty());
}

TEST_F(SessionStatusCommand, ALineThatCannotBeWrittenIsReportedAndTheExitStaysZero) {
    // Creates the parent alone, because the status folder itself is to be a link.
    fs::create_directories(folder().parent_path());
    fs::create_directory_symlink(work_.path(), folder());  // never written through
    const CliResult result = status({"done"});
    // A status that cannot be stored does not fail the caller, unlike an invalid one: the exit
    // stays 0, the confirmation is missing and the reason goes to standard error.
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(text::contains(result.err, folder().string())) << result.err;
    // work_ is the target of the link, so a line written through it would show up here.
    EXPECT_TRUE(fs::is_empty(work_.path()));
}

// ---- session show ----------------------------------------------------------------------------

TEST(SessionShowCommand, ListsTheCommitsTheSessionShippedWithTheChangeItBound) {
    HookRepo repo;
    repo.install_capture();
    repo.use_real_tool();
    TempHome home;
    const std::string session = claude::session_uuid(3);
    claude::Transcript(session, repo.repo().path().string())
        .user("ship it")
        .response({claude::bash("b1", "git commit -m change")}, {.input = 10, .output = 5})
        .write_to(claude::projects_dir(home.path()) /
                  claude::project_folder_name(repo.repo().path()));
    // The same environment goes to the commands and to the commits, so both see one session, one
    // agent and the HOME that holds the transcript.
    const Env in_session{{"HOME", home.path().string()},
                         {"CLAUDECODE", "1"},
                         {"TAVRIN_SESSION_ID", session},
                         {"TAVRIN_AGENT", "claude-code"}};
    const CliOptions options{.cwd = repo.repo().path(), .env = in_session};

    // The session binds a change by marking it, then ships an unattested and an attested commit.
    ASSERT_EQ(run_tavrin_in_process({"ledger", "mark", "spec-approved"}, options).exit_code, 0);
    ASSERT_EQ(repo.commit(in_session).exit_code, 0);
    // Has to be read before the next commit moves the head.
    const std::string first = repo.head();
    repo.stage("attested work\n");
    // The attestation carries the hash of the staged diff, so it is written after staging, and
    // nothing more may be staged before the commit.
    repo.attest("staged_diff_hash: " + repo.staged_hash() + "\nsummary: attested work\n" +
                "agent_session_id: " + session + "\ntimestamp: '2999-01-01T00:00:00Z'\n");
    ASSERT_EQ(repo.commit(in_session).exit_code, 0);
    const std::string second = repo.head();
    // Staged now, in a repository with a cached map.
    write_file(repo / ".tavrin/.platform/tavrinmap.yaml",
               "architecture.work: [work.txt, notes/]\narchitecture.other: [elsewhere.txt]\n");
    // b is written before a, yet the expected lists have a first, so the order in the output does
    // not come from the order of writing.
    repo.repo().write("notes/b.txt", "b\n");
    repo.repo().write("notes/a.txt", "a\n");
    repo.repo().git({"add", "notes"});
    // Stays uncommitted, so it belongs to the impact part of the result and not to the shipped
    // commits.
    repo.stage("staged, not committed\n");

    for (const auto& args : {std::vector<std::string>{"session", "show", "--json"},
                             std::vector<std::string>{"session"}}) {
        const CliResult result = run_tavrin_in_process(args, options);
        EXPECT_EQ(result.exit_code, 0) << result.err;
        // A bare session gives the terminal view. Its layout is not pinned, just that the latest
        // commit appears by the first 7 digits of its hash.
        if (args.size() == 1) {  // the terminal view, piped
            EXPECT_TRUE(text::contains(result.out, second.substr(0, 7))) << result.out;
            continue;
        }
        const Map data = json::parse(result.out)["data"].as_map();
        EXPECT_TRUE(data["available"].as_bool()) << result.out;
        EXPECT_EQ(data["agent"].as_string(), "claude-code");
        EXPECT_EQ(data["session_id"].as_string(), session);
        EXPECT_EQ(data["session_source"].as_string(), "bound");
        std::vector<std::string> shipped;
        for (const Value& row : data["shipped"].as_list())
            shipped.push_back(row["sha"].as_string());
        // Newest first, and the commit without an attestation is listed too.
        EXPECT_EQ(shipped, (std::vector<std::string>{second, first}));
        // The summary is the one given in the attestation.
        EXPECT_EQ(data["shipped"].as_list()[0]["summary"].as_string(), "attested work");
        // A reference is fine here because data is a named copy that lives to the end of the
        // round.
        const List& milestones = data["process"]["milestones"].as_list();
        ASSERT_EQ(milestones.size(), 1u) << result.out;
        EXPECT_EQ(milestones[0]["kind"].as_string(), "spec-approved");
        EXPECT_EQ(compact_list(data["impact"]["staged_files"]),
                  R"(["notes/a.txt","notes/b.txt","work.txt"])");
        EXPECT_EQ(compact_list(data["impact"]["affected_elements"]),
                  R"({"architecture.work":["notes/a.txt","notes/b.txt","work.txt"]})");
        EXPECT_TRUE(data["impact"]["has_map"].as_bool());
    }
}

// No agent variables are passed here, so no session can be resolved. That is a normal answer with
// exit 0, unlike session list outside a repository, which fails.
TEST(SessionShowCommand, OutsideAnyAgentSaysNoAgentAndExitsZero) {
    TempHome home;
    TempDir folder;
    const CliResult result =
        run_tavrin_in_process({"session", "show", "--json"}, {.cwd = folder.path()});
    EXPECT_EQ(result.exit_code, 0);
    // The keys are all there even when nothing is known, with null or an empty list as value, so a
    // reader can rely on the shape and look at available and reason.
    EXPECT_EQ(result.out,
              R"({"v":1,"data":{"available":false,"agent":null,"session_id":null,)"
              R"("session_source":"unresolved","facts":null,"process":null,"shipped":[],)"
              R"("impact":null,"reason":"no-agent"}})"
              "\n");
    const CliResult bare = run_tavrin_in_process({"session"}, {.cwd = folder.path()});
    EXPECT_EQ(bare.exit_code, 0);
    // The terminal view must say something as well, though its wording is left open.
    EXPECT_FALSE(bare.out.empty());
}

}  // namespace
}  // namespace tavrin::test
