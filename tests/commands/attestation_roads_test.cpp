// A pending attestation belongs to the commit whose staged diff it describes, whichever road
// meets it first: a sync by hand, the MCP server's sync tool, the hook's sync, a session start,
// git's post-commit hook or an agent's post-tool row. Each runs in a repository set up as a new
// user sets it up, signed in to the loopback service, with the attestation's commit still to
// come, already made through the hooks, or made with git's hooks switched off; through the git
// workflows that make commits of their own between the attestation and its commit (a rebase, a
// cherry-pick, a pull that rebases with the work stashed, an amended commit), and whatever diff
// settings the repository has.

#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/set_up_repo.hpp"
#include "support/cli_runner.hpp"
#include "support/in_process_cli.hpp"
#include "support/temp.hpp"
#include "tavrin/hooks/hook_scripts.hpp"
#include "tavrin/services/commits/attestation_log.hpp"
#include "tavrin/services/commits/filing.hpp"
#include "tavrin/services/commits/record_writer.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/subprocess.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* WAITS = "The pending attestation waits for its commit.";

enum class Road { by_hand, mcp_tool, hook_sync, session_start, post_commit, post_tool };
enum class State { still_to_come, made, made_with_hooks_off };

const char* name_of(Road road) {
    switch (road) {
        case Road::by_hand:
            return "tavrin sync";
        case Road::mcp_tool:
            return "the MCP sync tool";
        case Road::hook_sync:
            return "tavrin sync --hook";
        case Road::session_start:
            return "tavrin sync --session-start";
        case Road::post_commit:
            return "the post-commit hook";
        case Road::post_tool:
            break;
    }
    return "the post-tool row";
}

const char* name_of(State state) {
    switch (state) {
        case State::still_to_come:
            return "its commit still to come";
        case State::made:
            return "its commit made through the hooks";
        case State::made_with_hooks_off:
            break;
    }
    return "its commit made with the hooks off";
}

std::string head(const SetUpRepo& repo) {
    return repo.repo().git({"rev-parse", "HEAD"}).substr(0, 40);
}

// Stages the change that adds `change`.txt and attests it; the commit is the caller's to make.
void attest_change(const SetUpRepo& repo, const std::string& change, const std::string& summary) {
    repo.repo().write(change + ".txt", change + "\n");
    ASSERT_EQ(repo.git({"add", change + ".txt"}).exit_code, 0);
    const CliResult attested = repo.attest(summary);
    ASSERT_EQ(attested.exit_code, 0) << attested.out << attested.err;
}

// Writes `file` and stages it.
void change_file(const SetUpRepo& repo, const std::string& file, const std::string& content) {
    repo.repo().write(file, content);
    ASSERT_EQ(repo.git({"add", file}).exit_code, 0);
}

// The set-up's own files, committed through the gate, waived: a record of its own.
std::string commit_set_up(const SetUpRepo& repo) {
    EXPECT_EQ(repo.setup_run().exit_code, 0) << repo.setup_run().err;
    EXPECT_EQ(repo.git({"add", "-A"}).exit_code, 0);
    EXPECT_EQ(repo.git({"commit", "-q", "-m", "set up"}, {{"SKIP_ATTESTATION", "1"}}).exit_code, 0);
    return head(repo);
}

std::string commit(const SetUpRepo& repo, const std::string& summary, bool hooks) {
    std::vector<std::string> args;
    if (!hooks) args = {"-c", "core.hooksPath="};
    args.insert(args.end(), {"commit", "-q", "-m", summary});
    const GitRun run = repo.git(args);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    return head(repo);
}

