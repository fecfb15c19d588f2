/*
 * Installs and removes hook rows in agents' configuration files, then reads those files back and
 * compares what is left. The tests run against temporary repository and home directories. One
 * helper flattens a file into a list of hooks, and the phase and command lists built on it are
 * what most tests assert on. Where a test needs an agent that fails, is interrupted or declares
 * chosen rows, it fills a stub adapter first and then moves it into a scoped registry, which has
 * to be in place before the install call.
 */
#include "tavrin/hooks/installer_agents.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp.hpp"
#include "tavrin/agents/adapter_registry.hpp"
#include "tavrin/agents/claude_code.hpp"
#include "tavrin/hooks/installer_io.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/log.hpp"

namespace tavrin::installer {
namespace {

using test::read_file;
using test::TempDir;
using test::TempHome;
using test::write_file;

// Adds the user's own SessionStart row ("mine") to a claude-shaped settings document.
void add_users_own_session_start_row(Value& settings) {
    // The row carries no tavrinPhase key, so commands_in reports it as "mine" while phases_in
    // passes over it.
    settings.as_map()
        .member("hooks")
        .as_map()
        .member("SessionStart")
        .as_list()
        .push_back(
            Map{{"matcher", ""}, {"hooks", List{Map{{"type", "command"}, {"command", "mine"}}}}});
}

// The hooks (claude shape) or rows (cursor shape) of a configuration file, event by event.
std::vector<Value> hooks_in(const fs::path& file) {
    std::vector<Value> hooks;
    // The document is a named variable because the loop walks a map inside it; a temporary in the
    // loop header could be gone before the first iteration.
    const Value document = json::parse(read_file(file));
    for (const auto& [event, items] : document["hooks"].as_map()) {
        for (const Value& item : items.as_list()) {
            // A claude-shaped item wraps its hooks in an inner "hooks" list, while a cursor-shaped
            // item is itself the hook, so it is wrapped in a list of one to share the loop.
            const Value* inner = item.get("hooks");
            for (const Value& hook : inner != nullptr ? inner->as_list() : List{item})
                hooks.push_back(hook);
        }
    }
    return hooks;
}

// The phases of the tool's rows in a file, in order.
std::vector<std::string> phases_in(const fs::path& file) {
    std::vector<std::string> phases;
    // The tavrinPhase key is what marks a row as the tool's; a hook without it is skipped, so this
    // list can be shorter than the one from commands_in.
    for (const Value& hook : hooks_in(file))
        if (const Value* phase = hook.get("tavrinPhase")) phases.push_back(phase->as_string());
    return phases;
}

// Takes the user's hooks along with the tool's, which lets the removal tests show exactly which
// hooks are left.
std::vector<std::string> commands_in(const fs::path& file) {
    std::vector<std::string> commands;
    for (const Value& hook : hooks_in(file)) commands.push_back(hook["command"].as_string());
    return commands;
}

// Tells whether a file was replaced: an equal number before and after an install shows that no new
// file was moved into its place.
ino_t inode_of(const fs::path& path) {
    // Zeroed up front so that st_ino is not read uninitialised when stat fails, for instance on a
    // missing file.
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_ino;
}

// Seven names, of which five have a repository file checked below; aider and opencode have none,
// and the user-level test expects nothing to be written for them.
const std::vector<std::string> ALL_AGENTS = {"devin", "cursor",   "gemini-cli", "codex-cli",
                                             "aider", "opencode", "claude-code"};

// An adapter whose rows and failures a test sets.
class RowsAdapter : public adapter::AgentAdapter {
  public:
    // The name decides which agent the stub stands in for, so "codex-cli" makes its rows land in
    // .codex/hooks.json.
    explicit RowsAdapter(std::string name) : AgentAdapter({.name = std::move(name)}) {}
    std::vector<HookRow> rows;
    // rows_fail and interrupted act in get_hook_configs, detect_fails in detect. With everything
    // at its default the stub is not detected and declares no rows.
    bool rows_fail = false;
    bool interrupted = false;
    bool detect_fails = false;
    bool detects = false;

