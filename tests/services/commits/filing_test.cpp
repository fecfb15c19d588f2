#include "tavrin/services/commits/filing.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agents/scripted_adapter.hpp"
#include "support/at_once.hpp"
#include "support/piped_process.hpp"
#include "support/process_ids.hpp"
#include "support/temp.hpp"
#include "tavrin/agents/adapter_registry.hpp"
#include "tavrin/core/git_identity.hpp"
#include "tavrin/hooks/hook_scripts.hpp"
#include "tavrin/services/commits/attestation_log.hpp"
#include "tavrin/services/commits/capture.hpp"
#include "tavrin/services/commits/gate_record.hpp"
#include "tavrin/services/commits/record_writer.hpp"
#include "tavrin/services/process_ledger/process_ledger.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/sidecar_lock.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::commits {
namespace {

using repository_files::RepositoryFiles;
using test::ended_process_id;
using test::PipedProcess;
using test::read_file;
using test::ScriptedAdapter;
using test::TempRepo;
using test::write_file;

std::string compact(const Value& value) {
    return json::dump(value, {.layout = json::Layout::compact});
}

class Filing : public ::testing::Test {
  protected:
    RepositoryFiles files() const { return RepositoryFiles(repo_.path()); }
    Filing() {
        repo_.write(".gitignore", ".tavrin/\n.tavrinlog\n");
        repo_.commit("ignore the tool's files");
    }

    std::string commit(const std::string& file, const std::string& content) {
        repo_.write(file, content);
        return repo_.commit("change " + file);
    }
    void pending(const std::string& yaml) {
        write_file(paths::commit_attestation(repo_.path()), yaml);
    }
    Map archived(const std::string& commit) {
        return yaml::load(read_file(archive_file(paths::attestations_dir(repo_.path()), commit)))
            .as_map();
    }
    std::string head() { return repo_.git({"rev-parse", "HEAD"}).substr(0, 40); }
    // How many lines of the log hold `commit`.
    std::size_t lines_of(const std::string& commit) {
        const std::string text = read_file(paths::log_jsonl(repo_.path()));
        std::size_t count = 0;
        for (std::size_t at = 0; (at = text.find(commit, at)) != std::string::npos; ++at) ++count;
        return count;
    }