// What one road prints, standard output then standard error.
std::string take(const SetUpRepo& repo, Road road) {
    const auto tavrin = [&](const std::vector<std::string>& args, const std::string& input = "") {
        const CliResult run =
            run_tavrin_in_process(args, {.cwd = repo.root(), .input = input, .env = repo.env()});
        EXPECT_EQ(run.exit_code, 0) << args.front() << run.out << run.err;
        return run.out + run.err;
    };
    switch (road) {
        case Road::by_hand:
            return tavrin({"sync"});
        case Road::mcp_tool: {
            const CliResult run = repo.sync_through_mcp();
            EXPECT_EQ(run.exit_code, 0);
            return run.out + run.err;
        }
        case Road::hook_sync:
            return tavrin({"sync", "--hook"});
        case Road::session_start:
            return tavrin({"sync", "--session-start"});
        case Road::post_commit: {
            // As git runs it after a commit: in the repository root, for HEAD as it stands.
            auto run = subprocess::run({"sh", ".git/hooks/post-commit"},
                                       {.cwd = repo.root(), .env = repo.env()});
            EXPECT_TRUE(run && run->ok());
            return run ? run->out + run->err : "";
        }
        case Road::post_tool:
            break;
    }
    const Map payload{{"session_id", "s-1"},
                      {"tool_name", "Bash"},
                      {"tool_input", Map{{"command", "git commit -m work"}}},
                      {"tool_response", Map{{"exit_code", 0}, {"interrupted", false}}},
                      {"cwd", repo.root().string()}};
    return tavrin({"attest", "add", "--from-hook", "--agent", "claude-code", "--user"},
                  json::dump(Value(payload), {.layout = json::Layout::compact}));
}

std::size_t count(std::string_view text, std::string_view part) {
    std::size_t found = 0;
    for (std::size_t at = 0; (at = text.find(part, at)) != std::string_view::npos; ++at) ++found;
    return found;
}

// Every log line by commit, and every uploaded record's summary by commit.
std::map<std::string, std::vector<std::string>> logged(const SetUpRepo& repo) {
    std::map<std::string, std::vector<std::string>> lines;
    const std::string log = read_file(paths::log_jsonl(repo.root()));
    for (std::string_view line : text::splitlines(log)) {
        const Value entry = json::parse(line);
        lines[entry["commit"].as_string()].push_back(entry["summary"].as_string());
    }
    return lines;
}
std::map<std::string, std::vector<std::string>> uploaded(const SetUpRepo& repo) {
    std::map<std::string, std::vector<std::string>> records;
    for (const RecordedRequest& request : repo.service().requests()) {
        if (request.method != "POST" || !request.path.ends_with("/attestations")) continue;
        const Value sent = request.json();
        for (const Value& record : sent["attestations"].as_list()) {
            const Value& summary = record["attestation"]["summary"];
            records[record["commit"].as_string()].push_back(
                summary.is_string() ? summary.as_string() : "");
        }
    }
    return records;
}
std::string archived_summary(const SetUpRepo& repo, const std::string& commit) {
    const fs::path file = commits::archive_file(paths::attestations_dir(repo.root()), commit);
    const Value record = yaml::load(read_file(file));
    return record["summary"].is_string() ? record["summary"].as_string() : "";
}

// One record per commit, each with its own attestation, on every road; the pending file stays
// exactly while its commit is still to come, and the sync says so once.
TEST(AttestationRoads, APendingAttestationIsFiledOnlyUnderItsOwnCommit) {
    for (const Road road : {Road::by_hand, Road::mcp_tool, Road::hook_sync, Road::session_start,
                            Road::post_commit, Road::post_tool})
        for (const State state : {State::still_to_come, State::made, State::made_with_hooks_off}) {
            SCOPED_TRACE(std::string(name_of(road)) + ", " + name_of(state));
            const SetUpRepo repo;
            const std::string set_up = commit_set_up(repo);
            attest_change(repo, "A", "summary of A");
            const std::string a = commit(repo, "summary of A", /*hooks=*/true);
            attest_change(repo, "Z", "summary of Z");
            std::string z;
            if (state != State::still_to_come)
                z = commit(repo, "summary of Z", /*hooks=*/state == State::made);

            const std::string said = take(repo, road);

            const bool to_come = state == State::still_to_come;
            EXPECT_EQ(fs::exists(paths::commit_attestation(repo.root())), to_come);
            EXPECT_EQ(count(said, WAITS), to_come && road != Road::post_tool ? 1u : 0u) << said;
            if (to_come) z = commit(repo, "summary of Z", /*hooks=*/true);
            EXPECT_FALSE(fs::exists(paths::commit_attestation(repo.root())));

            // The waived set-up commit has its one record too, which names no summary of ours.
            auto lines = logged(repo);
            auto records = uploaded(repo);
            EXPECT_EQ(lines[set_up].size(), 1u);
            EXPECT_EQ(records[set_up].size(), 1u);
            lines.erase(set_up);
            records.erase(set_up);
            const std::map<std::string, std::vector<std::string>> own{{a, {"summary of A"}},
                                                                      {z, {"summary of Z"}}};
            EXPECT_EQ(lines, own);
            EXPECT_EQ(records, own);
            EXPECT_EQ(archived_summary(repo, a), "summary of A");
            EXPECT_EQ(archived_summary(repo, z), "summary of Z");
        }
}