    bool detect() const override {
        if (detect_fails) throw std::runtime_error("probe failed");
        return detects;
    }
    std::vector<HookRow> get_hook_configs() const override {
        // An ordinary exception stands for a broken adapter, which the installer must contain;
        // Interrupted must reach the caller instead. If both flags are set, the ordinary failure
        // wins.
        if (rows_fail) throw std::runtime_error("declarations failed");
        if (interrupted) throw errors::Interrupted();
        return rows;
    }
};

// Builds a valid repository row; tests that need a bad one copy it and change a single field, such
// as type or user_level.
HookRow codex_row(std::string phase, std::string command) {
    return {.type = "codex-hook",
            .event = "PreToolUse",
            .command = std::move(command),
            .phase = std::move(phase)};
}

// Two Stop entries that differ only in their command: one of the tool's, without a tavrinPhase
// key, and one of the user's. A sweep therefore has to recognise the first by its command.
const std::string RETIRED_CODEX_ROW =
    R"({"hooks":{"Stop":[{"matcher":"","hooks":[{"type":"command","command":"tavrin loop gate --agent codex-cli"}]},{"matcher":"","hooks":[{"type":"command","command":"mine"}]}]}})";

class AgentRows : public ::testing::Test {
  protected:
    // Verbosity is global state that one test turns on, so it is reset here after each test, even
    // when an assertion has failed.
    void TearDown() override { log::set_verbose(false); }
    // Home directory used when a call names none, which keeps the default-home case at the end of
    // UserLevelRowsLandInTheHomeDirectoryOnly inside a temporary directory.
    TempHome home_;
    TempDir repo_;
};

TEST_F(AgentRows, EachAgentsRepositoryRowsGoToItsOwnFile) {
    install_session_start_hooks(repo_.path(), ALL_AGENTS);
    EXPECT_EQ(phases_in(repo_ / ".claude/settings.json"),
              (std::vector<std::string>{"session_sync", "session_start", "pre_commit", "pre_push",
                                        "enforcement", "auto_mark_spec_approved", "attention"}));
    EXPECT_EQ(phases_in(repo_ / ".codex/hooks.json"),
              (std::vector<std::string>{"session_sync", "session_start", "pre_commit", "pre_push",
                                        "enforcement"}));
    EXPECT_EQ(phases_in(repo_ / ".devin/config.json"),
              (std::vector<std::string>{"session_sync", "session_start", "pre_commit", "pre_push",
                                        "enforcement", "auto_mark_spec_approved", "attention"}));
    EXPECT_EQ(phases_in(repo_ / ".gemini/settings.json"),
              std::vector<std::string>{"session_start"});
    EXPECT_EQ(phases_in(repo_ / ".cursor/hooks.json"), std::vector<std::string>{"session_start"});
    // Apart from the sync command, each of devin's commands has to name its agent.
    for (const std::string& command : commands_in(repo_ / ".devin/config.json")) {
        if (command != "tavrin sync --session-start") {
            EXPECT_NE(command.find("--agent devin"), std::string::npos) << command;
        }
    }
    EXPECT_EQ(json::parse(read_file(repo_ / ".cursor/hooks.json"))["version"], Value(1));

    // A reinstall that changes nothing writes nothing.
    const ino_t inode = inode_of(repo_ / ".claude/settings.json");
    install_session_start_hooks(repo_.path(), ALL_AGENTS);
    EXPECT_EQ(inode_of(repo_ / ".claude/settings.json"), inode);
}

TEST_F(AgentRows, UnknownNamesArePassedOverAndNoNamesMeansTheRunningAgent) {
    install_session_start_hooks(repo_.path(), {"codex-cli", "windsurf"});
    EXPECT_TRUE(fs::exists(repo_ / ".codex/hooks.json"));
    // Counting directory entries proves more than checking for known names: .codex is the single
    // entry, so the unknown agent left nothing behind, not even an empty directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(repo_.path()), {}), 1);

    TempDir other;
    install_session_start_hooks(other.path());  // no agent runs this test
    EXPECT_TRUE(fs::is_empty(other.path()));

    std::vector<std::unique_ptr<adapter::AgentAdapter>> adapters;
    auto running = std::make_unique<RowsAdapter>("codex-cli");
    // The flags are set before the move, since the pointer is null once the adapter has gone into
    // the vector.
    running->detects = true;
    running->rows = {codex_row("pre_push", "push-rules")};
    adapters.push_back(std::move(running));
    adapter_registry::ScopedAdapterRegistry registry(std::move(adapters));
    // The directory stayed empty when no agent was detected. Now the stub reports itself as
    // running, so {} resolves to codex-cli and its one row is written.
    install_session_start_hooks(other.path(), {});
    EXPECT_EQ(commands_in(other / ".codex/hooks.json"), std::vector<std::string>{"push-rules"});
}

// The file holds a retired row that an install or removal would normally sweep. Identical bytes
// afterwards show that a failed detection stops the work before the sweep, in both directions.
TEST_F(AgentRows, DetectionThatFailsTouchesNothingAtAll) {
    write_file(repo_ / ".codex/hooks.json", RETIRED_CODEX_ROW);
    std::vector<std::unique_ptr<adapter::AgentAdapter>> adapters;
    adapters.push_back(std::make_unique<RowsAdapter>("codex-cli"));
    // The vector holds base pointers, so the stub's flag needs a downcast, which is valid because
    // the element just added is a RowsAdapter.
    static_cast<RowsAdapter&>(*adapters.back()).detect_fails = true;
    adapter_registry::ScopedAdapterRegistry registry(std::move(adapters));
    install_session_start_hooks(repo_.path());
    remove_session_start_hooks(repo_.path());
    EXPECT_EQ(read_file(repo_ / ".codex/hooks.json"), RETIRED_CODEX_ROW);
}

TEST_F(AgentRows, RetiredRowsAreSweptFromFilesOfAgentsNoLongerConfigured) {
    write_file(repo_ / ".codex/hooks.json", RETIRED_CODEX_ROW);
    // The tool's whole entry goes, matcher included, rather than leaving an empty hooks list; Stop
    // shrinks from two entries to the one holding "mine".
    const std::string swept =
        R"({"hooks":{"Stop":[{"matcher":"","hooks":[{"type":"command","command":"mine"}]}]}})";
    install_session_start_hooks(repo_.path(), {"windsurf"});
    // Parsing and dumping compactly makes the comparison independent of the layout the installer
    // writes.
    EXPECT_EQ(json::dump(json::parse(read_file(repo_ / ".codex/hooks.json")),
                         {.layout = json::Layout::compact}),
              swept);
    // The sweep edits files that exist and creates none for other agents, so .codex is still the
    // only entry.
    EXPECT_EQ(std::distance(fs::directory_iterator(repo_.path()), {}), 1);
    // The install above has already swept the file, so the retired row is put back to give the
    // removal something to do.
    write_file(repo_ / ".codex/hooks.json", RETIRED_CODEX_ROW);
    remove_session_start_hooks(repo_.path(), {"windsurf"});
    EXPECT_EQ(json::dump(json::parse(read_file(repo_ / ".codex/hooks.json")),
                         {.layout = json::Layout::compact}),
              swept);
}

TEST_F(AgentRows, OneAdaptersFailureCostsOnlyItsOwnRows) {
    std::vector<std::unique_ptr<adapter::AgentAdapter>> adapters;
    // The failing adapter goes into the registry ahead of the working one, and the row that
    // codex-cli still gets shows that the failure did not end the run.
    auto broken = std::make_unique<RowsAdapter>("claude-code");
    broken->rows_fail = true;
    auto odd = std::make_unique<RowsAdapter>("codex-cli");
    const HookRow numbered = codex_row("pre_commit", "numbered");
    // Of the three rows only "numbered" may reach the repository: this one has a type that belongs
    // to no known file, and the next is meant for the home directory.
    HookRow unknown_type = codex_row("pre_push", "nowhere");
    unknown_type.type = "windsurf-hook";
    HookRow user_only = codex_row("enforcement", "home only");
    user_only.user_level = true;
    odd->rows = {numbered, unknown_type, user_only};
    adapters.push_back(std::move(broken));
    adapters.push_back(std::move(odd));
    adapter_registry::ScopedAdapterRegistry registry(std::move(adapters));
    // The skip message is looked for with verbose logging on, whereas the warning about an
    // unreadable file is expected without it.
    log::set_verbose(true);
    testing::internal::CaptureStderr();
    install_session_start_hooks(repo_.path(), {"claude-code", "codex-cli"});
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find("Agent hook rows skipped for one adapter (best-effort)"),
              std::string::npos);
    EXPECT_EQ(commands_in(repo_ / ".codex/hooks.json"), std::vector<std::string>{"numbered"});
    // Not even an empty directory may appear for the adapter whose rows failed.
    EXPECT_FALSE(fs::exists(repo_ / ".claude"));
}

// Counterpart to the test above: Interrupted comes from the same adapter method as the contained
// failure, yet has to pass through install, removal and user_level_rows alike.
TEST_F(AgentRows, AnInterruptIsNeverSwallowed) {
    std::vector<std::unique_ptr<adapter::AgentAdapter>> adapters;
    adapters.push_back(std::make_unique<RowsAdapter>("codex-cli"));
    static_cast<RowsAdapter&>(*adapters.back()).interrupted = true;
    adapter_registry::ScopedAdapterRegistry registry(std::move(adapters));
    EXPECT_THROW(install_session_start_hooks(repo_.path(), {"codex-cli"}), errors::Interrupted);
    EXPECT_THROW(remove_session_start_hooks(repo_.path(), {"codex-cli"}), errors::Interrupted);
    EXPECT_THROW(user_level_rows("codex-cli"), errors::Interrupted);
}

TEST_F(AgentRows, AFileThatDoesNotParseIsLeftAloneAndTheOthersAreInstalled) {
    write_file(repo_ / ".claude/settings.json", "{ broken");
    testing::internal::CaptureStderr();
    install_session_start_hooks(repo_.path(), {"claude-code", "codex-cli"});
    const std::string logged = testing::internal::GetCapturedStderr();
    // The broken text must survive byte for byte, since it may be a file the user is halfway
    // through editing.
    EXPECT_EQ(read_file(repo_ / ".claude/settings.json"), "{ broken");
    EXPECT_NE(logged.find("could not be read, so tavrin's hooks were not installed"),
              std::string::npos);
    EXPECT_EQ(phases_in(repo_ / ".codex/hooks.json").size(), 5u);
}

TEST_F(AgentRows, TheUsersEditsBetweenInstallsSurvive) {
    install_session_start_hooks(repo_.path(), {"claude-code"});
    Value edited = json::parse(read_file(repo_ / ".claude/settings.json"));
    edited.as_map().set("model", "opus");
    add_users_own_session_start_row(edited);
    write_file(repo_ / ".claude/settings.json",
               json::dump(edited, {.layout = json::Layout::spaced}));
    install_session_start_hooks(repo_.path(), {"claude-code"});
    const Value after = json::parse(read_file(repo_ / ".claude/settings.json"));
    EXPECT_EQ(after["model"], Value("opus"));
    const std::vector<std::string> commands = commands_in(repo_ / ".claude/settings.json");
    // Exactly one "mine" means the second install neither dropped nor doubled the user's row; the
    // seven phases below show the same for the tool's rows.
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "mine"), 1);
    EXPECT_EQ(phases_in(repo_ / ".claude/settings.json").size(), 7u);
}

