// Every file the tool reads or writes inside a repository, carried by a clone as a link to a file
// of the user outside it or to the repository's own post-commit hook, and every folder on the way
// to such files carried as a link to a folder of the user, to another checkout's caches or to
// git's hooks, through the commands, views, MCP tools and hooks that touch them: the target keeps
// its bytes, nothing of it reaches the service or the analysis agent or the terminal, and each
// run names each refusal once. The links a repository keeps inside itself for its agents' files
// are followed instead, their targets written and the links kept.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "commands/set_up_repo.hpp"
#include "support/piped_process.hpp"
#include "support/refusal_lines.hpp"
#include "support/websocket_peer.hpp"
#include "tavrin/services/commits/attestation_log.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view MARKER = "MARKER-4711";

// One command or hook the user runs; what it printed.
using Flow = std::function<std::string(SetUpRepo&)>;

std::string commit(SetUpRepo& repo) {
    static int commits = 0;
    repo.repo().write("work.txt", "work " + std::to_string(++commits) + "\n");
    repo.git({"add", "work.txt"});
    // The gate wants an attestation; the post-commit hook, which records the commit, runs anyway.
    return repo.git({"commit", "--no-verify", "-m", "Add work"}).output;
}

std::string tavrin(const SetUpRepo& repo, const std::vector<std::string>& args) {
    const CliResult result = repo.tavrin(args);
    return result.out + result.err;
}

// `state bootstrap --refresh` against a loopback analysis service that completes at once: what
// the agent is sent holds nothing of a linked file.
std::string bootstrap_refresh(SetUpRepo& repo) {
    WebSocketPeer peer([](PeerSession& session) {
        session.receive();
        session.send_text(R"({"type": "complete"})");
    });
    repo.service().on("POST", "/api/agent/projects/:id/bootstrap/session",
                      Reply::json(Map{{"ws_url", peer.url()}, {"token", "t"}}));
    // A run refused before it connects leaves the peer waiting: it is let go when it ends.
    const std::string said = tavrin(repo, {"state", "bootstrap", "--refresh"});
    for (const std::string& message : peer.received())
        EXPECT_FALSE(text::contains(message, MARKER)) << message;
    return said;
}