// A change made again after its revert has the diff of the first commit: the attestation of
// the second one, pending, is not the first commit's, whose record stays as it was filed.
TEST(AttestationRoads, AChangeMadeAgainAfterItsRevertKeepsTheFirstCommitsRecord) {
    const SetUpRepo repo;
    commit_set_up(repo);
    attest_change(repo, "A", "summary of A");
    const std::string a = commit(repo, "summary of A", /*hooks=*/true);
    ASSERT_EQ(repo.git({"rm", "-q", "A.txt"}).exit_code, 0);
    ASSERT_EQ(repo.git({"commit", "-q", "-m", "revert A"}, {{"SKIP_ATTESTATION", "1"}}).exit_code,
              0);
    attest_change(repo, "A", "the change made again");

    const std::string said = take(repo, Road::by_hand);
    EXPECT_EQ(count(said, WAITS), 1u) << said;
    EXPECT_TRUE(fs::exists(paths::commit_attestation(repo.root())));

    const std::string again = commit(repo, "the change made again", /*hooks=*/true);
    EXPECT_EQ(logged(repo)[a], std::vector<std::string>{"summary of A"});
    EXPECT_EQ(logged(repo)[again], std::vector<std::string>{"the change made again"});
    EXPECT_EQ(archived_summary(repo, a), "summary of A");
    EXPECT_EQ(archived_summary(repo, again), "the change made again");
}

// Every commit made here has one record and was uploaded once (one pulled from elsewhere waits
// for the catch-up), and only `z` carries Z's summary.
void expect_one_record_each(const SetUpRepo& repo, const std::string& z) {
    EXPECT_FALSE(fs::exists(paths::commit_attestation(repo.root())));
    const auto lines = logged(repo);
    const auto records = uploaded(repo);
    for (const auto& [commit, summaries] : lines) {
        EXPECT_EQ(summaries.size(), 1u) << commit;
        EXPECT_EQ(summaries.front() == "summary of Z", commit == z) << commit;
    }
    for (const auto& [commit, summaries] : records) EXPECT_EQ(summaries.size(), 1u) << commit;
    const std::string history = repo.repo().git({"rev-list", "--author=Test User", "HEAD"});
    for (std::string_view commit : text::splitlines(history))
        EXPECT_TRUE(lines.contains(std::string(commit))) << commit << " has no record";
    EXPECT_EQ(archived_summary(repo, z), "summary of Z");
}

void run_git(const SetUpRepo& repo, const std::vector<std::string>& args, Env extra = {}) {
    const GitRun run = repo.git(args, std::move(extra));
    ASSERT_EQ(run.exit_code, 0) << "git " << args.front() << ": " << run.output;
}

fs::path gate_record_of(const SetUpRepo& repo) {
    return repo / ".git" / hook_scripts::GATE_RECORD_NAME;
}

// A commit the gate lets through but git then aborts (an empty message): the gate's record of
// the attestation stays for whatever commit comes next.
void abort_after_the_gate(const SetUpRepo& repo) {
    ASSERT_NE(repo.git({"commit", "-q", "-m", ""}).exit_code, 0);
    ASSERT_TRUE(fs::exists(gate_record_of(repo)));
}