TEST_F(AgentRows, RemovalTakesTheToolsRowsAndLeavesTheUsers) {
    install_session_start_hooks(repo_.path(), ALL_AGENTS);
    Value claude = json::parse(read_file(repo_ / ".claude/settings.json"));
    claude.as_map()
        .member("hooks")
        .as_map()
        .member("PreToolUse")
        .as_list()
        .push_back(Map{{"matcher", "Bash"},
                       {"hooks", List{Map{{"type", "command"}, {"command", "mine"}}}}});
    write_file(repo_ / ".claude/settings.json", json::dump(claude));
    remove_session_start_hooks(repo_.path(), ALL_AGENTS);
    EXPECT_EQ(commands_in(repo_ / ".claude/settings.json"), std::vector<std::string>{"mine"});
    // Checked through commands_in rather than phases_in, so a leftover row would be noticed even
    // if it had lost its phase marker.
    for (const char* file :
         {".codex/hooks.json", ".devin/config.json", ".gemini/settings.json", ".cursor/hooks.json"})
        EXPECT_TRUE(commands_in(repo_ / file).empty()) << file;
}

TEST(UserLevelRows, CommandVariantAndClassification) {
    // Pairs of a command and its expected user-level form. The session start command gains --user
    // at the end; the other three come back unchanged, including one that already has the flag, so
    // it is not added twice.
    const std::vector<std::pair<std::string, std::string>> commands = {
        {"tavrin rules context --phase session_start --event SessionStart",
         "tavrin rules context --phase session_start --event SessionStart --user"},
        {"run --user", "run --user"},
        {"run --user-scope x", "run --user-scope x"},
        {claude_code::COMMIT_CAPTURE_COMMAND, claude_code::COMMIT_CAPTURE_COMMAND},
    };
    for (const auto& [command, variant] : commands) EXPECT_EQ(user_level_command(command), variant);
    EXPECT_FALSE(is_user_level_row({.phase = "session_sync"}));
    EXPECT_FALSE(is_user_level_row({.phase = "attention"}));
    EXPECT_TRUE(is_user_level_row({.phase = "session_start"}));
    // The user_level flag qualifies a row, while session_start qualifies by its phase alone; a row
    // with neither, like the empty one below, does not.
    EXPECT_TRUE(is_user_level_row({.phase = "commit_capture", .user_level = true}));
    EXPECT_FALSE(is_user_level_row({}));
}