    test::TempHome home_;
    TempRepo repo_;
    adapter_registry::ScopedAdapterRegistry no_agents_{{}};
};

TEST_F(Filing, WithoutAPendingFileNothingHappens) {
    write_file(repo_ / ".tavrinlog", "{}\n");
    const AttestationResult result = process_pending_attestation(files());
    EXPECT_FALSE(result.found);
    EXPECT_TRUE(fs::exists(repo_ / ".tavrinlog"));
    EXPECT_FALSE(fs::exists(paths::platform_dir(repo_.path())));
}

TEST_F(Filing, AnEmptyAttestationIsFiledWithItsEnrichment) {
    const std::string full = head();
    for (const char* content : {"", "---\n---\n"}) {
        pending(content);
        const AttestationResult result = process_pending_attestation(
            files(), {.commit_override = full, .replace_existing = true});
        EXPECT_TRUE(result.found && !result.error) << content;
        EXPECT_EQ(result.matched_commit, full) << content;  // the caller's commit
        EXPECT_EQ(
            compact(archived(full)),
            R"({"rules":{"available":null},"developer":{"git_author_name":"Test User","git_author_email":"test@example.com"}})")
            << content;
        EXPECT_FALSE(fs::exists(paths::commit_attestation(repo_.path())));
    }
}

// What the attest command records: the hash of the staged diff, just before the commit.
std::string staged_hash_then_commit(const TempRepo& repo, const std::string& file,
                                    const std::string& content, std::string& commit) {
    repo.write(file, content);
    repo.git({"add", file});
    const std::string hash = git_identity::diff_hash(repo.git({"diff", "--staged"}));
    commit = repo.commit("change " + file);
    return hash;
}

TEST_F(Filing, TheDiffHashPicksTheCommitTheAttestationDescribes) {
    std::string described, later;
    const std::string hash =
        staged_hash_then_commit(repo_, "a.txt", "windows\r\nends\r\n", described);
    later = commit("b.txt", "b");

    const struct {
        std::string yaml;
        std::optional<std::string> override_commit, filed_under;
    } cases[] = {
        {"staged_diff_hash: " + hash + "\n", later, described},
        {"staged_diff_hash: ''\ndiff_hash: " + hash + "\n", std::nullopt, described},
        {"staged_diff_hash: " + std::string(64, '0') + "\n", later, later},
        {"staged_diff_hash: " + std::string(64, '0') + "\n", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        pending(c.yaml);
        const AttestationResult result =
            process_pending_attestation(files(), {.commit_override = c.override_commit});
        EXPECT_EQ(result.matched_commit, c.filed_under) << c.yaml;
        EXPECT_EQ(result.waits_for_commit(), !c.filed_under) << c.yaml;
        EXPECT_EQ(fs::exists(paths::commit_attestation(repo_.path())), !c.filed_under) << c.yaml;
        EXPECT_TRUE(fs::exists(
            archive_file(paths::attestations_dir(repo_.path()), c.filed_under.value_or(later))))
            << c.yaml;
    }
}

// The gate's record of what it verified, where the gate leaves it: git's own folder. By default
// it names this process's parent as the `git` whose commit it ran in, as the gate of the commit
// a hook runs for names the git the hook runs within.
std::string gate_record(const std::string& hash, const std::string& tree, const std::string& head,
                        std::optional<std::int64_t> time,
                        std::optional<pid_t> git_process = ::getppid()) {
    return "staged_diff_hash: " + hash + "\ntree: " + tree + "\nhead: " + head + "\n" +
           (time ? "time: " + std::to_string(*time) + "\n" : "") +
           (git_process ? "git_process: " + std::to_string(*git_process) + "\n" : "");
}

// The commit a hook runs for takes an attestation that its own patch does not describe (an
// amended commit, files a later pre-commit step restaged) only on the gate's word: the record
// the gate left of what it let through, which the filing of a hook within the same `git` run
// takes whatever it decides. A record of another run (one git aborted, or a run still going
// beside this process) is neither taken nor removed. A commit git's sequencer replays is never
// taken for one it let through, unless it holds the very tree the gate was handed (an amend at
// a rebase's stop).
TEST_F(Filing, TheCommitJustMadeTakesAnAttestationItsPatchDoesNotGiveOnlyOnTheGatesRecord) {
    enum class Head { parent, made, other };
    enum class Run { within, ended, beside, unnamed };
    const struct {
        const char* what;
        bool record = true;
        bool own_hash = true;
        bool own_tree = true;
        Head head = Head::parent;
        std::optional<std::int64_t> age = 0;
        bool sequencer_at_work = false;
        Run run = Run::within;
        bool filed = false;
    } cases[] = {
        {.what = "no record", .record = false},
        // Files restaged on the recorded head, as the commit's own hook would take them.
        {.what = "a record of a git run that has ended", .own_tree = false, .run = Run::ended},
        {.what = "a record of a git run this process does not run within",
         .own_tree = false,
         .run = Run::beside},
        {.what = "a record that names no git run", .own_tree = false, .run = Run::unnamed},
        {.what = "a record of another hash", .own_hash = false},
        {.what = "a record from before the commit", .head = Head::made},
        {.what = "a record older than the commit by more than a hook's run",
         .age = GATE_RECORD_LIFETIME.count() + 1},
        {.what = "a record without its time", .age = std::nullopt},
        {.what = "another tree on another head", .own_tree = false, .head = Head::other},
        {.what = "files restaged on the recorded head", .own_tree = false, .filed = true},
        {.what = "files restaged while git's sequencer replays commits",
         .own_tree = false,
         .sequencer_at_work = true},
        {.what = "an amend at a rebase's stop",
         .head = Head::other,
         .sequencer_at_work = true,
         .filed = true},
        {.what = "the gate's record of this commit", .filed = true},
    };
    const fs::path record_file = repo_ / ".git" / hook_scripts::GATE_RECORD_NAME;
    const fs::path rebasing = repo_ / ".git" / "rebase-merge";
    const std::string hash(64, '1');
    const PipedProcess beside({"/bin/cat"}, repo_.path(), {});
    const std::optional<pid_t> runs[] = {::getppid(), ended_process_id(), beside.pid(),
                                         std::nullopt};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(record_file);
        const std::string parent = head();
        const std::string made = commit("case" + std::to_string(++n) + ".txt", c.what);
        const std::string tree = repo_.git({"rev-parse", made + "^{tree}"}).substr(0, 40);
        const std::int64_t committed = std::stoll(repo_.git({"log", "-1", "--format=%ct", made}));
        const std::string heads[] = {parent, made, std::string(40, '7')};
        pending("summary: " + std::string(c.what) + "\nstaged_diff_hash: " + hash + "\n");
        if (c.record)
            write_file(record_file,
                       gate_record(c.own_hash ? hash : std::string(64, '2'),
                                   c.own_tree ? tree : std::string(40, '0'),
                                   heads[static_cast<int>(c.head)],
                                   c.age ? std::optional(committed - *c.age) : std::nullopt,
                                   runs[static_cast<int>(c.run)]));
        if (c.sequencer_at_work) fs::create_directories(rebasing);
        const AttestationResult result = file_for_commit_just_made(files(), made);
        fs::remove_all(rebasing);
        EXPECT_EQ(result.matched_commit, c.filed ? std::optional(made) : std::nullopt);
        EXPECT_EQ(result.waits_for_commit(), !c.filed);
        // Taken once, by a hook of its own run only; one without its time says of no run.
        EXPECT_EQ(fs::exists(record_file), c.record && (c.run != Run::within || !c.age));
        if (c.filed) {
            EXPECT_EQ(archived(made)["summary"], Value(c.what));
        }
    }
}

// The gate's word settles it: the commit just made takes the attestation the gate verified for
// it before any other commit is searched, even where an older one's patch gives the same hash.
TEST_F(Filing, TheGatesRecordOfTheCommitJustMadeGoesBeforeTheSearch) {
    std::string older;
    const std::string hash = staged_hash_then_commit(repo_, "a.txt", "a\n", older);
    const std::string made = commit("b.txt", "b");
    const std::string tree = repo_.git({"rev-parse", made + "^{tree}"}).substr(0, 40);
    write_file(repo_ / ".git" / hook_scripts::GATE_RECORD_NAME,
               gate_record(hash, tree, older, std::time(nullptr)));
    pending("summary: verified\nstaged_diff_hash: " + hash + "\n");

    const AttestationResult result = file_for_commit_just_made(files(), made);
    EXPECT_EQ(result.matched_commit, made);
    EXPECT_EQ(archived(made)["summary"], Value("verified"));
    EXPECT_FALSE(fs::exists(archive_file(paths::attestations_dir(repo_.path()), older)));
}

// A record in the work tree, where earlier versions' gates left it and where a clone can put
// one, is never read: it ties no attestation to the commit just made, and stays as it is.
TEST_F(Filing, AGateRecordInTheWorkTreeIsNeverRead) {
    const std::string parent = head();
    const std::string made = commit("a.txt", "a");
    const std::string tree = repo_.git({"rev-parse", made + "^{tree}"}).substr(0, 40);
    const std::string hash(64, '1');
    const std::string record = gate_record(hash, tree, parent, std::time(nullptr));
    write_file(repo_ / ".tavrin/.gate-verified", record);
    pending("summary: planted record\nstaged_diff_hash: " + hash + "\n");

    const AttestationResult result = file_for_commit_just_made(files(), made);
    EXPECT_EQ(result.matched_commit, std::nullopt);
    EXPECT_TRUE(result.waits_for_commit());
    EXPECT_EQ(read_file(repo_ / ".tavrin/.gate-verified"), record);
}

TEST_F(Filing, TheFirstCommitOfARepositoryCanMatch) {
    TempRepo fresh(/*with_initial_commit=*/false);
    std::string root;
    const std::string hash = staged_hash_then_commit(fresh, "first.txt", "first\n", root);
    write_file(paths::commit_attestation(fresh.path()), "staged_diff_hash: " + hash + "\n");
    EXPECT_EQ(process_pending_attestation(RepositoryFiles(fresh.path())).matched_commit, root);
}

TEST_F(Filing, TheProcessSectionComesFromTheChangesLedger) {
    const std::string full = head();
    const std::string specs = "provenance:\n  tavrin_change_specs: [feat-x]\n";
    const std::string written = "process:\n  slug: feat-x\n  tier: written-by-agent\n";

    // A live ledger replaces what the agent wrote, then is sealed and archived with the record.
    process_ledger::mark_milestone(repo_.path(), "feat-x", "review-clean");
    pending(specs + written);
    process_pending_attestation(files(), {.commit_override = full});
    Map record = archived(full);
    EXPECT_EQ(record["process"]["tier"].as_string(), "milestone");
    EXPECT_EQ(record["process"]["ledger"]["records"].as_int(), 1);
    EXPECT_TRUE(fs::exists(paths::archived_ledger(repo_.path(), full)));
    EXPECT_TRUE(process_ledger::in_flight_slugs(repo_.path()).empty());

    // Filed again for the same commit: the ledger is gone, its segment is there: kept as written.
    pending(specs + written);
    process_pending_attestation(files(), {.commit_override = full, .replace_existing = true});
    EXPECT_EQ(archived(full)["process"]["tier"].as_string(), "written-by-agent");

    // Another commit, no ledger, no segment: the unfounded section goes.
    const std::string other = commit("c.txt", "c");
    pending(written);
    process_pending_attestation(files(), {.commit_override = other});
    EXPECT_FALSE(archived(other).contains("process"));

    // No slug at all: what the agent wrote stays.
    pending("process:\n  tier: free-form\n");
    process_pending_attestation(files(), {.commit_override = other, .replace_existing = true});
    EXPECT_EQ(archived(other)["process"]["tier"].as_string(), "free-form");
}

TEST_F(Filing, AnUpgradeKeepsTheBranchTheCommitWasMadeOn) {
    repo_.git({"checkout", "-q", "-b", "feat/x"});
    const std::string full = commit("a.txt", "a");
    capture_commit(files(), full, {.consume_pending = false});
    repo_.git({"checkout", "-q", "main"});
    pending("summary: upgraded\n");
    process_pending_attestation(files(), {.commit_override = full, .replace_existing = true});
    auto line = logged_entry(files(), full);
    EXPECT_EQ((*line)["branch"].as_string(), "feat/x");
    EXPECT_EQ((*line)["summary"].as_string(), "upgraded");
    EXPECT_EQ(read_attestation_log(files()).size(), 1u);
}

// A commit that already holds a line (an unattested capture by a hook or the catch-up) keeps
// one line when its attestation is filed: rewritten in place on the branch it was made on, and
// unsynced again so that the attested record uploads.
TEST_F(Filing, AnAttestationForACommitAlreadyLoggedRewritesItsOneLine) {
    const fs::path log = paths::log_jsonl(repo_.path());
    repo_.git({"checkout", "-q", "-b", "feat/x"});
    const std::string made = commit("a.txt", "a");
    capture_commit(files(), made, {.consume_pending = false});
    mark_synced(files(), List{Value(Map{{"commit", made}})});
    repo_.git({"checkout", "-q", "main"});

    pending("summary: attested\n");
    EXPECT_EQ(
        process_pending_attestation(files(), {.commit_override = made, .replace_existing = true})
            .matched_commit,
        made);
    EXPECT_EQ(lines_of(made), 1u);
    EXPECT_EQ(read_attestation_log(files()).size(), 1u) << "unsynced again";
    Map line = *logged_entry(files(), made);
    EXPECT_EQ(line["branch"].as_string(), "feat/x");
    EXPECT_EQ(line["summary"].as_string(), "attested");
    EXPECT_FALSE(line.contains("event"));

    // No hash to match: a commit that holds its record already is no commit just made, and
    // its line stays as it is, whichever road files.
    const std::string head_commit = commit("b.txt", "b");
    capture_commit(files(), head_commit, {.consume_pending = false});
    const std::string held = read_file(log);
    pending("summary: for HEAD\n");
    EXPECT_TRUE(process_pending_attestation(files()).waits_for_commit());
    EXPECT_TRUE(file_for_commit_just_made(files(), head_commit).waits_for_commit());
    EXPECT_EQ(read_file(log), held);
    EXPECT_TRUE(fs::exists(paths::commit_attestation(repo_.path())));
}

// At a session start the pending attestation may be for a commit still to come: it is filed only
// when its hash names a commit already made, and left as it is otherwise.
TEST_F(Filing, AFilingForACommitAlreadyMadeLeavesAnAttestationForTheNextOneAlone) {
    repo_.write("a.txt", "a");
    repo_.git({"add", "a.txt"});
    pending("staged_diff_hash: " + git_identity::diff_hash(repo_.git({"diff", "--staged"})) + "\n");
    const auto before = test::snapshot_files(paths::repo_dir(repo_.path()));
    const AttestationResult waiting = process_pending_attestation(files());
    EXPECT_TRUE(waiting.waits_for_commit());
    EXPECT_EQ(test::snapshot_files(paths::repo_dir(repo_.path())), before);

    const std::string made = repo_.commit("change a.txt");
    EXPECT_EQ(process_pending_attestation(files()).matched_commit, made);
    EXPECT_FALSE(fs::exists(paths::commit_attestation(repo_.path())));
    EXPECT_TRUE(logged_entry(files(), made));
}

// A second filing of one attestation (its pending file could not be deleted) goes under its
// commit again; another attestation of the same diff waits for a commit of its own.
TEST_F(Filing, OnlyTheSameAttestationIsFiledAgainOverItsCommit) {
    std::string made;
    const std::string hash = staged_hash_then_commit(repo_, "a.txt", "a\n", made);
    const std::string filed =
        "staged_diff_hash: " + hash + "\ntimestamp: 2024-05-01T10:00:00Z\nsummary: first\n";
    for (int filing = 0; filing < 2; ++filing) {
        pending(filed);
        EXPECT_EQ(process_pending_attestation(files()).matched_commit, made) << filing;
    }
    for (const char* other : {"timestamp: 2024-05-01T10:00:01Z\nsummary: first\n",
                              "timestamp: 2024-05-01T10:00:00Z\nsummary: second\n"}) {
        pending("staged_diff_hash: " + hash + "\n" + other);
        EXPECT_TRUE(process_pending_attestation(files()).waits_for_commit()) << other;
    }
    EXPECT_EQ((*logged_entry(files(), made))["summary"], Value("first"));
}

TEST_F(Filing, ALegacyLogContributesOnlyCleanLinesOfThisRepository) {
    const std::string full = head();
    const std::string foreign(40, 'f');
    write_file(repo_ / ".tavrinlog",
               "{\"commit\":\"" + full + "\",\"summary\":\"kept\",\"attestation\":{\"x\":1}," +
                   "\"raw_attestation\":\"y\",\"synced\":false}\n" + "{\"commit\":\"" + foreign +
                   "\",\"summary\":\"foreign\"}\n" + "{\"commit\":\"HEAD\"}\nnot json\n[1]\n");
    pending("summary: s\n");
    process_pending_attestation(files(), {.commit_override = commit("a.txt", "a")});
    EXPECT_FALSE(fs::exists(repo_ / ".tavrinlog"));
    const std::string log = read_file(paths::log_jsonl(repo_.path()));
    EXPECT_EQ(log.find("foreign"), std::string::npos);
    EXPECT_EQ(log.find("attestation\""), std::string::npos);
    EXPECT_EQ(log.substr(0, log.find('\n')),
              "{\"commit\": \"" + full + "\", \"summary\": \"kept\", \"synced\": false}");
}

// What git tracks came with the repository: a committed pending attestation is nobody's here
// and is never filed (the commit is recorded as if none were pending), nor is a committed ledger
// the change's process.
TEST_F(Filing, WhatGitTracksIsNeverFiled) {
    const std::string full = head();
    pending("summary: planted\n");
    repo_.git({"add", "-f", ".tavrin/.commit-attestation.yaml"});
    repo_.git({"commit", "-q", "-m", "carried"});
    const AttestationResult planted = file_for_commit_just_made(files(), head());
    EXPECT_FALSE(planted.found);
    EXPECT_FALSE(fs::exists(paths::attestations_dir(repo_.path())));
    EXPECT_TRUE(fs::exists(paths::commit_attestation(repo_.path())));
    repo_.git({"rm", "-q", "--cached", ".tavrin/.commit-attestation.yaml"});

    process_ledger::mark_milestone(repo_.path(), "feat-x", "review-clean");
    const fs::path ledger = paths::ledger_jsonl(repo_.path(), "feat-x");
    repo_.git({"add", "-f", ledger.lexically_relative(repo_.path()).string()});
    pending("provenance:\n  tavrin_change_specs: [feat-x]\nprocess:\n  slug: feat-x\n");
    const AttestationResult filed = process_pending_attestation(files(), {.commit_override = full});
    ASSERT_EQ(filed.matched_commit, full);
    EXPECT_FALSE(archived(full).contains("process"));
    EXPECT_TRUE(fs::exists(ledger));
    EXPECT_FALSE(fs::exists(paths::archived_ledger(repo_.path(), full)));
}

TEST_F(Filing, FailuresKeepThePendingFile) {
    pending("summary: s\n");
    write_file(paths::attestations_dir(repo_.path()), "a file where the archive belongs");
    const AttestationResult result =
        process_pending_attestation(files(), {.commit_override = head()});
    EXPECT_TRUE(result.found);
    ASSERT_TRUE(result.error);
    EXPECT_TRUE(fs::exists(paths::commit_attestation(repo_.path())));
}

// Filings of one pending attestation at once (a commit's hook beside a sync by hand, a session
// start or the MCP server's sync): one of them files it, the others find it gone, and its commit
// has one line, its own. Every other round starts from the unattested line a capture wrote first,
// which the attested record replaces.
TEST_F(Filing, FilingsOfOneAttestationAtOnceGiveItsCommitOneLine) {
    constexpr int ROUNDS = 6;
    constexpr int FILERS = 6;
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(round);
        std::string made;
        const std::string change = "change-" + std::to_string(round) + ".txt";
        const std::string hash = staged_hash_then_commit(repo_, change, "x\n", made);
        if (round % 2 == 1) capture_commit(files(), made, {.consume_pending = false});
        const std::string summary = "round " + std::to_string(round);
        pending("staged_diff_hash: " + hash + "\nsummary: " + summary + "\n");
        // All of them read the pending file at once.
        const std::vector<int> statuses = test::fork_at_once(FILERS, [&](int filer) {
            const AttestationResult filed = filer % 2 == 0
                                                ? process_pending_attestation(files())
                                                : file_for_commit_just_made(files(), made);
            return filed.matched_commit == made ? 0 : filed.found ? 2 : 1;
        });
        std::map<int, int> outcomes;  // 0 filed it, 1 found it gone, 2 anything else
        for (int status : statuses) ++outcomes[status];
        EXPECT_EQ(outcomes, (std::map<int, int>{{0, 1}, {1, FILERS - 1}}));
        EXPECT_EQ(lines_of(made), 1u);
        const Map line = *logged_entry(files(), made);
        EXPECT_EQ(line["summary"], Value(summary));
        EXPECT_FALSE(line.contains("event"));
        EXPECT_EQ(archived(made)["summary"], Value(summary));
        EXPECT_FALSE(fs::exists(paths::commit_attestation(repo_.path())));
    }
}