// git's sequencer makes commits between `tavrin attest` and the commit it was written for: it
// runs the post-commit hook, never the gate, for each of them, while the gate's record of a
// commit git aborted is still there. They get records of their own, and the attestation waits
// for Z's commit, which then files it.
TEST(AttestationRoads, CommitsOfGitsSequencerNeverTakeThePendingAttestation) {
    const TempDir elsewhere;
    const std::vector<std::pair<const char*, std::function<void(const SetUpRepo&)>>> workflows{
        {"a rebase",
         [](const SetUpRepo& repo) {
             run_git(repo, {"checkout", "-q", "topic"});
             attest_change(repo, "Z", "summary of Z");
             abort_after_the_gate(repo);
             run_git(repo, {"stash", "-q"});
             run_git(repo, {"rebase", "-q", "main"});
             run_git(repo, {"stash", "pop", "-q"});
         }},
        {"a cherry-pick",
         [](const SetUpRepo& repo) {
             attest_change(repo, "Z", "summary of Z");
             abort_after_the_gate(repo);
             run_git(repo, {"stash", "-q"});
             run_git(repo, {"cherry-pick", "topic"});
             run_git(repo, {"stash", "pop", "-q"});
         }},
        {"a pull that rebases with the work stashed",
         [&](const SetUpRepo& repo) {
             // Another clone has pushed a commit of its own on top of what this one has.
             const fs::path upstream = elsewhere / "upstream.git";
             const fs::path other = elsewhere / "other";
             fs::remove_all(upstream);
             fs::remove_all(other);
             run_git(repo, {"init", "-q", "--bare", "-b", "main", upstream.string()});
             run_git(repo, {"remote", "add", "upstream", upstream.string()});
             run_git(repo, {"push", "-q", "upstream", "main~1:refs/heads/main"});
             run_git(repo, {"clone", "-q", upstream.string(), other.string()});
             write_file(other / "U.txt", "U\n");
             run_git(repo, {"-C", other.string(), "add", "U.txt"});
             run_git(repo, {"-C", other.string(), "-c", "user.name=Other", "-c",
                            "user.email=other@example.com", "commit", "-q", "-m", "upstream work"});
             run_git(repo, {"-C", other.string(), "push", "-q", "origin", "main"});
             attest_change(repo, "Z", "summary of Z");
             abort_after_the_gate(repo);
             run_git(repo, {"pull", "-q", "--rebase", "--autostash", "upstream", "main"});
         }},
    };
    for (const auto& [name, workflow] : workflows) {
        SCOPED_TRACE(name);
        const SetUpRepo repo;
        commit_set_up(repo);
        run_git(repo, {"checkout", "-q", "-b", "topic"});
        attest_change(repo, "T1", "summary of T1");
        commit(repo, "summary of T1", /*hooks=*/true);
        run_git(repo, {"checkout", "-q", "main"});
        attest_change(repo, "M1", "summary of M1");
        commit(repo, "summary of M1", /*hooks=*/true);

        workflow(repo);
        ASSERT_TRUE(fs::exists(paths::commit_attestation(repo.root())))
            << "the attestation waits for Z's commit";
        run_git(repo, {"add", "Z.txt"});
        const std::string z = commit(repo, "summary of Z", /*hooks=*/true);
        expect_one_record_each(repo, z);
    }
}

// The pre-commit hook of a project with a formatter: after the tavrin block, a step that rewrites
// each staged text file and stages it again, as lint-staged does.
void restage_after_the_gate(const SetUpRepo& repo) {
    const fs::path hook = repo / ".git/hooks/pre-commit";
    write_file(hook, read_file(hook) +
                         "\nfor f in $(git diff --cached --name-only --diff-filter=AM -- '*.txt'); "
                         "do\n  printf 'formatted\\n' >>\"$f\" && git add -- \"$f\"\ndone\n");
}

// Z's commit, which the gate lets through and git then aborts after the gate left its record:
// `hook` (a later step of the pre-commit hook, or a commit-msg hook) refuses it. Then a commit
// made without the gate that holds Y.txt alone, Z's change still staged, and with the hooks put
// back as they were, Z's own commit, which is returned.
std::optional<std::string> refused_then_one_without_the_gate(const SetUpRepo& repo,
                                                             const std::string& hook) {
    attest_change(repo, "Z", "summary of Z");
    const fs::path file = repo / ".git/hooks" / hook;
    const std::optional<std::string> before =
        fs::exists(file) ? std::optional(read_file(file)) : std::nullopt;
    write_file(file, before.value_or("#!/bin/sh\n") + "\nexit 1\n");
    fs::permissions(file, fs::perms::owner_all, fs::perm_options::add);
    EXPECT_NE(repo.git({"commit", "-q", "-m", "summary of Z"}).exit_code, 0);
    EXPECT_TRUE(fs::exists(gate_record_of(repo)));

    change_file(repo, "Y.txt", "Y\n");
    run_git(repo, {"commit", "-q", "--no-verify", "-m", "change Y", "--", "Y.txt"});
    if (before)
        write_file(file, *before);
    else
        fs::remove(file);
    return commit(repo, "summary of Z", /*hooks=*/true);
}

