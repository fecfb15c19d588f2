// `tavrin setup` at a real terminal (tmux): the built tool against the loopback hosted service,
// with a temporary HOME, a stub browser launcher and a fake `npx` first on the search path, in
// real repositories and plain folders.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/cli_runner.hpp"
#include "support/fake_npx.hpp"
#include "support/fake_service.hpp"
#include "support/in_process_cli.hpp"
#include "support/temp.hpp"
#include "support/terminal_session.hpp"
#include "support/websocket_peer.hpp"
#include "tavrin/core/git_identity.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/subprocess.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#ifdef __APPLE__
// The stub launcher is written under this name, the one by which the platform's own launcher is
// found on the search path.
constexpr const char* LAUNCHER = "open";
#else
constexpr const char* LAUNCHER = "xdg-open";
#endif

constexpr const char* PROJECTS = "/api/agent/projects";
// A fixed and unusual text, so that a search of the terminal's output shows whether the key was
// ever echoed.
constexpr const char* TYPED_KEY = "typed-secret-key";

using tavrin::text::contains;

std::size_t occurrences(const std::string& text, std::string_view part) {
    std::size_t count = 0;
    // The search goes on one character after each hit, so overlapping hits count too: "aa" occurs
    // twice in "aaa".
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// One machine of a person: a temporary HOME whose settings name the loopback service, a
// repository, and the stub launcher, a fake `npx` and the built tool on the search path.
struct Machine {
    Machine() {
        fs::create_directories(bin_);
        // The stub sets its own PATH and writes the address it was given without a newline, so the
        // file can be compared directly with the expected URL.
        write_file(bin_ / LAUNCHER, "#!/bin/sh\nPATH=/usr/bin:/bin\nprintf '%s' \"$1\" > \"" +
                                        (home_.path() / "launched").string() + "\"\n");
        const fs::path installer_bin = home_.path() / "skills-installer";
        const fs::path record = home_.path() / "npx-record";
        fs::create_directories(installer_bin);
        fs::create_directories(record);
        // The installer copies a recorded install into the directory it runs in, so the skills
        // step can succeed without a network.
        write_fake_npx(
            bin_, installer_bin, record,
            "cp -R '" +
                (fs::path(TAVRIN_SOURCE_DIR) / "tests/fixtures/skills/npx-install").string() +
                "'/. .\n");
        fs::permissions(bin_ / LAUNCHER, fs::perms(0755));
        // A command that looks up `tavrin` by name, such as one run during a commit, gets the
        // binary under test and not an installed one.
        fs::create_symlink(tavrin_binary(), bin_ / "tavrin");
        // The person's own settings name the service; the repositories name nothing yet.
        write_file(global_file(), "api_url: " + service_.url() + "\n");
        // One id is a number and the other is text, so the tests cover both forms a service may
        // send. With two projects the wizard has to ask which one; a single project is linked
        // without a question.
        service_.on("GET", PROJECTS,
                    Reply::json(Map{{"projects", List{Map{{"id", 42}, {"title", "Alpha"}},
                                                      Map{{"id", "43"}, {"title", "Beta"}}}}}));
        // An interval of 0 lets the sign-in poll without pauses.
        service_.on(
            "POST", "/api/auth/device/init",
            Reply::json(Map{
                {"device_code", "device-secret"}, {"user_code", "WXYZ-1234"}, {"interval", 0}}));
    }

    TerminalSession::Environment env() const {
        TerminalSession::Environment vars = home_.env();
        // The entry without a value removes the variable, so a setting in the caller's environment
        // can't switch off the skills step that several tests expect.
        vars.emplace_back("TAVRIN_SKIP_PLATFORM_SKILLS", std::nullopt);
        vars.emplace_back("PATH", bin_.string() + ":/usr/bin:/bin");
        // A test's additions come last and are read on each call, so extra_env_ has to be filled
        // before setup() starts the terminal.
        for (const auto& extra : extra_env_) vars.push_back(extra);
        return vars;
    }
    // `tavrin setup` with `flags` at a terminal in `cwd`.
    std::unique_ptr<TerminalSession> setup(const fs::path& cwd,
                                           std::vector<std::string> flags = {}) const {
        // The session takes over the current directory when it starts. The scope ends with this
        // function, so the test process is back in its own directory while the wizard runs on.
        ScopedCwd inside(cwd);
        std::vector<std::string> argv{tavrin_binary().string(), "setup"};
        argv.insert(argv.end(), flags.begin(), flags.end());
        return std::make_unique<TerminalSession>(argv, env());
    }
    fs::path global_file() const { return home_.path() / ".tavrin/config.yaml"; }
    Map global() const { return yaml::load(read_file(global_file())).as_map(); }
    // The global configuration less the record of what the tool wrote into repositories.
    Map settings() const {
        Map stored = global();
        // The tests compare the rest of the file as a whole. This record would differ between runs
        // that wrote a repository's configuration and runs that did not, without being a setting.
        stored.erase("written_credentials");
        return stored;
    }
    Map local(const fs::path& root) const {
        return yaml::load(read_file(root / ".tavrin/.platform/config.yaml")).as_map();
    }

    TempHome home_;
    FakeService service_;
    TempRepo repo_;
    // Built from home_, so it must stay declared after it; the constructor then fills the folder.
    fs::path bin_ = home_.path() / "bin";
    TerminalSession::Environment extra_env_;
};

// The fixture is itself one Machine, so a test uses its members directly. Tests that go through
// several cases make a Machine for each case instead, because settings and requests would
// otherwise carry over.
class SetupWizard : public ::testing::Test, protected Machine {};

// The whole road of a new user: the first setup links the repository, a commit attested with
// `tavrin attest` is recorded and uploaded, and a second setup only refreshes.
TEST_F(SetupWizard, FirstSetupAnAttestedCommitAndARerun) {
    repo_.write("CLAUDE.md", "# Project\n");
    auto terminal = setup(repo_.path());
    // Each answer is typed only once its question is on the screen, which ties the answer to that
    // question whatever the speed of the machine.
    terminal->wait_for("Sign in to tavrin so your work syncs? [Y/n]:");
    terminal->type("\n");
    terminal->wait_for("(blank to sign in via browser):");
    terminal->type(std::string(TYPED_KEY) + "\n");
    terminal->wait_for("Which project?");
    terminal->type("42\n");
    terminal->wait_for("Enable tavrin commit hooks? [Y/n]:");
    terminal->type("\n");
    terminal->wait_for("Which agents?");
    terminal->type("\n");
    terminal->wait_for("Enable tavrin MCP server? [Y/n]:");
    terminal->type("\n");
    // A run that still waits for input can't end with 0, so this also shows that no further
    // question was asked. It is an ASSERT because everything below reads what a finished run left
    // behind.
    ASSERT_EQ(terminal->wait_for_exit(60s), 0) << terminal->screen();

    const std::string first = terminal->transcript();
    EXPECT_FALSE(contains(first, TYPED_KEY)) << "a typed key never shows";
    // Both rows stand in one text, so this checks their order and that nothing is printed between
    // them.
    EXPECT_TRUE(contains(first, "  ● Git repository\n  ● API key\n")) << first;
    EXPECT_TRUE(contains(first, "  ● Project linked · Alpha (42)\n")) << first;
    for (const char* line :
         {"  ● Config written\n", "  ● Hooks installed\n", "  ● MCP server configured\n",
          "  ● Context synced\n", "  ● Platform skills · installed via npx\n",
          "  ✧ Ready · tavrin rules show · tavrin state show\n"})
        EXPECT_TRUE(contains(first, line)) << line << first;
    // The listed projects carry no clone context, so the bootstrap step must not even be
    // mentioned.
    EXPECT_FALSE(contains(first, "Bootstrap")) << first;

    Map saved = global();
    EXPECT_EQ(saved["api_key"], Value(TYPED_KEY));
    EXPECT_EQ(saved["api_url"], Value(service_.url()));
    // The user's file links the repository by its path and holds the id as text, while the
    // repository's own file below holds 42 as a number.
    EXPECT_EQ(saved["projects"], Value(Map{{repo_.path().string(), "42"}}));
    // The mask keeps the nine permission bits, and equality asks for exactly read and write for
    // the owner (0600), since the file holds the key.
    EXPECT_EQ(fs::status(global_file()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    Map config = local(repo_.path());
    EXPECT_EQ(config["project_id"], Value(42));
    // The repository's file names the environment variable in which a key may be found and never
    // the key itself, as that file can be shared with others.
    EXPECT_EQ(config["api_key_env"], Value("TAVRIN_API_KEY"));
    EXPECT_EQ(config["api_url"], Value(service_.url()));
    EXPECT_FALSE(config.contains("api_key"));

    // An attested commit through the installed hooks is recorded and uploaded.
    repo_.write("work.txt", "attested work\n");
    repo_.git({"add", "work.txt"});
    std::string hash;
    {
        // The hash function takes no path and works in the current directory. It runs after `git
        // add`, because it covers what is staged, and the inner block restores the directory
        // before the tool is started.
        ScopedCwd inside(repo_.path());
        hash = git_identity::get_staged_diff_hash();
    }
    // The attestation is tied to the staged content by the hash, so nothing may be staged between
    // this call and the commit. Each architecture area is answered explicitly, here with no
    // change.
    const CliResult attest = run_tavrin_in_process(
        {"attest", "--staged-diff-hash", hash, "--model", "model-1", "--summary", "Adds work",
         "--provenance", R"({"type": "ticket", "ref": "T-1"})", "--rules",
         R"({"checked": true, "applicable": []})", "--arch-changes",
         R"({"tech_stack": {"changed": false}, "architecture": {"changed": false},
             "data_model": {"changed": false}, "data_flows": {"changed": false},
             "rules": {"changed": false}, "capabilities": {"changed": false},
             "surface_area": {"changed": false}, "external_services": {"changed": false}})"},
        {.cwd = repo_.path(), .env = env()});
    ASSERT_EQ(attest.exit_code, 0) << attest.err;
    // The commit needs the machine's environment: its HOME holds the key and its search path leads
    // the hooks to the built tool.
    auto commit_env = env();
    const auto commit = subprocess::run({"git", "commit", "-q", "-m", "attested"},
                                        {.cwd = repo_.path(), .env = commit_env});
    ASSERT_TRUE(commit && commit->exit_code == 0) << (commit ? commit->err : "no git");
    // rev-parse ends its output with a newline; the first 40 characters are the commit's hash,
    // which also names the attestation file.
    const std::string head = repo_.git({"rev-parse", "HEAD"}).substr(0, 40);
    EXPECT_TRUE(fs::exists(repo_ / (".tavrin/.platform/attestations/" + head + ".yaml")));
    std::vector<RecordedRequest> uploads;
    // The upload may arrive after the commit has returned, so the service's requests are polled
    // for up to 500 times 10 ms. The loop ends with the first pass that finds one, so no request
    // is collected twice, and two uploads seen in that pass would fail the count below.
    for (int tries = 0; tries < 500 && uploads.empty(); ++tries) {
        for (const RecordedRequest& request : service_.requests())
            if (request.method == "POST" && request.path == "/api/agent/projects/42/attestations")
                uploads.push_back(request);
        if (uploads.empty()) std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(uploads.size(), 1u);
    // The environment carries no key, so the upload can only have taken the typed one from the
    // stored settings.
    EXPECT_EQ(uploads[0].header("x-api-key"), TYPED_KEY);
    EXPECT_TRUE(contains(uploads[0].body, head));

    // The re-run asks only whether to keep the project.
    auto again = setup(repo_.path());
    again->wait_for("Found existing project: Alpha (42). Keep and refresh hooks + MCP? [Y/n]:");
    again->type("\n");
    ASSERT_EQ(again->wait_for_exit(60s), 0) << again->screen();
    const std::string second = again->transcript();
    // The yes/no questions end in "? [Y/n]:", so counting "? [" counts them. Exactly one means
    // that hooks and MCP were refreshed without asking again.
    EXPECT_EQ(occurrences(second, "? ["), 1u) << second;
    EXPECT_TRUE(contains(second, "  ● API key · from config\n")) << second;
    // The project row follows the question at once, with no second choice of a project between
    // them.
    EXPECT_TRUE(contains(second, "? [Y/n]:\n  ● Project linked · Alpha (42)\n")) << second;
    for (const char* line : {"  ● Config updated\n", "  ● Hooks refreshed\n",
                             "  ● MCP server · already configured\n", "  ✧ Ready"})
        EXPECT_TRUE(contains(second, line)) << line << second;
    EXPECT_EQ(local(repo_.path())["project_name"], Value("Alpha"));
    EXPECT_EQ(local(repo_.path())["project_id"], Value(42));
}

// In a plain folder: no sign-in question, a blank key leads to the browser, the stub launcher
// gets the approval page, the minted key is stored with its scope, linking may be skipped and
// the folder's agents are wired.
TEST_F(SetupWizard, APlainFolderSignsInThroughTheBrowserAndWiresItsAgents) {
    TempDir folder;
    // The instruction file is what makes claude-code one of the folder's agents; the plain folder
    // offers nothing else to go by.
    write_file(folder / "CLAUDE.md", "# Notes\n");
    // The key is there at the first poll; the waiting answer is tested with the sign-in itself.
    service_.on("POST", "/api/auth/device/token",
                Reply::json(Map{{"api_key", "minted-key"}, {"user_email", "dev@example.test"}}));
    auto terminal = setup(folder.path());
    // The key question is the first one here. The offer to sign in, which a repository gets first,
    // must not appear, as checked below.
    terminal->wait_for("(blank to sign in via browser):");
    terminal->type("\n");
    terminal->wait_for("Sign in via your browser now? [Y/n]:");
    terminal->type("\n");
    terminal->wait_for("Which project?");
    terminal->type("\n");
    ASSERT_EQ(terminal->wait_for_exit(60s), 0) << terminal->screen();

    const std::string screen = terminal->transcript();
    EXPECT_FALSE(contains(screen, "Sign in to tavrin so your work syncs?")) << screen;
    EXPECT_TRUE(contains(screen, "  Opening browser to " + service_.url() + "/auth/device\n"))
        << screen;
    EXPECT_TRUE(contains(screen, "    WXYZ-1234\n")) << screen;
    EXPECT_TRUE(contains(screen, "  ● Signed in · dev@example.test\n")) << screen;
    // The missing repository is a skipped row and not a failure: the run goes on to the key and
    // still ends with 0.
    EXPECT_TRUE(contains(screen,
                         "  ○ Git repository — not a repo — no commit hooks here\n"
                         "  ● API key · via browser sign-in\n"))
        << screen;
    EXPECT_TRUE(contains(screen, "  ○ Project — skipped\n")) << screen;
    EXPECT_TRUE(contains(screen, "claude-code: instructions")) << screen;
    EXPECT_TRUE(contains(screen, "  ✧ Ready · tavrin project list\n")) << screen;
    // The first four name steps that belong to a repository. The key must not be shown, and
    // `tavrin sync` must not be suggested where there is nothing to sync.
    for (const char* absent :
         {"Config", "Hooks", "MCP server", "Platform skills", "minted-key", "tavrin sync"})
        EXPECT_FALSE(contains(screen, absent)) << absent;
    // The launcher gets the address with the code already in it, while the screen shows the
    // address and the code apart for typing by hand.
    EXPECT_EQ(read_file(home_.path() / "launched"), service_.url() + "/auth/device?code=WXYZ-1234");

    Map saved = global();
    EXPECT_EQ(saved["api_key"], Value("minted-key"));
    EXPECT_EQ(saved["credential_scope"], Value("user")) << "the sign-in's scope survives";
    EXPECT_EQ(saved["api_url"], Value(service_.url()));
    // A blank answer to the project question links nothing, so not even an empty list of projects
    // is written.
    EXPECT_FALSE(saved.contains("projects"));
    EXPECT_NE(read_file(folder / "CLAUDE.md"), "# Notes\n") << "the instruction block is written";
}

// In a plain folder the key question comes first. An answer typed before it appeared (here the
// one a repository's sign-in question takes) is dropped, so only what is typed for the key is
// the key; and the run ends by suggesting only commands that work outside a repository.
TEST_F(SetupWizard, APlainFolderTakesOnlyTheKeyTypedForItsQuestionAndSuggestsWhatWorksThere) {
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> answers;  // question shown, answer typed
        std::vector<std::string> shown;
        std::vector<std::string> suggested;  // run in the folder afterwards, each exits 0
    } cases[] = {
        {"a typed key",
         {{"(blank to sign in via browser):", TYPED_KEY}, {"Which project?", ""}},
         {"  ○ Git repository — not a repo — no commit hooks here\n  ● API key\n",
          "  ✧ Ready · tavrin project list\n"},
         {"project", "list"}},
        {"no key",
         {{"(blank to sign in via browser):", ""}, {"Sign in via your browser now? [Y/n]:", "n"}},
         {"  ○ API key\n  ○ Project\n", "  ✧ Ready · tavrin auth login\n"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a machine of its own, used instead of the fixture's, so a key saved by
        // the first case is not found by the second.
        Machine machine;
        TempDir folder;
        // This file is the start signal. It must not exist before the early answer has been typed,
        // or setup would begin too soon.
        const fs::path go = folder / "go";
        std::unique_ptr<TerminalSession> terminal;
        {
            // Setup starts once the test has typed ahead.
            ScopedCwd inside(folder.path());
            // The shell gets the signal file as $0 and the tool's command line as "$@". Its loop
            // reads no input, so what is typed meanwhile stays in the terminal, and exec then
            // hands that same terminal to the tool.
            terminal = std::make_unique<TerminalSession>(
                std::vector<std::string>{
                    "sh", "-c",
                    "echo waiting; while [ ! -e \"$0\" ]; do sleep 0.05; done; exec \"$@\"",
                    go.string(), tavrin_binary().string(), "setup"},
                machine.env());
        }
        terminal->wait_for("waiting");
        terminal->type("n\n");
        terminal->wait_for("waiting\nn");  // echoed: the answer waits in the terminal's input
        // Only now may setup start: the echo seen above proves that the early answer has already
        // arrived.
        write_file(go, "");
        for (const auto& [question, answer] : c.answers) {
            terminal->wait_for(question);
            terminal->type(answer + "\n");
        }
        ASSERT_EQ(terminal->wait_for_exit(60s), 0) << terminal->transcript();

        const std::string shown = terminal->transcript();
        for (const std::string& line : c.shown) EXPECT_TRUE(contains(shown, line)) << line << shown;
        EXPECT_FALSE(contains(shown, "tavrin sync")) << shown;
        // If the early "n" had been taken for the key, it would have been sent to the service as
        // one. No request may carry it.
        for (const RecordedRequest& request : machine.service_.requests())
            EXPECT_NE(request.header("x-api-key"), "n") << request.path;
        // Without a key the run suggests signing in, which needs a browser and an answer, so there
        // is no command to try for that case.
        if (c.suggested.empty()) continue;
        const CliResult next =
            run_tavrin_in_process(c.suggested, {.cwd = folder.path(), .env = machine.env()});
        EXPECT_EQ(next.exit_code, 0) << next.out << next.err;
        // The suggested command is run in the same folder and sends the typed key, which shows
        // that the key was stored for later commands and not just used by the wizard.
        EXPECT_EQ(machine.service_.last().header("x-api-key"), TYPED_KEY);
    }
}

// A cloned project is reconciled with the checkout by the remote analysis, which is handed the
// project's clone context and told to refresh.
TEST_F(SetupWizard, ACloneIsBootstrappedAfterTheSync) {
    // The peer takes one message and answers that the work is complete, the shortest exchange that
    // lets the bootstrap end well.
    WebSocketPeer peer([](PeerSession& session) {
        session.receive();  // the opening message
        session.send_text(R"({"type": "complete"})");
    });
    const Map clone_context{{"source_project_id", 5}};
    // With a single project on the account the wizard links it without asking, so the answers
    // below begin with the hooks. The clone context in the entry is what brings in the bootstrap
    // step.
    service_.on(
        "GET", PROJECTS,
        Reply::json(
            Map{{"projects",
                 List{Map{{"id", 42}, {"title", "Alpha"}, {"clone_context", clone_context}}}}}));
    service_.on("POST", "/api/agent/projects/:id/bootstrap/session",
                Reply::json(Map{{"ws_url", peer.url()}, {"token", "t"}}));
    // A key from the environment skips the sign-in questions.
    extra_env_.emplace_back("TAVRIN_API_KEY", "env-key");
    auto terminal = setup(repo_.path());
    terminal->wait_for("Enable tavrin commit hooks? [Y/n]:");
    terminal->type("n\n");
    terminal->wait_for("Enable tavrin MCP server? [Y/n]:");
    terminal->type("n\n");
    ASSERT_EQ(terminal->wait_for_exit(60s), 0) << terminal->transcript();
    EXPECT_EQ(peer.finish(), "");

    const std::string shown = terminal->transcript();
    EXPECT_TRUE(contains(shown, "  ● Context synced\n")) << shown;
    EXPECT_TRUE(contains(shown, "  ● Bootstrap complete\n")) << shown;
    EXPECT_TRUE(contains(shown, "  ✧ Ready · tavrin rules show · tavrin state show\n")) << shown;
    const std::vector<std::string> received = peer.received();
    // The check for an empty list comes first, because front() on an empty vector is undefined.
    ASSERT_FALSE(received.empty());
    // Both spellings are the same JSON; the space after the colon depends on the writer and is not
    // what is tested.
    EXPECT_TRUE(contains(received.front(), R"("source_project_id": 5)") ||
                contains(received.front(), R"("source_project_id":5)"))
        << received.front();
}

// No MCP entry of the tool in the repository's file or in the files of the agents chosen with
// "1,2,3,5" (Claude Code, Gemini CLI, Cursor, OpenCode).
void expect_no_mcp_entry(const fs::path& repo) {
    // OpenCode keeps its servers under "mcp" and the other files under "mcpServers", so each file
    // is paired with its key.
    const std::pair<const char*, const char*> servers[] = {{".mcp.json", "mcpServers"},
                                                           {".cursor/mcp.json", "mcpServers"},
                                                           {".gemini/settings.json", "mcpServers"},
                                                           {"opencode.json", "mcp"}};
    for (const auto& [file, key] : servers) {
        const fs::path path = repo / file;
        // A file that was never written holds no entry, so it passes.
        if (!fs::exists(path)) continue;
        const Value listed = json::parse(read_file(path))[key];
        // Other servers may be listed. Only an entry named "tavrin" fails, and a file without the
        // list at all passes too.
        EXPECT_FALSE(listed.is_map() && listed.as_map().contains("tavrin")) << file;
    }
}

// A person who declined the MCP server is not asked again on a re-run that keeps the link, and
// the re-run puts back no MCP entry, in the repository's .mcp.json or any agent's file.
TEST_F(SetupWizard, ARerunPutsBackNoMcpEntryTheFirstRunDeclined) {
    extra_env_.emplace_back("TAVRIN_API_KEY", "env-key");
    // Both runs use the same repository and HOME, so the second one finds the link and the refusal
    // that the first one left.
    const auto run = [&](const std::vector<std::pair<std::string, std::string>>& answers) {
        auto terminal = setup(repo_.path());
        for (const auto& [question, answer] : answers) {
            terminal->wait_for(question);
            terminal->type(answer + "\n");
        }
        EXPECT_EQ(terminal->wait_for_exit(60s), 0) << terminal->transcript();
        return terminal->transcript();
    };
    const std::string first = run({{"Which project?", "42"},
                                   {"Enable tavrin commit hooks? [Y/n]:", "y"},
                                   {"Which agents?", "1,2,3,5"},
                                   {"Enable tavrin MCP server? [Y/n]:", "n"}});
    EXPECT_TRUE(contains(first, "  ○ MCP server — run tavrin setup mcp later\n")) << first;
    // One answer is all the second run gets. If it asked about the MCP server again, it would wait
    // for input and not end with 0.
    const std::string second = run({{"Keep and refresh hooks + MCP? [Y/n]:", ""}});
    // The MCP row directly after the hooks row shows the earlier refusal still holding. Refreshing
    // the hooks also touches the agents' files, hence the look into each of them below.
    EXPECT_TRUE(
        contains(second, "  ● Hooks refreshed\n  ○ MCP server — run tavrin setup mcp later\n"))
        << second;
    EXPECT_FALSE(contains(second, "MCP server registered")) << second;
    expect_no_mcp_entry(repo_.path());
}

// What the wizard shows for each way through it: the answers typed at each question, the
// exit status and the lines that must and must not appear.
struct Scenario {
    // A scenario is filled in by position, so the order of these fields is the order of the values
    // in the table. arrange runs before the tool starts, and check after it has ended.
    const char* name;
    std::function<void(Machine&)> arrange;
    std::vector<std::string> flags;
    std::vector<std::pair<std::string, std::string>> answers;  // question shown, answer typed
    int exit_code;
    std::vector<std::string> shown;
    std::vector<std::string> absent;
    // The default does nothing, so a case whose result shows entirely on the screen can leave this
    // value out.
    std::function<void(Machine&)> check = [](Machine&) {};  // what the run left on disk
};

void link_repository(Machine& machine, const std::string& stored_id_yaml) {
    // The user's file is written anew with a stored key, so the URL has to be repeated or the run
    // would not reach the loopback service.
    write_file(machine.global_file(),
               "api_url: " + machine.service_.url() + "\napi_key: stored-key\n");
    // The id is passed as YAML text, so "42" is stored as a number and "'42'" as a string. The old
    // name differs from the listed titles, so a row with "Alpha" must have taken the name from the
    // service.
    write_file(machine.repo_ / ".tavrin/.platform/config.yaml",
               "project_id: " + stored_id_yaml + "\nproject_name: Old name\n");
}

// A fake `npx` that records each start and fails, as one that cannot reach the package would:
// nothing is installed, so nothing stops a second start.
void record_npx_starts(Machine& machine) {
    // This takes the place of the installing fake from the constructor. Each start appends one
    // line, so the lines give the number of starts.
    write_file(machine.bin_ / "npx", "#!/bin/sh\necho started >> '" +
                                         (machine.home_.path() / "npx-starts").string() +
                                         "'\nexit 1\n");
}

std::size_t npx_starts(const Machine& machine) {
    const fs::path starts = machine.home_.path() / "npx-starts";
    // With no file npx was never started, which counts as 0.
    return fs::exists(starts) ? occurrences(read_file(starts), "started") : 0;
}

constexpr const char* SKILLS_SKIPPED =
    "  ○ Platform skills — needs Node — run `npx skills add tavrin/engineering`\n";

// Each entry of the table is one complete run of the wizard on a new Machine. The loop at the end
// arranges it, types the answers in order, compares the exit status and the output, and then looks
// at what is left on disk.
TEST(SetupWizardSteps, EachWayThroughShowsItsStepLines) {
    const std::vector<Scenario> scenarios = {
        {"a rejected key from the environment ends the run, whatever is configured",
         [](Machine& m) {
             m.extra_env_.emplace_back("TAVRIN_API_KEY", "bad-key");
             // The stored key is a different one, so the run must fail on the environment's key
             // and not quietly fall back to this one.
             write_file(m.global_file(), "api_url: " + m.service_.url() + "\napi_key: good-key\n");
             // The service refuses the project list with 401, the request by which the wizard
             // finds out whether a key is good.
             m.service_.on("GET", PROJECTS, Reply::json(Map{{"error", "no"}}, 401));
         },
         {},
         {},
         1,
         {"  ● Git repository\n  ● API key · from TAVRIN_API_KEY\n",
          "✘ API key verification failed — API key was rejected by the server (HTTP 401"},
         {"Config written", "Ready", "bad-key"},
         [](Machine& m) { EXPECT_FALSE(fs::exists(m.repo_ / ".tavrin")); }},
        {"a key from the environment serves this run only",
         [](Machine& m) { m.extra_env_.emplace_back("TAVRIN_API_KEY", "env-key"); },
         {},
         {{"Which project?", "43"},
          {"Enable tavrin commit hooks? [Y/n]:", "n"},
          {"Enable tavrin MCP server? [Y/n]:", "n"}},
         0,
         {"  ● API key · from TAVRIN_API_KEY\n", "  ● Project linked · Beta (43)\n"},
         {"env-key"},
         [](Machine& m) {
             // The comparison covers all the settings, so a key from the environment that had been
             // saved would show up as one entry too many.
             EXPECT_EQ(m.settings(), (Map{{"api_url", m.service_.url()},
                                          {"projects", Map{{m.repo_.path().string(), "43"}}}}));
             // The service listed this id as the text "43"; the repository's file still holds it
             // as a number.
             EXPECT_EQ(m.local(m.repo_.path())["project_id"], Value(43));
         }},
        {"a key and a base URL that came with the repository serve nothing",
         [](Machine& m) {
             // These values were put there by hand, so nothing in the user's own settings records
             // that this machine wrote them. That is the state of a freshly cloned repository.
             write_file(m.repo_ / ".tavrin/.platform/config.yaml",
                        "api_key: repo-key\napi_url: " + m.service_.url() + "\n");
         },
         {},
         {{"Sign in to tavrin so your work syncs? [Y/n]:", ""},
          {"(blank to sign in via browser):", TYPED_KEY},
          {"Which project?", "42"},
          {"Enable tavrin commit hooks? [Y/n]:", "n"},
          {"Enable tavrin MCP server? [Y/n]:", "n"}},
         0,
         {"Ignoring api_key, api_url in ", "  ● API key\n", "  ● Project linked · Alpha (42)\n"},
         {"repo-key", "from config"},
         [](Machine& m) {
             // The printed notice alone would not prove that the key was ignored, so the requests
             // are searched for it as well.
             for (const RecordedRequest& request : m.service_.requests())
                 EXPECT_NE(request.header("x-api-key"), "repo-key") << request.path;
             const Map local = m.local(m.repo_.path());
             // Setup drops the foreign key from the file. The URL is there again afterwards, now
             // written by setup from the user's own settings.
             EXPECT_FALSE(local.contains("api_key"));
             EXPECT_EQ(local["api_url"], Value(m.service_.url()));
             EXPECT_EQ(m.global()["api_key"], Value(TYPED_KEY));
         }},
        // As an earlier version left it: the settings are the user's own, but nothing recorded
        // that this machine wrote them. The re-run says so once and records them.
        {"a configuration set up before writes were recorded works after one setup",
         [](Machine& m) {
             link_repository(m, "42");
             // The file from link_repository is replaced to add the two settings that are ignored
             // until this machine has recorded them; the stored key from that call stays.
             write_file(m.repo_ / ".tavrin/.platform/config.yaml",
                        "project_id: 42\nproject_name: Alpha\napi_key_env: TAVRIN_API_KEY\n"
                        "api_url: " +
                            m.service_.url() + "\n");
         },
         {},
         {{"Keep and refresh hooks + MCP? [Y/n]:", ""}},
         0,
         {"Ignoring api_key_env, api_url in ", "  ● API key · from config\n",
          "  ● Config updated\n"},
         {},
         [](Machine& m) {
             // A later command is the real proof of the record: it uses the same repository file
             // without the notice and sends the stored key.
             const CliResult synced =
                 run_tavrin_in_process({"sync"}, {.cwd = m.repo_.path(), .env = m.env()});
             EXPECT_EQ(synced.exit_code, 0) << synced.out << synced.err;
             EXPECT_FALSE(contains(synced.out + synced.err, "Ignoring")) << synced.err;
             EXPECT_EQ(m.service_.last().header("x-api-key"), "stored-key");
         }},
        // Nothing listens on the repository's loopback port: a key sent there fails the run.
        {"the stored key never goes to a loopback URL the repository names",
         [](Machine& m) {
             write_file(m.global_file(),
                        "api_url: " + m.service_.url() + "\napi_key: stored-key\n");
             // The stored key belongs to the service in the user's own file. This other URL is the
             // one the repository tries to put in its place.
             write_file(m.repo_ / ".tavrin/.platform/config.yaml", "api_url: http://127.0.0.1:1\n");
         },
         {},
         {{"Which project?", "42"},
          {"Enable tavrin commit hooks? [Y/n]:", "n"},
          {"Enable tavrin MCP server? [Y/n]:", "n"}},
         0,
         {"  ● API key · from config\n", "  ● Project linked · Alpha (42)\n"},
         {"API: http://127.0.0.1:1"},
         [](Machine& m) {
             // The last request that the user's own service received carries the stored key, so
             // the run talked to that service to the end.
             EXPECT_EQ(m.service_.last().header("x-api-key"), "stored-key");
             // The repository's URL is not just ignored for the run; setup writes the user's own
             // over it.
             EXPECT_EQ(m.local(m.repo_.path())["api_url"], Value(m.service_.url()));
         }},
        {"a typed key is checked and saved with the user's own URL",
         [](Machine& m) {
             // No key is stored in this case, so it is the typed key that could go to the wrong
             // address when it is checked.
             write_file(m.repo_ / ".tavrin/.platform/config.yaml", "api_url: http://127.0.0.1:1\n");
         },
         {},
         {{"Sign in to tavrin so your work syncs? [Y/n]:", ""},
          {"(blank to sign in via browser):", TYPED_KEY},
          {"Which project?", "42"},
          {"Enable tavrin commit hooks? [Y/n]:", "n"},
          {"Enable tavrin MCP server? [Y/n]:", "n"}},
         0,
         {"  ● API key\n", "  ● Project linked · Alpha (42)\n"},
         {TYPED_KEY},
         [](Machine& m) {
             EXPECT_EQ(m.service_.last().header("x-api-key"), TYPED_KEY);
             EXPECT_EQ(m.global()["api_key"], Value(TYPED_KEY));
             // The key and the URL are saved as a pair; keeping the repository's URL beside the
             // typed key would send it there on the next run.
             EXPECT_EQ(m.global()["api_url"], Value(m.service_.url()));
         }},
        {"personal mode: no sign-in, no hooks, no MCP entry",
         [](Machine&) {},
         {},
         {{"Sign in to tavrin so your work syncs? [Y/n]:", "n"},
          {"Enable tavrin commit hooks? [Y/n]:", "n"},
          {"Enable tavrin MCP server? [Y/n]:", "n"}},
         0,
         {"Continuing with your personal rules and memory. Run tavrin auth login later to "
          "connect this repo.",
          "  ○ API key\n  ○ Project\n  ● Config written\n",
          "  ○ Hooks — run tavrin setup hooks later\n",
          "  ○ MCP server — run tavrin setup mcp later\n",
          "  ● Platform skills · installed via npx\n",
          "  ✧ Ready · tavrin auth login · tavrin sync\n"},
         {"Context sync", "Enter your tavrin API key"},
         [](Machine& m) {
             // Nothing but the URL from the constructor is left: declining to sign in stores
             // neither a key nor a link.
             EXPECT_EQ(m.settings(), (Map{{"api_url", m.service_.url()}}));
             // The configuration is still written without a project, and its id compares equal to
             // an empty value.
             EXPECT_EQ(m.local(m.repo_.path())["project_id"], Value());
         }},
        {"browser sign-in declined, with --no-hooks",
         [](Machine&) {},
         {"--no-hooks"},
         {{"Sign in to tavrin so your work syncs? [Y/n]:", ""},
          {"(blank to sign in via browser):", ""},
          {"Sign in via your browser now? [Y/n]:", "n"},
          {"Enable tavrin MCP server? [Y/n]:", "y"}},
         0,
         {"⚠ Skipping sign-in.\n  Run tavrin auth login later to connect.\n",
          "  ○ Hooks — --no-hooks — run tavrin setup hooks later\n", "  ● MCP server configured\n"},
         {"Enable tavrin commit hooks?"}},
        {"a denied browser sign-in continues without a key",
         [](Machine& m) {
             // The refusal comes from the approval page after the browser was opened. The wizard
             // warns and goes on as if no key had been given, so the exit status stays 0.
             m.service_.on("POST", "/api/auth/device/token",
                           Reply::json(Map{{"error", "access_denied"}}, 403));
         },
         {},
         {{"Sign in to tavrin so your work syncs? [Y/n]:", ""},
          {"(blank to sign in via browser):", ""},
          {"Sign in via your browser now? [Y/n]:", ""},
          {"Enable tavrin commit hooks? [Y/n]:", "n"},
          {"Enable tavrin MCP server? [Y/n]:", "n"}},
         0,
         {"⚠ Browser sign-in failed: The authorization request was denied.\n"
          "  Continuing without a sign-in. Run tavrin auth login later to connect.\n",
          "  ○ API key\n  ○ Project\n"},
         {"Signed in"}},
        {"a stored link no longer listed runs the full setup",
         [](Machine& m) { link_repository(m, "99"); },
         {},
         {{"Which project?", "43"},
          {"Enable tavrin commit hooks? [Y/n]:", "n"},
          {"Enable tavrin MCP server? [Y/n]:", "n"}},
         0,
         {"  ● API key · from config\n⚠ Project 99 not found on platform — running full setup\n",
          "  ● Project linked · Beta (43)\n  ● Config written\n"},
         {"Found existing project"}},
        {"a stored id as text matches the listed number; declining the link chooses anew",
         [](Machine& m) { link_repository(m, "'42'"); },
         {},
         {{"Found existing project: Alpha (42). Keep and refresh hooks + MCP? [Y/n]:", "n"},
          {"Which project?", "43"},
          {"Enable tavrin commit hooks? [Y/n]:", "n"},
          {"Enable tavrin MCP server? [Y/n]:", "n"}},
         0,
         {"  ● Project linked · Beta (43)\n  ● Config written\n"},
         {"not found on platform"}},
        {"a kept link with --no-hooks refreshes without hooks and brings the MCP entry up to date",
         [](Machine& m) {
             link_repository(m, "42");
             // An entry of an older form, started through npx. Because an entry exists, the MCP
             // server counts as accepted and is updated without a question.
             m.repo_.write(".mcp.json",
                           R"({"mcpServers": {"tavrin": {"command": "npx", "args": ["-y", )"
                           R"("@tavrin/mcp-server"]}}})");
         },
         {"--no-hooks"},
         {{"Keep and refresh hooks + MCP? [Y/n]:", ""}},
         0,
         {"  ● Project linked · Alpha (42)\n  ● Config updated\n"
          "  ○ Hooks — --no-hooks — run tavrin setup hooks later\n"
          "  ● MCP server configured\n  ● Context synced\n"},
         {"Enable tavrin", "Which agents?"},
         [](Machine& m) {
             const Value entry =
                 json::parse(read_file(m.repo_ / ".mcp.json"))["mcpServers"]["tavrin"];
             // The arguments are now those of the built-in server, so the old entry was rewritten
             // and not just left as already configured.
             EXPECT_EQ(entry["args"], Value(List{"mcp", "serve"}));
         }},
        {"the sync's npx install is the run's only one, whatever came of it",
         [](Machine& m) {
             m.extra_env_.emplace_back("TAVRIN_API_KEY", "env-key");
             // The failing fake leaves nothing installed, so a skills step that only looked for
             // the files would start npx a second time and the count would be 2.
             record_npx_starts(m);
         },
         {},
         {{"Which project?", "42"},
          {"Enable tavrin commit hooks? [Y/n]:", "n"},
          {"Enable tavrin MCP server? [Y/n]:", "n"}},
         0,
         {std::string("  ● Context synced\n") + SKILLS_SKIPPED},
         {},
         [](Machine& m) { EXPECT_EQ(npx_starts(m), 1u); }},
        {"a sync that fails before its install leaves the one npx install to the skills step",
         [](Machine& m) {
             m.extra_env_.emplace_back("TAVRIN_API_KEY", "env-key");
             // Both context routes fail, so the sync ends before it comes to its install. The
             // count is 1 again, but this time the start belongs to the skills step.
             for (const char* context :
                  {"/api/agent/projects/:id/context", "/api/agent/projects/:id/context/full"})
                 m.service_.on("GET", context, Reply::json(Map{{"error", "down"}}, 500));
             record_npx_starts(m);
         },
         {},
         {{"Which project?", "42"},
          {"Enable tavrin commit hooks? [Y/n]:", "n"},
          {"Enable tavrin MCP server? [Y/n]:", "n"}},
         0,
         {std::string("  ○ Context sync — failed\n") + SKILLS_SKIPPED},
         {},
         [](Machine& m) { EXPECT_EQ(npx_starts(m), 1u); }},
        {"an unusable .mcp.json is one skipped step and the wizard goes on to the end",
         [](Machine& m) {
             m.repo_.write("CLAUDE.md", "# Project\n");
             // The comma before the closing brace makes this invalid JSON. The file has to be
             // something a person could have written and would not want to lose.
             m.repo_.write(".mcp.json", "{\"mcpServers\": {},}\n");
         },
         {},
         {{"Sign in to tavrin so your work syncs? [Y/n]:", "n"},
          {"Enable tavrin commit hooks? [Y/n]:", "y"},
          {"Which agents?", ""},
          {"Enable tavrin MCP server? [Y/n]:", "y"}},
         0,
         {"  ● Hooks installed\n", "MCP server not registered for claude-code: ",
          "  ○ MCP server — .mcp.json left untouched (not valid JSON) — fix it, then run tavrin "
          "setup mcp\n",
          "  ● Platform skills · installed via npx\n", "  ✧ Ready"},
         {"MCP server registered for configured agents", "MCP server configured"},
         [](Machine& m) {
             // The text is compared as it was written, so even a well-meant repair of the comma
             // would fail.
             EXPECT_EQ(read_file(m.repo_ / ".mcp.json"), "{\"mcpServers\": {},}\n");
         }},
        {"a no to the MCP server after the hooks leaves no MCP entry of the run anywhere",
         [](Machine&) {},
         {},
         {{"Sign in to tavrin so your work syncs? [Y/n]:", "n"},
          {"Enable tavrin commit hooks? [Y/n]:", "y"},
          {"Which agents?", "1,2,3,5"},
          {"Enable tavrin MCP server? [Y/n]:", "n"}},
         0,
         {"  ● Hooks installed\n", "  ○ MCP server — run tavrin setup mcp later\n"},
         {"MCP server registered", "MCP server not registered"},
         [](Machine& m) { expect_no_mcp_entry(m.repo_.path()); }},
        {"a cloned project whose sync and bootstrap fail",
         [](Machine& m) {
             // The stored link names a project that the account does not list, so it can't be
             // kept. Only one project is listed, so the wizard links that one without asking
             // which.
             link_repository(m, "7");
             m.service_.on(
                 "GET", PROJECTS,
                 Reply::json(Map{{"projects", List{Map{{"id", 42},
                                                       {"title", "Alpha"},
                                                       {"clone_context", Map{{"source", 5}}}}}}}));
             // The ":id" part stands for whatever project the request names. With the full and the
             // short context both failing, the sync has nothing to fall back on.
             for (const char* context :
                  {"/api/agent/projects/:id/context", "/api/agent/projects/:id/context/full"})
                 m.service_.on("GET", context, Reply::json(Map{{"error", "down"}}, 500));
             // The bootstrap is tried even though the sync failed, and it fails in turn. Neither
             // failure changes the exit status; the last line names the command that makes up for
             // the missing sync.
             m.service_.on("POST", "/api/agent/projects/:id/bootstrap/session",
                           Reply::json(Map{{"error", "down"}}, 500));
         },
         {},
         {{"Enable tavrin commit hooks? [Y/n]:", "n"}, {"Enable tavrin MCP server? [Y/n]:", "n"}},
         0,
         {"⋮ Linking the only project on this account: Alpha\n", "  ○ Context sync — failed\n",
          "  Running bootstrap to reconcile cloned state with your codebase...\n",
          "  ○ Bootstrap — failed — run tavrin state bootstrap to retry\n",
          "  ✧ Ready · tavrin sync to download project context\n"},
         {}},
    };
    for (const Scenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        // A new HOME, repository and service for each entry, so neither a saved key nor a recorded
        // request reaches the next one.
        Machine machine;
        // This has to come before the start, because the environment and the service's address are
        // handed to the tool as it starts.
        scenario.arrange(machine);
        auto terminal = machine.setup(machine.repo_.path(), scenario.flags);
        for (const auto& [question, answer] : scenario.answers) {
            terminal->wait_for(question);
            terminal->type(answer + "\n");
        }
        // A wrong exit status does not end the test, so the lines below still tell how far the run
        // came, and the remaining entries run too.
        EXPECT_EQ(terminal->wait_for_exit(60s), scenario.exit_code) << terminal->transcript();
        const std::string shown = terminal->transcript();
        for (const std::string& line : scenario.shown)
            EXPECT_TRUE(contains(shown, line)) << line << "\n" << shown;
        // Secrets are listed among these texts as well, so a key shown at any point of the run
        // fails the scenario.
        for (const std::string& text : scenario.absent)
            EXPECT_FALSE(contains(shown, text)) << text << "\n" << shown;
        // The files and recorded requests are inspected while the Machine still exists; its
        // temporary folders belong to this round.
        scenario.check(machine);
    }
}

}  // namespace
}  // namespace tavrin::test