// The lock is the one the filing never goes without: after its wait the attestation stays
// pending for the next filing, nothing is written, and the result says why.
TEST_F(Filing, AFilingThatCannotHaveTheLogsLockFilesNothing) {
    std::string made;
    const std::string hash = staged_hash_then_commit(repo_, "a.txt", "a\n", made);
    pending("staged_diff_hash: " + hash + "\nsummary: waits\n");
    AttestationResult filed;
    {
        const sidecar_lock::SidecarLock elsewhere(paths::log_jsonl(repo_.path()));
        ASSERT_TRUE(elsewhere.acquired());
        filed = process_pending_attestation(files());
    }
    ASSERT_TRUE(filed.error);
    EXPECT_NE(filed.error->find("busy"), std::string::npos) << *filed.error;
    EXPECT_FALSE(filed.matched_commit);
    EXPECT_FALSE(logged_entry(files(), made));
    EXPECT_TRUE(fs::exists(paths::commit_attestation(repo_.path())));
    EXPECT_EQ(process_pending_attestation(files()).matched_commit, made);
}

// Filed, such a document would be an empty record in place of the commit's own.
TEST_F(Filing, AnAttestationThatIsNoMappingIsNeverFiledAndStays) {
    const std::string full = head();
    capture_commit(files(), full);
    const fs::path log = paths::log_jsonl(repo_.path());
    const std::string held_log = read_file(log);
    const std::string held_archive =
        read_file(archive_file(paths::attestations_dir(repo_.path()), full));
    const struct {
        const char* content;
        const char* what;
    } cases[] = {
        {"not: [valid\n", "not valid YAML"},
        {"---\nsummary: \"unclosed\n---\n", "not valid YAML"},
        {"- not\n- a map\n", "not a mapping"},
        {"just some words\n", "not a mapping"},
    };
    for (const auto& c : cases) {
        pending(c.content);
        const AttestationResult result = process_pending_attestation(files());
        EXPECT_TRUE(result.found && result.unusable) << c.content;
        EXPECT_EQ(result.error, std::string(".tavrin/.commit-attestation.yaml is ") + c.what +
                                    "; it stays for you to mend or remove")
            << c.content;
        EXPECT_FALSE(result.matched_commit) << c.content;
        EXPECT_EQ(read_file(paths::commit_attestation(repo_.path())), c.content);
    }
    EXPECT_EQ(read_file(log), held_log);
    EXPECT_EQ(read_file(archive_file(paths::attestations_dir(repo_.path()), full)), held_archive);
}