// The MCP server's get_state as an agent calls it: its answer, then what it said on standard
// error.
std::string mcp_get_state(SetUpRepo& repo) {
    const fs::path said = repo.home().path() / "mcp-stderr";
    PipedProcess server({"/bin/bash", "-c", "exec tavrin mcp serve 2>\"$0\"", said.string()},
                        repo.root(), repo.env());
    const auto send = [&](const Value& message) {
        server.write(json::dump(message, {.layout = json::Layout::compact}) + "\n");
    };
    send(Map{{"jsonrpc", "2.0"},
             {"id", 1},
             {"method", "initialize"},
             {"params", Map{{"protocolVersion", "2025-06-18"}}}});
    send(Map{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    send(Map{{"jsonrpc", "2.0"},
             {"id", 2},
             {"method", "tools/call"},
             {"params", Map{{"name", "get_state"}, {"arguments", Map{}}}}});
    std::string answers;
    for (int replies = 0; replies < 2;) {
        const auto line = server.read_line(std::chrono::minutes(2));
        if (!line) break;
        answers += *line + "\n";
        ++replies;
    }
    server.close_input();
    EXPECT_EQ(server.wait_for_exit(std::chrono::seconds(30)), 0);
    return answers + read_file(said);
}

const Flow COMMIT = commit;
const Flow SYNC = [](SetUpRepo& repo) { return tavrin(repo, {"sync"}); };
const Flow ENSURE = [](SetUpRepo& repo) {
    return tavrin(repo, {"setup", "ensure", "--agent", "claude-code"});
};
const Flow ENSURE_CURSOR = [](SetUpRepo& repo) {
    return tavrin(repo, {"setup", "ensure", "--agent", "cursor"});
};
const Flow SETUP_HOOKS = [](SetUpRepo& repo) { return tavrin(repo, {"setup", "hooks"}); };
const Flow DOCTOR = [](SetUpRepo& repo) { return tavrin(repo, {"setup", "doctor"}); };
const Flow REMOVE = [](SetUpRepo& repo) { return tavrin(repo, {"setup", "remove", "--yes"}); };
const Flow SHOW_STATE = [](SetUpRepo& repo) { return tavrin(repo, {"show", "state"}); };
const Flow SHOW_MAP = [](SetUpRepo& repo) { return tavrin(repo, {"show", "map"}); };
const Flow SKILLS_SHOW = [](SetUpRepo& repo) { return tavrin(repo, {"skills", "show"}); };
const Flow BOOTSTRAP_REFRESH = bootstrap_refresh;
const Flow MCP_GET_STATE = mcp_get_state;
const Flow ATTEST = [](SetUpRepo& repo) {
    repo.repo().write("work.txt", "attested work\n");
    repo.git({"add", "work.txt"});
    const CliResult result = repo.attest("Attested work");
    EXPECT_NE(result.exit_code, 0);
    return result.out + result.err;
};
const Flow MARK_UNNAMED = [](SetUpRepo& repo) {
    return tavrin(repo, {"ledger", "mark", "spec-approved", "--evidence", "note=x"});
};
const Flow MEMORY_SHOW = [](SetUpRepo& repo) { return tavrin(repo, {"memory", "show"}); };
const Flow RULES_SHOW = [](SetUpRepo& repo) { return tavrin(repo, {"rules", "show"}); };
const Flow STATE_SHOW = [](SetUpRepo& repo) { return tavrin(repo, {"state", "show"}); };
const Flow STATE_LOOKUP = [](SetUpRepo& repo) {
    return tavrin(repo, {"state", "lookup", "--file", "src/main.cpp"});
};
const Flow DIAGRAM_SHOW = [](SetUpRepo& repo) {
    return tavrin(repo, {"diagram", "show", "architecture", "--json"});
};
const Flow ATTENTION_RECORD = [](SetUpRepo& repo) {
    return tavrin(repo, {"attention", "record", "--text", "Review the plan"});
};
const Flow ATTENTION_SHOW = [](SetUpRepo& repo) { return tavrin(repo, {"attention", "show"}); };
// A spec the service does not serve: the read notes the failed fetch.
const Flow SPEC_SHOW_UNSERVED = [](SetUpRepo& repo) {
    return tavrin(repo, {"spec", "show", "billing", "--json"});
};
const Flow MARK = [](SetUpRepo& repo) {
    const CliResult result = repo.tavrin(
        {"ledger", "mark", "spec-approved", "--slug", "feat-x", "--evidence", "note=$(id)"});
    EXPECT_NE(result.exit_code, 0);
    return result.out + result.err;
};

struct Step {
    Flow flow;
    // The post-commit hook keeps to itself what the CLI says while it records an unattested
    // commit: such a step names the file at most once.
    bool may_be_silent = false;
};

struct Row {
    const char* file;  // relative to the repository root; HEAD stands for the commit's id
    std::vector<Step> steps;
    // Runs before the link is put in place: what makes the file's name known.
    std::optional<Flow> before = std::nullopt;
    // What else must hold once the steps ran.
    std::function<void(const SetUpRepo&)> then = [](const SetUpRepo&) {};
};

// Nothing of the marker went out: not to the hosted service, not to the terminal.
void nothing_sent(const SetUpRepo& repo, const std::string& said) {
    EXPECT_FALSE(text::contains(said, MARKER)) << said;
    for (const RecordedRequest& request : repo.service().requests()) {
        EXPECT_FALSE(text::contains(request.body, MARKER)) << request.path;
        EXPECT_FALSE(text::contains(request.query, MARKER)) << request.path;
    }
}

// The commit made with a linked pending attestation has the record of an unattested commit.
void recorded_unattested(const SetUpRepo& repo) {
    const std::string head = repo.repo().git({"rev-parse", "HEAD"}).substr(0, 40);
    const auto logged = commits::logged_entry(repository_files::RepositoryFiles(repo.root()), head);
    ASSERT_TRUE(logged);
    EXPECT_EQ((*logged)["event"], Value("commit_unattested"));
}

const Row ROWS[] = {
    {".tavrin/.platform/log.jsonl", {{COMMIT, true}, {SYNC}}},
    {".tavrin/.commit-attestation.yaml", {{ATTEST}, {COMMIT}}, std::nullopt, recorded_unattested},
    {".tavrin/.platform/config.yaml", {{ENSURE}, {SYNC}}},
    {".tavrin/.platform/ledgers/feat-x.jsonl", {{MARK}}},
    // The record of a commit not uploaded yet, swapped for a link before the upload.
    {".tavrin/.platform/attestations/HEAD.yaml", {{SYNC}}, COMMIT},
    {".tavrin/.platform/memories.json", {{SYNC}, {MEMORY_SHOW}}},
    {".tavrin/state/attention.jsonl", {{ATTENTION_RECORD}, {ATTENTION_SHOW}}},
    {".tavrin/.platform/ledgers/.active-default.yaml", {{MARK_UNNAMED}}},
    {".tavrin/.platform/tavrinrules.yaml", {{SYNC}, {RULES_SHOW}}},
    {".tavrin/.platform/tavrinrules.added-constraints.json", {{SYNC}}},
    {".tavrin/.platform/tavrinstate.yaml",
     {{SYNC}, {STATE_SHOW}, {BOOTSTRAP_REFRESH}, {MCP_GET_STATE}}},
    {".tavrin/.platform/tavrinmap.yaml", {{SYNC}, {STATE_LOOKUP}, {SHOW_MAP}}},
    {".tavrin/.platform/tavrindiagram.yaml", {{SYNC}, {DIAGRAM_SHOW}}},
    {".tavrin/.platform/hydrate-attempts.yaml", {{SYNC}, {SPEC_SHOW_UNSERVED}, {SYNC}}},
    {".tavrin/.platform/skills/review.md", {{SYNC}, {SKILLS_SHOW}}},
};

// The service answers with content wherever a sync writes what it is told: a memory, a
// constraint among the guardrails and a skill.
void serve_content(FakeService& service) {
    service.on("GET", "/api/agent/projects/:id/memories",
               Reply::json(Map{{"memories", List{Map{{"contextType", "memory:build"},
                                                     {"content", "Build with ninja."},
                                                     {"metadata", Map{{"name", "build"}}}}}}}));
    service.on("GET", "/api/agent/projects/:id/govern/rules/resolved",
               Reply::json(Map{{"rules", List{Map{{"ruleType", "constraint"},
                                                  {"name", "no-secrets"},
                                                  {"checkCondition", "{}"}}}},
                               {"guardrails", List{}}}));
    service.on("GET", "/api/agent/projects/:id/skills",
               Reply::json(Map{{"skills", List{Map{{"slug", "review"},
                                                   {"name", "Review"},
                                                   {"description", "Reviews a change"},
                                                   {"content", "Review the change."}}}}}));
}

fs::path file_of(const Row& row, const SetUpRepo& repo) {
    std::string file = row.file;
    if (const auto at = file.find("HEAD"); at != std::string::npos)
        file.replace(at, 4, repo.repo().git({"rev-parse", "HEAD"}).substr(0, 40));
    return repo / file;
}

enum class Target { outside, hook_inside };

class LinkedRepositoryFile : public ::testing::TestWithParam<std::tuple<int, Target>> {};

TEST_P(LinkedRepositoryFile, IsLeftAloneByEveryCommandAndHookThatTouchesIt) {
    const Row& row = ROWS[std::get<0>(GetParam())];
    SetUpRepo repo;
    serve_content(repo.service());
    ASSERT_EQ(repo.setup_run().exit_code, 0) << repo.setup_run().err;
    if (row.before) (*row.before)(repo);
    const fs::path link = file_of(row, repo);
    const fs::path hook = repo / ".git/hooks/post-commit";
    const fs::path outside = repo.home().path() / ".bashrc";
    write_file(outside, std::string("api_key: ") + std::string(MARKER) + "\n");
    write_file(hook, read_file(hook) + "# " + std::string(MARKER) + "\n");
    const bool inside = std::get<1>(GetParam()) == Target::hook_inside;
    const fs::path target = inside ? hook : outside;
    const std::string before = read_file(target);
    fs::remove(link);
    fs::create_directories(link.parent_path());
    fs::create_symlink(inside ? hook.lexically_relative(link.parent_path()) : outside, link);

    for (const Step& step : row.steps) {
        const std::string said = step.flow(repo);
        const std::size_t mentions = count_of(said, link.string() + " is left alone: ");
        if (step.may_be_silent)
            EXPECT_LE(mentions, 1u) << said;
        else
            EXPECT_EQ(mentions, 1u) << said;
        nothing_sent(repo, said);
    }
    EXPECT_EQ(read_file(target), before);
    EXPECT_TRUE(fs::is_symlink(link));
    row.then(repo);
}

INSTANTIATE_TEST_SUITE_P(EveryFile, LinkedRepositoryFile,
                         ::testing::Combine(::testing::Range(0, int(std::size(ROWS))),
                                            ::testing::Values(Target::outside,
                                                              Target::hook_inside)));

// ---- A folder on the way, linked ---------------------------------------------------------------

struct FolderRow {
    const char* folder;  // relative to the repository root
    std::vector<Step> steps;
    // What the link's target holds, as the folder would: each file's name there, holding the
    // marker.
    std::vector<const char*> held;
    std::optional<Flow> before = std::nullopt;
};

// The hooks folder git is told to use, kept in the work tree as husky-like managers keep it.
std::string hooks_in_tree(SetUpRepo& repo) {
    repo.git({"config", "core.hooksPath", ".githooks"});
    return tavrin(repo, {"setup", "hooks"});
}

const FolderRow FOLDER_ROWS[] = {
    {".tavrin",
     {{SYNC}, {STATE_SHOW}, {MEMORY_SHOW}, {ATTENTION_RECORD}, {COMMIT, true}},
     {".platform/tavrinstate.yaml", ".platform/memories.json", "state/attention.jsonl"}},
    {".tavrin/.platform",
     {{SYNC},
      {STATE_SHOW},
      {STATE_LOOKUP},
      {DIAGRAM_SHOW},
      {RULES_SHOW},
      {MEMORY_SHOW},
      {SHOW_STATE},
      {SHOW_MAP},
      {SKILLS_SHOW},
      {BOOTSTRAP_REFRESH},
      {MCP_GET_STATE},
      {COMMIT, true}},
     {"tavrinstate.yaml", "tavrinmap.yaml", "tavrinrules.yaml", "tavrindiagram.yaml",
      "memories.json", "config.yaml", "log.jsonl", "skills/review.md"}},
    {".tavrin/.platform/ledgers", {{MARK}, {MARK_UNNAMED}}, {"feat-x.jsonl"}},
    {".claude", {{ENSURE}, {DOCTOR}}, {"settings.json", "CLAUDE.md"}},
    {".cursor", {{ENSURE_CURSOR}}, {"hooks.json", "mcp.json", "rules/tavrin.mdc"}},
    {".githooks",
     {{SETUP_HOOKS}, {DOCTOR}, {REMOVE}},
     {"pre-commit", "post-commit"},
     hooks_in_tree},
};

enum class FolderTarget { home, other_checkout, git_hooks };

// A snapshot of what `folder` holds, but for the two hooks the tool itself installs there.
std::map<fs::path, std::string> held_by(const fs::path& folder, bool skip_own_hooks) {
    std::map<fs::path, std::string> held = snapshot_files(folder);
    if (skip_own_hooks)
        for (const char* own : {"pre-commit", "post-commit"}) held.erase(folder / own);
    return held;
}

class LinkedRepositoryFolder : public ::testing::TestWithParam<std::tuple<int, FolderTarget>> {};

TEST_P(LinkedRepositoryFolder, IsLeftAloneByEveryCommandViewAndHookThatTouchesIt) {
    const FolderRow& row = FOLDER_ROWS[std::get<0>(GetParam())];
    const FolderTarget kind = std::get<1>(GetParam());
    SetUpRepo repo;
    serve_content(repo.service());
    ASSERT_EQ(repo.setup_run().exit_code, 0) << repo.setup_run().err;
    if (row.before) (*row.before)(repo);
    const fs::path link = repo / row.folder;
    const fs::path target = kind == FolderTarget::home ? repo.home().path() / "linked"
                            : kind == FolderTarget::other_checkout
                                ? repo.home().path() / "other-checkout/.tavrin/.platform"
                                : repo / ".git/hooks";
    for (const char* name : row.held)
        write_file(target / name, std::string("secret: ") + std::string(MARKER) + "\n");
    const bool git_hooks = kind == FolderTarget::git_hooks;
    const auto before = held_by(target, git_hooks);
    fs::remove_all(link);
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(git_hooks ? target.lexically_relative(link.parent_path()) : target,
                                 link);
    const std::string reason = " is left alone: " + std::string(row.folder) + " is a link to ";

    for (const Step& step : row.steps) {
        const std::string said = step.flow(repo);
        if (!step.may_be_silent) {
            EXPECT_GE(count_of(said, reason), 1u) << said;
        }
        expect_each_refusal_once(said);
        nothing_sent(repo, said);
    }
    EXPECT_EQ(held_by(target, git_hooks), before);
    EXPECT_TRUE(fs::is_symlink(link));
}

INSTANTIATE_TEST_SUITE_P(EveryFolder, LinkedRepositoryFolder,
                         ::testing::Combine(::testing::Range(0, int(std::size(FOLDER_ROWS))),
                                            ::testing::Values(FolderTarget::home,
                                                              FolderTarget::other_checkout,
                                                              FolderTarget::git_hooks)));

// ---- Links the repository keeps inside itself ------------------------------------------------

struct KeptRow {
    const char* link;    // relative to the repository root
    const char* target;  // what the link holds
    std::vector<Step> steps;
    // What must hold once the steps ran: the target got what the link's name would have.
    std::function<void(const SetUpRepo&)> then;
};

void agents_holds_one_block(const SetUpRepo& repo) {
    const std::string agents = read_file(repo / "AGENTS.md");
    EXPECT_EQ(count_of(agents, "<!-- tavrin-start -->"), 1u) << agents;
    EXPECT_TRUE(agents.starts_with("# Agents\n")) << agents;
}

// The rows land where the link leads, and the doctor finds them there.
void kept_settings_hold_the_rows(const SetUpRepo& repo) {
    const std::string settings = read_file(repo / "tools/agent-config/settings.json");
    EXPECT_TRUE(text::contains(settings, "tavrin sync --session-start")) << settings;
    const std::string doctor = tavrin(repo, {"setup", "doctor"});
    EXPECT_TRUE(text::contains(doctor, "verified for claude-code")) << doctor;
}

void kept_rules_hold_the_block(const SetUpRepo& repo) {
    const std::string rules = read_file(repo / "tools/cursor/rules/tavrin.mdc");
    EXPECT_TRUE(text::contains(rules, "<!-- tavrin-start -->")) << rules;
}

const KeptRow KEPT_ROWS[] = {
    {"CLAUDE.md", "AGENTS.md", {{ENSURE}, {SYNC}, {ENSURE}}, agents_holds_one_block},
    {".claude", "tools/agent-config", {{ENSURE}, {DOCTOR}}, kept_settings_hold_the_rows},
    {".cursor", "tools/cursor", {{ENSURE_CURSOR}}, kept_rules_hold_the_block},
};

class KeptLink : public ::testing::TestWithParam<int> {};

TEST_P(KeptLink, IsFollowedAndItsTargetWritten) {
    const KeptRow& row = KEPT_ROWS[GetParam()];
    SetUpRepo repo;
    serve_content(repo.service());
    ASSERT_EQ(repo.setup_run().exit_code, 0) << repo.setup_run().err;
    const fs::path link = repo / row.link;
    fs::remove_all(link);
    if (std::string_view(row.link) == "CLAUDE.md") {
        write_file(repo / row.target, "# Agents\n");
        fs::create_symlink(row.target, link);
    } else {
        fs::create_directories(repo / row.target);
        fs::create_directory_symlink(row.target, link);
    }
    for (const Step& step : row.steps) {
        const std::string said = step.flow(repo);
        EXPECT_FALSE(text::contains(said, " is left alone: ")) << said;
        EXPECT_FALSE(text::contains(said, "left alone")) << said;
    }
    EXPECT_TRUE(fs::is_symlink(link));
    row.then(repo);
}

INSTANTIATE_TEST_SUITE_P(EveryKeptLink, KeptLink, ::testing::Range(0, int(std::size(KEPT_ROWS))));

}  // namespace
}  // namespace tavrin::test