TEST_F(AgentRows, UserLevelRowsLandInTheHomeDirectoryOnly) {
    TempDir home;
    install_user_session_start_hooks({"claude-code", "cursor", "opencode"}, home.path());
    EXPECT_EQ(commands_in(home / ".claude/settings.json"),
              (std::vector<std::string>{
                  "tavrin rules context --phase session_start --event SessionStart --user",
                  claude_code::COMMIT_CAPTURE_COMMAND}));
    EXPECT_EQ(phases_in(home / ".claude/settings.json"),
              (std::vector<std::string>{"session_start", "commit_capture"}));
    // The semicolon runs the rules command whatever the sync returns, and the redirections keep
    // the sync's output out of what the hook prints.
    EXPECT_EQ(commands_in(home / ".cursor/hooks.json"),
              std::vector<std::string>{"tavrin sync --session-start >/dev/null 2>&1; tavrin rules "
                                       "context --phase session_start --agent cursor --user"});
    // Two entries, .claude and .cursor: opencode was named too but gets no file.
    EXPECT_EQ(std::distance(fs::directory_iterator(home.path()), {}), 2);
    EXPECT_TRUE(fs::is_empty(repo_.path()));

    const ino_t inode = inode_of(home / ".claude/settings.json");
    install_user_session_start_hooks({"claude-code"}, home.path());
    EXPECT_EQ(inode_of(home / ".claude/settings.json"), inode);

    TempDir untouched;
    install_user_session_start_hooks({"opencode", "aider"}, untouched.path());
    install_user_session_start_hooks({}, untouched.path());
    EXPECT_TRUE(fs::is_empty(untouched.path()));

    // The default home is the user's own.
    install_user_session_start_hooks({"gemini-cli"});
    EXPECT_EQ(phases_in(home_.path() / ".gemini/settings.json"),
              std::vector<std::string>{"session_start"});
}