// The set-up's files as a first sync leaves them (the instruction block, the cached specs),
// committed: what a sync writes afterwards changes none of them.
void commit_synced_set_up(const SetUpRepo& repo) {
    take(repo, Road::by_hand);
    commit_set_up(repo);
}

// After a workflow: one record per commit, Z's summary under `z` alone (under none while its
// attestation waits), and nothing of the tool's left for git to show.
void expect_filed_under(const SetUpRepo& repo, const std::optional<std::string>& z) {
    if (z) {
        expect_one_record_each(repo, *z);
    } else {
        EXPECT_TRUE(fs::exists(paths::commit_attestation(repo.root()))) << "it waits";
        for (const auto& [commit, summaries] : logged(repo))
            EXPECT_EQ(summaries, std::vector<std::string>{summaries.front()}) << commit;
        for (const auto& [commit, summaries] : logged(repo))
            EXPECT_NE(summaries.front(), "summary of Z") << commit;
    }
    EXPECT_EQ(repo.repo().git({"status", "--porcelain"}), "");
}

// What git's workflows do between the gate and the commit: the commit the gate let through
// takes the attestation (a later pre-commit step restaged its files, an amend at a rebase's
// stop), an amend made with the hooks off takes it at the next sync, and a commit the gate did
// not let through never does (its record too old for it, one planted in the work tree where
// earlier versions kept it, one a `git commit` that git aborted after the gate left for the
// commit made next without the gate).
TEST(AttestationRoads, TheCommitTheGateLetThroughTakesItsAttestationOnEveryWorkflow) {
    const std::vector<
        std::pair<const char*, std::function<std::optional<std::string>(const SetUpRepo&)>>>
        workflows{
            {"a pre-commit step that restages files after the gate",
             [](const SetUpRepo& repo) -> std::optional<std::string> {
                 restage_after_the_gate(repo);
                 attest_change(repo, "Z", "summary of Z");
                 return commit(repo, "summary of Z", /*hooks=*/true);
             }},
            {"an amend at a rebase's edit stop",
             [](const SetUpRepo& repo) -> std::optional<std::string> {
                 attest_change(repo, "B", "summary of B");
                 commit(repo, "summary of B", /*hooks=*/true);
                 run_git(repo, {"rebase", "-q", "-i", "HEAD~2"},
                         {{"GIT_SEQUENCE_EDITOR", "sed -i 1s/^pick/edit/"}});
                 attest_change(repo, "Z", "summary of Z");
                 run_git(repo, {"commit", "-q", "--amend", "-m", "summary of Z"});
                 const std::string z = head(repo);
                 run_git(repo, {"rebase", "--continue"});
                 return z;
             }},
            {"an amend made with the hooks off, then a sync",
             [](const SetUpRepo& repo) -> std::optional<std::string> {
                 attest_change(repo, "Z", "summary of Z");
                 run_git(repo, {"-c", "core.hooksPath=", "commit", "-q", "--amend", "-m",
                                "summary of Z"});
                 const std::string z = head(repo);
                 const std::string said = take(repo, Road::by_hand);
                 EXPECT_EQ(count(said, WAITS), 0u) << said;
                 return z;
             }},
            {"a gate record older than its commit by more than a hook's run",
             [](const SetUpRepo& repo) -> std::optional<std::string> {
                 restage_after_the_gate(repo);
                 attest_change(repo, "Z", "summary of Z");
                 const auto later = std::chrono::system_clock::now() + std::chrono::hours(2);
                 const auto seconds =
                     std::chrono::duration_cast<std::chrono::seconds>(later.time_since_epoch());
                 run_git(
                     repo, {"commit", "-q", "-m", "change Z"},
                     {{"GIT_COMMITTER_DATE", "@" + std::to_string(seconds.count()) + " +0000"}});
                 return std::nullopt;
             }},
            {"a gate record planted in the work tree",
             [](const SetUpRepo& repo) -> std::optional<std::string> {
                 attest_change(repo, "Z", "summary of Z");
                 change_file(repo, "Y.txt", "Y\n");
                 const auto pending = commits::parse_attestation_yaml(
                     read_file(paths::commit_attestation(repo.root())));
                 const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch());
                 write_file(
                     repo / ".tavrin/.gate-verified",
                     "staged_diff_hash: " + (*pending)["staged_diff_hash"].as_string() +
                         "\ntree: " + std::string(text::strip(repo.repo().git({"write-tree"}))) +
                         "\nhead: " + head(repo) + "\ntime: " + std::to_string(now.count()) + "\n");
                 run_git(repo, {"commit", "-q", "--no-verify", "-m", "change Y"});
                 return std::nullopt;
             }},
            {"a commit aborted on its empty message, then one made without the gate",
             [](const SetUpRepo& repo) -> std::optional<std::string> {
                 attest_change(repo, "Z", "summary of Z");
                 EXPECT_NE(repo.git({"commit", "-q"}, {{"GIT_EDITOR", "true"}}).exit_code, 0);
                 EXPECT_TRUE(fs::exists(gate_record_of(repo)));
                 change_file(repo, "Y.txt", "Y\n");
                 run_git(repo, {"commit", "-q", "--no-verify", "-m", "change Y"});
                 return std::nullopt;
             }},
            {"a commit a later pre-commit step refused, then one made without the gate",
             [](const SetUpRepo& repo) {
                 return refused_then_one_without_the_gate(repo, "pre-commit");
             }},
            {"a commit a commit-msg hook refused, then one made without the gate",
             [](const SetUpRepo& repo) {
                 return refused_then_one_without_the_gate(repo, "commit-msg");
             }},
        };
    for (const auto& [name, workflow] : workflows) {
        SCOPED_TRACE(name);
        const SetUpRepo repo;
        commit_synced_set_up(repo);
        attest_change(repo, "A", "summary of A");
        commit(repo, "summary of A", /*hooks=*/true);
        const std::optional<std::string> z = workflow(repo);
        expect_filed_under(repo, z);
    }
}