// ---- Enrichment ----------------------------------------------------------------------------

class Enrichment : public ::testing::Test {
  protected:
    RepositoryFiles files() const { return RepositoryFiles(repo_.path()); }
    Enrichment() {
        auto claude = std::make_unique<ScriptedAdapter>("claude-code", std::vector<std::string>{},
                                                        "anthropic");
        claude->detects = true;
        claude->session = "cc-1";
        claude->telemetry_by_session["cc-1"] = {.model = "opus"};
        claude_ = claude.get();
        std::vector<std::unique_ptr<adapter::AgentAdapter>> list;
        list.push_back(std::move(claude));
        registry_ = std::make_unique<adapter_registry::ScopedAdapterRegistry>(std::move(list));
    }

    Map enriched(Map parsed) {
        enrich_attestation(parsed, files());
        return parsed;
    }

    test::TempHome home_;
    TempRepo repo_;
    ScriptedAdapter* claude_ = nullptr;
    std::unique_ptr<adapter_registry::ScopedAdapterRegistry> registry_;
};

TEST_F(Enrichment, FillsWhatTheEnvironmentKnowsAndKeepsWhatTheAgentSet) {
    Map result = enriched(Map{{"rules", List{"x"}}, {"developer", Map{}}});
    EXPECT_EQ(compact(result["rules"]), R"({"available":null})");
    EXPECT_EQ(result["developer"]["git_author_name"].as_string(), "Test User");
    EXPECT_EQ(result["agent"].as_string(), "claude-code");
    EXPECT_EQ(result["agent_provider"].as_string(), "anthropic");
    EXPECT_EQ(result["agent_session_id"].as_string(), "cc-1");
    EXPECT_EQ(result["telemetry"]["source"].as_string(), "adapter_direct");
    EXPECT_EQ(result["telemetry"]["model"].as_string(), "opus");

    result = enriched(Map{{"agent", "Claude Code"},
                          {"developer", Map{{"git_author_name", "Agent Says"}}},
                          {"telemetry", Map{{"model", "own"}}},
                          {"agent_session_id", "own-session"}});
    EXPECT_EQ(result["agent"].as_string(), "claude-code");
    EXPECT_FALSE(result.contains("agent_provider"));
    EXPECT_EQ(result["developer"]["git_author_name"].as_string(), "Agent Says");
    EXPECT_EQ(result["telemetry"]["model"].as_string(), "own");
    EXPECT_EQ(result["agent_session_id"].as_string(), "own-session");
}