TEST_F(AgentRows, UserLevelRemovalLeavesTheUsersOwnRows) {
    TempDir home;
    install_user_session_start_hooks({"claude-code"}, home.path());
    Value settings = json::parse(read_file(home / ".claude/settings.json"));
    add_users_own_session_start_row(settings);
    write_file(home / ".claude/settings.json", json::dump(settings));
    testing::internal::CaptureStderr();
    // No hooks were ever installed for codex-cli here, so its removal must be silent and must not
    // create .codex.
    remove_user_level_hooks({"claude-code", "codex-cli"}, home.path());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(commands_in(home / ".claude/settings.json"), std::vector<std::string>{"mine"});
    EXPECT_FALSE(fs::exists(home / ".codex"));
}

TEST_F(AgentRows, RepositorysOwnSessionStartRowMakesTheUserRowStandDown) {
    EXPECT_FALSE(repo_has_session_start_row(repo_.path(), "claude-code"));
    // The phase text sits under an unrelated key instead of in a hook entry and still counts, so
    // the check does not depend on where in the file it stands.
    write_file(repo_ / ".claude/settings.json", R"({"x": "tavrin ... --phase session_start"})");
    EXPECT_TRUE(repo_has_session_start_row(repo_.path(), "claude-code"));
    EXPECT_FALSE(repo_has_session_start_row(repo_.path(), "codex-cli"));
    EXPECT_FALSE(repo_has_session_start_row(repo_.path(), "aider"));
    EXPECT_FALSE(repo_has_session_start_row(repo_.path(), "windsurf"));
    // The byte 0xff cannot occur in UTF-8. Although the phase text follows it, the caller gets an
    // error rather than an answer.
    write_file(repo_ / ".claude/settings.json", "\xff --phase session_start");
    EXPECT_THROW(repo_has_session_start_row(repo_.path(), "claude-code"), DecodeError);
}