std::string search_path(const SetUpRepo& repo) {
    for (const auto& [name, value] : repo.env())
        if (name == "PATH") return value.value_or("");
    return "";
}

// The scratch indexes under the system's temporary folder in `tmpdir`.
std::vector<fs::path> scratch_indexes(const fs::path& tmpdir) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(tmpdir))
        if (entry.path().filename().string().starts_with("tavrin-index-"))
            found.push_back(entry.path());
    return found;
}

// A sync killed while the hash search has a scratch index of its own (diff settings that git's
// plumbing does not honour make the search read a commit's tree into one; a git stand-in hangs
// there) leaves it behind; the next sync removes it and files the attestation.
TEST(AttestationRoads, WhatAKilledHashSearchLeftIsRemovedByTheNextSync) {
    const SetUpRepo repo;
    commit_set_up(repo);
    run_git(repo, {"config", "diff.noprefix", "true"});
    attest_change(repo, "Z", "summary of Z");
    const std::string z = commit(repo, "summary of Z", /*hooks=*/false);
    const TempDir tmpdir;
    const TempDir stand_in;
    const fs::path hanging = stand_in / "hanging";
    write_file(stand_in / "git", "#!/bin/sh\ncase \" $* \" in *\" read-tree \"*) echo $$ >'" +
                                     hanging.string() +
                                     "'; exec sleep 300 ;; esac\nexec /usr/bin/git \"$@\"\n");
    fs::permissions(stand_in / "git", fs::perms::owner_all, fs::perm_options::add);

    {
        PipedProcess sync({tavrin_binary().string(), "sync"}, repo.root(),
                          repo.env({{"TMPDIR", tmpdir.path().string()},
                                    {"PATH", stand_in.path().string() + ":" + search_path(repo)}}));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (!fs::exists(hanging) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(fs::exists(hanging)) << "the search never reached a scratch index";
        EXPECT_EQ(scratch_indexes(tmpdir.path()).size(), 1u);
        sync.kill();
        EXPECT_TRUE(sync.wait_for_exit(std::chrono::seconds(10)));
        ::kill(std::stoi(read_file(hanging)), SIGKILL);
    }
    ASSERT_EQ(scratch_indexes(tmpdir.path()).size(), 1u) << "killed, it could remove nothing";

    const CliResult again = run_tavrin_in_process(
        {"sync"}, {.cwd = repo.root(), .env = repo.env({{"TMPDIR", tmpdir.path().string()}})});
    EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
    EXPECT_TRUE(scratch_indexes(tmpdir.path()).empty());
    EXPECT_EQ(archived_summary(repo, z), "summary of Z");
    expect_one_record_each(repo, z);
}

// A commit killed between the gate and its post-commit hook leaves the gate's record; the sync
// that files the attestation under that commit removes it, so no later commit can take it.
TEST(AttestationRoads, TheSyncThatFilesWhatAKilledCommitLeftRemovesTheGatesRecord) {
    const SetUpRepo repo;
    commit_synced_set_up(repo);
    attest_change(repo, "Z", "summary of Z");
    const fs::path post_commit = repo / ".git/hooks/post-commit";
    const std::string hook = read_file(post_commit);
    write_file(post_commit, "#!/bin/sh\nkill -9 $PPID\n");
    repo.git({"commit", "-q", "-m", "summary of Z"});
    write_file(post_commit, hook);
    const std::string z = head(repo);
    ASSERT_TRUE(fs::exists(gate_record_of(repo)));
    ASSERT_TRUE(fs::exists(paths::commit_attestation(repo.root())));

    take(repo, Road::by_hand);
    EXPECT_FALSE(fs::exists(gate_record_of(repo)));
    expect_filed_under(repo, z);
}

// A post-commit hook that files the pending attestation under the older commit it describes
// (made with the hooks off) records the commit it runs for too, and says which went where.
TEST(AttestationRoads, APostCommitThatFilesUnderAnOlderCommitRecordsItsOwnToo) {
    const SetUpRepo repo;
    commit_set_up(repo);
    attest_change(repo, "Z", "summary of Z");
    const std::string z = commit(repo, "summary of Z", /*hooks=*/false);
    change_file(repo, "W.txt", "W\n");
    // The gate is skipped, git's post-commit hook is not.
    const GitRun made = repo.git({"commit", "-q", "--no-verify", "-m", "change W"});
    ASSERT_EQ(made.exit_code, 0) << made.output;
    const std::string w = head(repo);
    EXPECT_NE(made.output.find("[tavrin] Attestation filed under " + z.substr(0, 12) +
                               ", the commit it describes."),
              std::string::npos)
        << made.output;
    EXPECT_NE(made.output.find("[tavrin] Commit record saved and uploaded."), std::string::npos)
        << made.output;
    EXPECT_EQ(made.output.find("Attestation saved"), std::string::npos) << made.output;
    EXPECT_EQ(logged(repo)[w], std::vector<std::string>{"change W"});
    EXPECT_EQ(uploaded(repo)[w], std::vector<std::string>{"change W"});
    expect_one_record_each(repo, z);
}

// The hook's entry run by hand, where no commit was just made, files nothing under HEAD: not an
// unrecorded HEAD made with the hooks off, nor the HEAD a gate that verified the attestation
// stood on before git aborted the commit.
TEST(AttestationRoads, TheHooksSyncRunByHandFilesNothingUnderHead) {
    const SetUpRepo repo;
    commit_set_up(repo);
    change_file(repo, "W.txt", "W\n");
    const std::string w = commit(repo, "change W", /*hooks=*/false);
    attest_change(repo, "Z", "summary of Z");
    const GitRun aborted = repo.git({"commit", "-q", "-m", ""});
    ASSERT_NE(aborted.exit_code, 0) << "git refuses an empty message after the gate has run";

    const std::string said = take(repo, Road::hook_sync);
    EXPECT_EQ(count(said, WAITS), 1u) << said;
    EXPECT_TRUE(fs::exists(paths::commit_attestation(repo.root())));
    const auto lines = logged(repo);
    EXPECT_FALSE(lines.contains(w)) << "left to the catch-up";

    const std::string z = commit(repo, "summary of Z", /*hooks=*/true);
    EXPECT_EQ(logged(repo)[z], std::vector<std::string>{"summary of Z"});
    EXPECT_EQ(archived_summary(repo, z), "summary of Z");
}

// An amended commit's staged diff is taken against the commit it amends, its patch against that
// commit's parent: only the gate's record of what it verified ties the attestation to it.
TEST(AttestationRoads, AnAmendedCommitTakesTheAttestationTheGateVerifiedForIt) {
    const SetUpRepo repo;
    commit_set_up(repo);
    attest_change(repo, "A", "summary of A");
    const std::string a = commit(repo, "summary of A", /*hooks=*/true);
    attest_change(repo, "Z", "summary of Z");
    const GitRun amended = repo.git({"commit", "-q", "--amend", "-m", "summary of Z"});
    ASSERT_EQ(amended.exit_code, 0) << amended.output;
    const std::string z = head(repo);
    ASSERT_NE(z, a);
    EXPECT_NE(amended.output.find("[tavrin] Attestation saved and uploaded."), std::string::npos)
        << amended.output;
    EXPECT_EQ(archived_summary(repo, a), "summary of A") << "the amended commit keeps its own";
    expect_one_record_each(repo, z);
    EXPECT_FALSE(fs::exists(gate_record_of(repo)));
}

// The filing's patch of a commit is the staged diff the attestation was written for, whatever
// the repository's diff settings and whatever the change: each attested, committed with the
// hooks off and filed by a sync by hand under that very commit.
TEST(AttestationRoads, ACommitMadeWithTheHooksOffTakesItsAttestationWhateverTheDiff) {
    const struct {
        const char* what;
        std::vector<std::pair<std::string, std::string>> settings;
        std::function<void(const SetUpRepo&)> change;
        bool empty = false;
    } cases[] = {
        {"a root commit",
         {},
         [](const SetUpRepo& repo) {
             run_git(repo, {"add", "-A"});
         }},
        {"diff.mnemonicPrefix",
         {{"diff.mnemonicPrefix", "true"}},
         [](const SetUpRepo& repo) { change_file(repo, "CLAUDE.md", "# Notes\n"); }},
        {"diff.noprefix",
         {{"diff.noprefix", "true"}},
         [](const SetUpRepo& repo) { change_file(repo, "CLAUDE.md", "# More notes\n"); }},
        {"a rename under diff.renames=false",
         {{"diff.renames", "false"}},
         [](const SetUpRepo& repo) {
             run_git(repo, {"mv", "CLAUDE.md", "NOTES.md"});
         }},
        {"diff.algorithm=histogram",
         {{"diff.algorithm", "histogram"}},
         [](const SetUpRepo& repo) { change_file(repo, "list.txt", "a\nb\nc\nd\ne\nf\ng\nh\n"); }},
        {"diff.context=1",
         {{"diff.context", "1"}},
         [](const SetUpRepo& repo) { change_file(repo, "list.txt", "a\nB\nc\nd\ne\nf\nG\nh\n"); }},
        {"a rename",
         {},
         [](const SetUpRepo& repo) {
             run_git(repo, {"mv", "list.txt", "letters.txt"});
         }},
        {"a mode change",
         {},
         [](const SetUpRepo& repo) {
             fs::permissions(repo / "letters.txt", fs::perms::owner_exec, fs::perm_options::add);
             run_git(repo, {"add", "letters.txt"});
         }},
        {"a binary file",
         {},
         [](const SetUpRepo& repo) {
             change_file(repo, "image.bin", std::string("\x89PNG\0\x01\x02\0", 8));
         }},
        {"a file with CR LF line ends",
         {},
         [](const SetUpRepo& repo) { change_file(repo, "windows.txt", "one\r\ntwo\r\n"); }},
        {"an empty commit", {}, [](const SetUpRepo&) {}, /*empty=*/true},
    };
    const SetUpRepo repo;
    ASSERT_EQ(repo.setup_run().exit_code, 0) << repo.setup_run().err;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& [key, value] : c.settings) run_git(repo, {"config", key, value});
        c.change(repo);
        const std::string summary = std::string("the change: ") + c.what;
        const CliResult attested = repo.attest(summary);
        ASSERT_EQ(attested.exit_code, 0) << attested.out << attested.err;
        std::vector<std::string> args{"-c", "core.hooksPath=", "commit", "-q", "-m", summary};
        if (c.empty) args.push_back("--allow-empty");
        run_git(repo, args);

        const std::string said = take(repo, Road::by_hand);
        EXPECT_EQ(count(said, WAITS), 0u) << said;
        EXPECT_FALSE(fs::exists(paths::commit_attestation(repo.root())));
        EXPECT_EQ(archived_summary(repo, head(repo)), summary);
        EXPECT_EQ(logged(repo)[head(repo)], std::vector<std::string>{summary});
        for (const auto& [key, value] : c.settings) run_git(repo, {"config", "--unset", key});
    }
}

}  // namespace
}  // namespace tavrin::test