TEST_F(Enrichment, RulesAvailabilityCountsOnlyATrustworthyCache) {
    const fs::path platform = paths::platform_dir(repo_.path());
    write_file(platform / "tavrinrules.yaml",
               "principles: {a: {}, b: {}}\nconstraints: {c: {}}\nprocess: {d: {}}\n");
    EXPECT_EQ(enriched(Map{{"rules", Map{{"checked", true}, {"available", 99}}}})["rules"],
              Value(Map{{"checked", true}, {"available", 3}}));
    write_file(platform / "config.yaml", "cache:\n  fetch_status:\n    tavrinrules: 500\n");
    EXPECT_TRUE(enriched(Map{})["rules"]["available"].is_null());
}

TEST_F(Enrichment, WithoutARunningAgentTheAgentStaysAsWritten) {
    claude_->detects = false;
    const Map result = enriched(Map{{"agent", "Claude"}});
    EXPECT_EQ(result.find("agent")->as_string(), "Claude");
    EXPECT_FALSE(result.contains("telemetry"));
    EXPECT_FALSE(result.contains("agent_session_id"));
}

// At a session start the running agent is the session starting: a commit made before it (with
// git's hooks off) keeps what its attestation says and takes nothing of that session.
TEST_F(Enrichment, AFilingAtASessionStartTakesNothingOfTheSessionStarting) {
    repo_.write(".gitignore", ".tavrin/\n");
    repo_.commit("ignore the tool's files");
    repo_.write("a.txt", "a");
    repo_.git({"add", "a.txt"});
    write_file(paths::commit_attestation(repo_.path()),
               "agent: gemini-cli\nstaged_diff_hash: " +
                   git_identity::diff_hash(repo_.git({"diff", "--staged"})) + "\n");
    const std::string made = repo_.commit("change a.txt");
    const AttestationResult filed =
        process_pending_attestation(files(), {.attribute_running_agent = false});
    ASSERT_EQ(filed.matched_commit, made);
    const Map record =
        yaml::load(read_file(archive_file(paths::attestations_dir(repo_.path()), made))).as_map();
    EXPECT_EQ(record["agent"], Value("gemini-cli"));
    EXPECT_FALSE(record.contains("agent_session_id"));
    EXPECT_FALSE(record.contains("telemetry"));
    EXPECT_FALSE(record.contains("agent_provider"));
    EXPECT_EQ(record["developer"]["git_author_name"], Value("Test User"));
}

TEST_F(Enrichment, AnAgentWithoutTelemetryLeavesItOut) {
    claude_->session = "unknown-session";
    const Map result = enriched(Map{{"telemetry", Map{}}});
    EXPECT_EQ(result.find("agent_session_id")->as_string(), "unknown-session");
    EXPECT_FALSE(result.find("telemetry")->truthy());
}

}  // namespace
}  // namespace tavrin::commits