TEST_F(AgentRows, ConcurrentInstallsUnderTheLockLoseNoRow) {
    // Neither the file nor its .claude directory exists yet, so the children also compete to
    // create them.
    const fs::path file = repo_ / ".claude/settings.json";
    const std::vector<std::string> phases = {"session_start", "pre_commit", "pre_push",
                                             "enforcement", "attention"};
    std::vector<pid_t> children;
    for (const std::string& phase : phases) {
        // Separate processes rather than threads, so the lock has to hold between processes. A
        // child leaves through _exit; otherwise it would carry on with the loop, fork again and
        // run the fixture's cleanup on the shared directories.
        const pid_t child = ::fork();
        if (child == 0) {
            const HookRow row{.type = "claude-code-hook",
                              .event = "PreToolUse",
                              .command = "run " + phase,
                              .phase = phase};
            // Eight rounds by five children make 40 updates of one file. Each must replace the row
            // of its own phase, so five rows remain; an update based on stale content would lose
            // another child's row.
            for (int round = 0; round < 8; ++round)
                detail::apply_rows_to_file(file, "claude-code-hook", {row});
            ::_exit(0);
        }
        children.push_back(child);
    }
    // All children must have finished before the file is read, or the last rows could still be
    // missing.
    for (pid_t child : children) ::waitpid(child, nullptr, 0);
    std::vector<std::string> found = phases_in(file);
    // The order of rows depends on which child got the lock first, so both lists are sorted; a
    // lost or a doubled row still makes them differ.
    std::sort(found.begin(), found.end());
    std::vector<std::string> expected = phases;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
}

}  // namespace
}  // namespace tavrin::installer
