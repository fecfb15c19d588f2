#include "tavrin/hooks/hook_scripts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "hooks/hook_repo.hpp"
#include "support/cli_runner.hpp"
#include "support/python_oracle.hpp"
#include "support/temp.hpp"
#include "tavrin/core/attestation_fields.hpp"
#include "tavrin/core/git_identity.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/subprocess.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::hook_scripts {
namespace {

namespace fs = std::filesystem;
using test::HookRepo;
using test::HookRun;
using test::read_file;
using test::TempDir;
using test::TempHome;
using test::TempRepo;
using test::write_file;

// Two blanks and 39 copies of one three-byte UTF-8 character, so 119 bytes in all. The expected
// outputs are compared byte for byte, so a change to the width in the script must be made here as
// well.
const std::string RULE = "  " + [] {
    std::string rule;
    for (int i = 0; i < 39; ++i) rule += "\xe2\x94\x84";
    return rule;
}();

using tavrin::text::contains;

// Gives the UTC time a number of hours before now, cut to whole seconds: 23.9 hours become 86040
// seconds and 0.75 hours 2700. The format can be replaced, because the freshness cases need stamps
// with an offset and stamps with no zone at all.
std::string utc_hours_ago(double hours, const char* format = "%Y-%m-%dT%H:%M:%SZ") {
    const auto then = std::chrono::system_clock::now() -
                      std::chrono::seconds(static_cast<long long>(hours * 3600));
    const std::time_t seconds = std::chrono::system_clock::to_time_t(then);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char buffer[64];
    // Text in the format that is no conversion is copied as it stands, which is how a caller gets
    // a fixed fraction and offset into the stamp. The longest result here has 32 characters, well
    // within the buffer; a format that did not fit would leave its contents unspecified.
    std::strftime(buffer, sizeof buffer, format, &parts);
    return buffer;
}

// Counts matches that may overlap, since each search starts one character after the last hit: "aa"
// is found twice in "aaa". The tests use it to prove that a notice is printed exactly once, which
// a plain contains() cannot show.
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// ---- The texts ------------------------------------------------------------------------------

TEST(ScriptTexts, StartWithBashStrictModeAndCarryTheToolsVersion) {
    // Searching backwards from position 0 can match at the very start and nowhere else, so this is
    // a prefix test. The shebang has to be the first bytes of the file for the kernel to honour
    // it.
    for (const std::string& text : {attestation_pre_commit_script(), post_commit_upload_script()})
        EXPECT_EQ(text.rfind("#!/usr/bin/env bash\nset -euo pipefail\n", 0), 0u);
    const std::string gate = attestation_pre_commit_script();
    // TAVRIN_VERSION is a macro that expands to a string literal, so the compiler joins it with
    // its neighbours. Together with the next check this shows that the placeholder in the script's
    // template was replaced and not merely accompanied by the version.
    EXPECT_TRUE(contains(gate, "TAVRIN_HOOK_VERSION=\"" TAVRIN_VERSION "\"\n"));
    EXPECT_FALSE(contains(gate, std::string(VERSION_PLACEHOLDER)));
}

TEST(ScriptTexts, PassShellcheck) {
    TempDir dir;
    write_file(dir / "gate.sh", attestation_pre_commit_script());
    write_file(dir / "capture.sh", post_commit_upload_script());
    auto result = subprocess::run({"shellcheck", "--shell=bash", "gate.sh", "capture.sh"},
                                  {.cwd = dir.path()});
    // A machine where shellcheck cannot be started fails here instead of skipping the test, so the
    // tool is a requirement of the test environment.
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exit_code, 0) << result->out << result->err;
}

// ---- The gate -------------------------------------------------------------------------------

TEST(Gate, RepositoryWithoutConfigurationIsNotGated) {
    // Runs with no value for SKIP_ATTESTATION and with 1. Even the waiver leaves no output and no
    // marker here, so the gate must look for a configuration before it looks at the waiver. Each
    // pass has its own repository because a commit that succeeds uses up the staged change.
    for (const auto& skip : {std::optional<std::string>(), std::optional<std::string>("1")}) {
        HookRepo repo;
        repo.install_gate();
        repo.stage();
        const HookRun run = repo.commit({{"SKIP_ATTESTATION", skip}});
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_EQ(run.output, "");
        EXPECT_FALSE(fs::exists(repo / ".tavrin/.skip-marker"));
    }
}

// One repository and one staged change serve all four runs: a blocked commit leaves the index as
// it was. The run that is let through therefore has to come last. No attestation exists, so exit
// code 1 proves that the value did not waive anything.
TEST(Gate, OnlyTheValueOneWaivesTheGateAndLeavesTheSkipMarker) {
    HookRepo repo;
    repo.install_gate();
    repo.write_config();
    repo.stage();
    for (const char* not_a_waiver : {"true", "yes", "0"}) {
        EXPECT_EQ(repo.commit({{"SKIP_ATTESTATION", not_a_waiver}}).exit_code, 1) << not_a_waiver;
        EXPECT_FALSE(fs::exists(repo / ".tavrin/.skip-marker"));
    }
    const HookRun run = repo.commit({{"SKIP_ATTESTATION", "1"}});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.output, "[tavrin] Attestation skipped (SKIP_ATTESTATION=1)\n");
    // The marker is still there after the commit because this test installs the gate alone; the
    // capture is what consumes it, as SkipMarkerWinsAndLeavesThePendingAttestation shows.
    EXPECT_TRUE(fs::exists(repo / ".tavrin/.skip-marker"));
}

// The waiver never fails the commit it waives: not where the marker cannot be written (here
// `.tavrin` is a file, as a read-only folder would refuse it too), and it never writes the
// marker through a linked `.tavrin`.
TEST(Gate, TheWaiverLetsTheCommitThroughWhereItsMarkerCannotBeWritten) {
    HookRepo repo;
    repo.install_gate();
    // The configuration goes under `tavrin/` because `.tavrin` is needed as a plain file here, and
    // no path below a plain file can be created.
    repo.repo().write("tavrin/.platform/config.yaml", "project_name: demo\n");
    repo.repo().write(".tavrin", "not a folder\n");
    repo.stage();
    EXPECT_EQ(repo.commit({{"SKIP_ATTESTATION", "1"}}).exit_code, 0);

    HookRepo linked;
    linked.install_gate();
    linked.repo().write("tavrin/.platform/config.yaml", "project_name: demo\n");
    // The link leads to an empty folder outside the repository. If the gate followed the link, its
    // marker would turn up there, so an empty folder at the end is the proof.
    TempDir canary;
    fs::create_directory_symlink(canary.path(), linked / ".tavrin");
    linked.stage();
    EXPECT_EQ(linked.commit({{"SKIP_ATTESTATION", "1"}}).exit_code, 0);
    EXPECT_TRUE(fs::is_empty(canary.path()));
}

// A marker the gate finds when it is not waived belongs to a waived commit git aborted: it goes,
// even when this run then blocks, but never through a linked `.tavrin`.
TEST(Gate, ARunThatIsNoWaiverRemovesAStaleSkipMarker) {
    // The attested run passes and the other one blocks, yet the marker has to be gone after both.
    // That ties the removal to the run not being waived and not to its verdict. TAVRIN_NO_VERIFY
    // leaves out the field check and does not count as a waiver.
    for (const bool attested : {true, false}) {
        HookRepo repo;
        repo.install_gate();
        repo.write_config();
        repo.stage();
        // Written after staging and not added to the index, so the marker has no part in the diff
        // whose hash is attested below.
        repo.repo().write(".tavrin/.skip-marker", "");
        if (attested) repo.attest_staged_diff();
        EXPECT_EQ(repo.commit({{"TAVRIN_NO_VERIFY", "1"}}).exit_code, attested ? 0 : 1);
        EXPECT_FALSE(fs::exists(repo / ".tavrin/.skip-marker")) << attested;
    }

    HookRepo linked;
    linked.install_gate();
    linked.repo().write("tavrin/.platform/config.yaml", "project_name: demo\n");
    TempDir elsewhere;
    write_file(elsewhere / ".skip-marker", "");
    fs::create_directory_symlink(elsewhere.path(), linked / ".tavrin");
    linked.stage();
    // The commit's result is of no interest; what counts is that the marker behind the link
    // survives, since it belongs to whoever owns that folder.
    linked.commit();
    EXPECT_TRUE(fs::exists(elsewhere / ".skip-marker"));
}

TEST(Gate, WithoutAttestationBlocksAndShowsTheHashToAttest) {
    HookRepo repo;
    repo.install_gate();
    repo.write_config();
    repo.stage();
    const HookRun run = repo.commit();
    EXPECT_EQ(run.exit_code, 1);
    // The whole output is compared, blank lines included. The hash is printed in full, because the
    // user has to copy it into the attestation; the stale message further down shortens it to 16
    // characters.
    EXPECT_EQ(run.output,
              "[tavrin] CLI not installed. Attestation uploads require it.\n"
              "[tavrin] Install: make install in the tavrin sources  (or: make install "
              "PREFIX=$HOME/.local)\n"
              "\n"
              "  \xe2\x9c\xa6 tavrin \xc2\xb7 attestation required\n" +
                  RULE + "\n  hash: " + repo.staged_hash() +
                  "\n\n"
                  "  Human \xe2\x9c\xa7 tavrin attest  (or SKIP_ATTESTATION=1 git commit ...)\n"
                  "  Agent \xe2\x9c\xa7 create .tavrin/.commit-attestation.yaml (see: tavrin "
                  "attest --example)\n\n");
}

// The three ways reading the hash can end. A stale attestation has a value that differs from the
// staged hash, an invalid one has no value to compare. Both exit with 1, so the message has to be
// checked to tell them apart.
enum class GateOutcome { verified, stale, invalid };

struct HashLineCase {
    // Becomes the last part of the test's name in GoogleTest, so it must be unique in the suite
    // and made of letters, digits or underscores.
    const char* id;
    std::string attestation;  // HASH stands for the staged diff's hash
    GateOutcome outcome;
};

class GateHashLine : public testing::TestWithParam<HashLineCase> {};

TEST_P(GateHashLine, ReadsTheAttestedHash) {
    const HashLineCase& c = GetParam();
    HookRepo repo;
    repo.install_gate();
    repo.write_config();
    repo.use_stand_in("exit 2");  // a tool without the field check
    repo.stage();
    const std::string hash = repo.staged_hash();
    std::string attestation = c.attestation;
    // Replaces the first HASH with the real hash, which exists once the change is staged. Rows
    // without the word, such as AnotherHash or NoKey, go through unchanged.
    if (auto at = attestation.find("HASH"); at != std::string::npos)
        attestation.replace(at, 4, hash);
    repo.attest(attestation);
    const HookRun run = repo.commit();
    switch (c.outcome) {
        case GateOutcome::verified:
            EXPECT_EQ(run.exit_code, 0);
            EXPECT_EQ(run.output, "[tavrin] Attestation verified\n");
            break;
        case GateOutcome::stale:
            EXPECT_EQ(run.exit_code, 1);
            // Stops before the expected value, which varies with the row; the current hash is
            // known and is checked below with its 16 characters.
            EXPECT_TRUE(contains(run.output,
                                 "[tavrin] Attestation stale \xe2\x80\x94 staged changes differ "
                                 "from attested hash\n  Expected: "))
                << run.output;
            EXPECT_TRUE(contains(run.output, "\n  Current:  " + hash.substr(0, 16) + "...\n"));
            break;
        case GateOutcome::invalid:
            EXPECT_EQ(run.exit_code, 1);
            EXPECT_EQ(run.output, "\n  \xe2\x9c\xa6 tavrin \xc2\xb7 attestation invalid\n" + RULE +
                                      "\n  missing key: staged_diff_hash\n\n  See: tavrin "
                                      "attest --example\n\n");
            break;
    }
}

// The rows fix how loosely the hash line is read. Either quote style, trailing blanks and CR line
// ends are stripped, and comment lines are passed over even when indented. A comment after the
// value is not stripped, so `HASH # from shasum` is compared as a whole and counts as stale. An
// empty value does not borrow the next line; it is reported as a missing key.
INSTANTIATE_TEST_SUITE_P(
    Forms, GateHashLine,
    testing::Values(
        HashLineCase{"SingleQuotes", "staged_diff_hash: 'HASH'\n", GateOutcome::verified},
        HashLineCase{"LegacyKeyDoubleQuotes", "diff_hash: \"HASH\"\n", GateOutcome::verified},
        HashLineCase{"TrailingBlanks", "staged_diff_hash: HASH  \t\n", GateOutcome::verified},
        HashLineCase{"WindowsLineEnds", "---\r\nstaged_diff_hash: \"HASH\"\r\nagent: x\r\n",
                     GateOutcome::verified},
        HashLineCase{"CommentsMentioningTheKeyAboveIt",
                     "# copy your staged_diff_hash: here\n  # diff_hash: abc\n"
                     "staged_diff_hash: HASH\n",
                     GateOutcome::verified},
        HashLineCase{"TrailingComment", "staged_diff_hash: HASH # from shasum\n",
                     GateOutcome::stale},
        HashLineCase{"AnotherHash", "staged_diff_hash: 0123456789abcdef0123\n", GateOutcome::stale},
        HashLineCase{"NoKey", "agent_model: x\n", GateOutcome::invalid},
        HashLineCase{"EmptyValue", "staged_diff_hash:\nagent_model: x\n", GateOutcome::invalid},
        HashLineCase{"KeyOnlyInComments", "# staged_diff_hash: HASH\n", GateOutcome::invalid}),
    [](const auto& info) { return std::string(info.param.id); });

// The gate's record of a commit: the hash, the tree of the index git commits, the commit HEAD
// named then and the time, in the lines the filing reads.
void expect_record_of(const fs::path& record, const std::string& hash, const std::string& tree,
                      const std::string& head, std::time_t before) {
    const std::string text = read_file(record);
    const std::string fixed =
        "staged_diff_hash: " + hash + "\ntree: " + tree + "\nhead: " + head + "\ntime: ";
    // The assertion must come first: it ensures that the text is at least as long as the fixed
    // part, so the substr() below cannot throw. An ASSERT in a helper leaves the helper alone, and
    // the calling test goes on.
    ASSERT_EQ(text.substr(0, fixed.size()), fixed) << text;
    // Reads the leading digits and stops at the first other character, so further lines may follow
    // the time. One does: the git_process line that another test looks for.
    const std::time_t written = std::stoll(text.substr(fixed.size()));
    EXPECT_GE(written, before);
    EXPECT_LE(written, std::time(nullptr));
}

// What the gate verified stays for the post-commit hook, in git's own folder for the work tree
// (a linked worktree's own folder), never in the work tree. A record that is a link is removed
// as a link, never written through.
TEST(Gate, AVerifiedAttestationLeavesARecordOfWhatWasVerifiedInGitsFolder) {
    HookRepo repo;
    repo.install_gate();
    repo.write_config();
    repo.use_stand_in("exit 2");
    // The time and HEAD are taken before the commit because the record holds the state the gate
    // saw, and that HEAD becomes the new commit's parent. The tree can be read afterwards, since
    // git builds the commit from the same index: HEAD^{tree} then names the tree the gate
    // recorded.
    const std::time_t before = std::time(nullptr);
    const std::string head = repo.head();
    repo.stage();
    const std::string hash = repo.staged_hash();
    repo.attest_staged_diff();
    ASSERT_EQ(repo.commit().exit_code, 0);
    const fs::path record = repo / ".git" / GATE_RECORD_NAME;
    expect_record_of(record, hash, HookRepo::trimmed(repo.repo().git({"rev-parse", "HEAD^{tree}"})),
                     head, before);
    EXPECT_FALSE(fs::exists(repo / ".tavrin/.gate-verified"));

    TempDir elsewhere;
    write_file(elsewhere / "mine", "mine\n");
    fs::remove(record);
    // Puts a link in the record's place, leading to a file of someone else. The second commit must
    // end with no link there and with that file unchanged; writing through the link would replace
    // "mine" with a record.
    fs::create_symlink(elsewhere / "mine", record);
    repo.stage("more work\n");
    repo.attest_staged_diff();
    ASSERT_EQ(repo.commit().exit_code, 0);
    EXPECT_FALSE(fs::is_symlink(record));
    EXPECT_EQ(read_file(elsewhere / "mine"), "mine\n");

    // A linked worktree commits from its own folder of git's.
    const fs::path tree = elsewhere / "tree";
    // Git names the worktree's private folder after the last part of its path, hence
    // `.git/worktrees/tree` below. Hooks are shared with the main repository, so the gate
    // installed there also runs for this commit.
    repo.repo().git({"worktree", "add", "-q", "-b", "side", tree.string()});
    write_file(tree / ".tavrin/.platform/config.yaml", "project_name: demo\n");
    write_file(tree / "side.txt", "side\n");
    repo.repo().git({"-C", tree.string(), "add", "side.txt"});
    // Read before the commit for the same reason as in the main work tree: the record names the
    // commit that HEAD stood on while the gate ran.
    const std::string side_head =
        HookRepo::trimmed(repo.repo().git({"-C", tree.string(), "rev-parse", "HEAD"}));
    // Computed from the diff taken inside the worktree, whose index is separate from the main one.
    // The attestation is written afterwards and stays unstaged, so it does not change this hash.
    const std::string side_hash =
        git_identity::diff_hash(repo.repo().git({"-C", tree.string(), "diff", "--staged"}));
    write_file(tree / ".tavrin/.commit-attestation.yaml", "staged_diff_hash: " + side_hash + "\n");
    test::Env env = repo.home().env();
    env.emplace_back("PATH", "/usr/bin:/bin");
    // Runs git directly with the worktree as its folder, because repo.commit() commits in the main
    // work tree. The environment is that of the test's own home, with PATH set to the system
    // folders.
    const auto made =
        subprocess::run({"git", "commit", "-q", "-m", "side"},
                        {.cwd = tree, .env = env, .timeout = std::chrono::seconds(60)});
    // The message is chosen with the same test for an empty result, so a git that could not be
    // started gives a failed assertion and not an access to a missing value.
    ASSERT_TRUE(made && made->ok()) << (made ? made->out + made->err : "");
    expect_record_of(
        repo / ".git/worktrees/tree" / GATE_RECORD_NAME, side_hash,
        HookRepo::trimmed(repo.repo().git({"-C", tree.string(), "rev-parse", "HEAD^{tree}"})),
        side_head, before);
    EXPECT_FALSE(fs::exists(tree / ".tavrin/.gate-verified"));
}

// A record speaks only for the commit of the run that wrote it: a run whose field check blocks
// the commit leaves none, and removes the one an earlier run left.
TEST(Gate, OnlyACommitTheGateLetsThroughLeavesARecord) {
    HookRepo repo;
    repo.install_gate();
    repo.write_config();
    // Answers the field check with an error and succeeds, so the hash is verified first and the
    // block comes from the later step. A gate that wrote its record as soon as the hash matched
    // would leave one behind here.
    repo.use_stand_in("[ \"$1\" = " + std::string(FIELD_CHECK_COMMAND) +
                      " ] && echo 'error: E'; exit 0");
    const fs::path record = repo / ".git" / GATE_RECORD_NAME;
    // Stands for the record of an earlier run. Its absence at the end covers both rules at once:
    // the old record is removed and the blocked run adds none.
    write_file(record, "staged_diff_hash: left\ntree: by\nhead: an aborted commit\ntime: 1\n");
    repo.stage();
    repo.attest_staged_diff();
    ASSERT_EQ(repo.commit().exit_code, 1);
    EXPECT_FALSE(fs::exists(record));
}

// The record names the `git` whose commit the gate ran in, the process that runs the hook file
// (and so the post-commit hook of the same commit): also where a hook manager's runner stands
// between the hook file and the gate.
TEST(Gate, TheRecordNamesTheGitWhoseCommitTheGateRanIn) {
    // From the hook file, the gate's parent is the hook's shell; through the runner, another shell
    // lies between them. Taking the gate's own parent process as git would be wrong in both cases,
    // so the gate has to find the process above the hook file.
    for (const bool through_a_runner : {false, true}) {
        SCOPED_TRACE(through_a_runner ? "through a runner" : "from the hook file");
        HookRepo repo;
        repo.write_config();
        repo.use_stand_in("exit 2");
        const TempDir outside;
        const fs::path runner = outside / "runner";
        write_file(runner, "bash scripts/tavrin-attestation-check.sh\n");
        const fs::path git_of_the_hook = outside / "git";
        const fs::path hook = repo / ".git/hooks/pre-commit";
        // Replaces the usual hook with one that runs the gate and then writes down its own parent,
        // which is the git making the commit. The exit after the gate passes a refusal on; without
        // it the echo would end the hook with success.
        write_file(hook,
                   "#!/bin/sh\n" +
                       std::string(through_a_runner ? "/bin/sh '" + runner.string() + "'"
                                                    : "bash scripts/tavrin-attestation-check.sh") +
                       " || exit $?\necho \"$PPID\" >'" + git_of_the_hook.string() + "'\n");
        // Git ignores a hook that is not executable, and the commit would then pass without the
        // gate having run.
        fs::permissions(hook, fs::perms::owner_all, fs::perm_options::add);
        repo.stage();
        repo.attest_staged_diff();
        ASSERT_EQ(repo.commit().exit_code, 0);
        const std::string record = read_file(repo / ".git" / GATE_RECORD_NAME);
        // The file ends with the newline that echo wrote, so the search covers the complete line:
        // process 12 cannot match a record that says 123.
        EXPECT_NE(record.find("\ngit_process: " + read_file(git_of_the_hook)), std::string::npos)
            << record;
    }
}

TEST(Gate, StaleAttestationShowsSixteenCharactersOfEachHash) {
    HookRepo repo;
    repo.install_gate();
    repo.write_config();
    repo.use_stand_in("exit 2");
    repo.stage();
    // Has 19 characters, so the expected output shows where it is cut: `0123456789abcdef` stays
    // and `XYZ` goes.
    repo.attest("staged_diff_hash: 0123456789abcdefXYZ\n");
    const HookRun run = repo.commit();
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.output,
              "[tavrin] Attestation stale \xe2\x80\x94 staged changes differ from attested hash\n"
              "  Expected: 0123456789abcdef...\n"
              "  Current:  " +
                  repo.staged_hash().substr(0, 16) + "...\n");
}

// After `tavrin attest`, a habitual `git add .` stages the pending attestation itself, which
// stales it; the refusal says which file did it and how to take it back out.
TEST(Gate, AStaleAttestationNamesAStagedFileOfTavrinsOwn) {
    HookRepo repo;
    repo.install_gate();
    repo.write_config();
    repo.use_stand_in("exit 2");
    repo.stage();
    repo.attest_staged_diff();
    const std::string own = ".tavrin/.commit-attestation.yaml";
    // The attestation was written for the diff without this file. Staging the file makes it part
    // of the diff and so changes the hash, which means that an attestation can never match a diff
    // it is itself part of.
    repo.repo().git({"add", "--", own});
    const HookRun run = repo.commit();
    EXPECT_EQ(run.exit_code, 1);
    // The leading dots are the end of the shortened current hash, so the match also fixes the
    // place of the hint directly after the stale message.
    EXPECT_TRUE(contains(run.output, "...\n  Staged file of tavrin's own: " + own +
                                         " (unstage it: git restore --staged -- " + own + ")\n"))
        << run.output;

    repo.repo().git({"restore", "--staged", "--", own});
    // No new attestation is written: with the file out of the index the staged diff is byte for
    // byte the one attested before, so the old hash matches again. This shows that the command
    // printed in the hint is enough.
    EXPECT_EQ(repo.commit().exit_code, 0);
}

struct DiffContent {
    const char* id;
    std::string content;
};

// Each test takes one content and one digest tool: four contents times two tools give eight tests.
class GateDiffHash : public testing::TestWithParam<std::tuple<DiffContent, bool>> {};

TEST_P(GateDiffHash, HashesTheStagedDiffExactlyAsTheToolDoes) {
    const auto& [content, with_shasum] = GetParam();
    HookRepo repo;
    // With shasum removed the gate has to use sha256sum. Both must give the same digest, since an
    // attestation may be made on one machine layout and checked on another.
    if (!with_shasum) repo.remove_tool("shasum");
    repo.install_gate();
    repo.write_config();
    repo.use_stand_in("exit 2");
    repo.stage(content.content);
    // Writes the hash computed on the test's side. The commit passes only if the script feeds the
    // same bytes to its digest tool, so a lost carriage return or a converted non-UTF-8 byte would
    // make the attestation stale and fail the test.
    repo.attest_staged_diff();
    const HookRun run = repo.commit();
    EXPECT_EQ(run.exit_code, 0) << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Contents, GateDiffHash,
    testing::Combine(testing::Values(DiffContent{"CrLfLineEnds", "one\r\ntwo\r\n"},
                                     DiffContent{"LoneCarriageReturn", "one\rtwo\n"},
                                     DiffContent{"CarriageReturnEndingTheFile", "one\r"},
                                     DiffContent{"NonUtf8Bytes", "caf\xe9\r\n\xff\n"}),
                     testing::Bool()),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).id) +
               (std::get<1>(info.param) ? "WithShasum" : "WithSha256sum");
    });

// Without a hash the gate must refuse: the attestation is correct, but nothing here can confirm
// it. The last two checks make sure that it gives no verdict, since calling it verified would let
// unchecked changes in and calling it stale would send the user to attest again for nothing.
TEST(Gate, BlocksWhenNoDigestToolCanHashTheDiff) {
    HookRepo repo;
    repo.remove_tool("shasum");
    repo.remove_tool("sha256sum");
    repo.install_gate();
    repo.write_config();
    repo.use_stand_in("exit 2");
    repo.stage();
    repo.attest_staged_diff();
    const HookRun run = repo.commit();
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(contains(run.output,
                         "[tavrin] The staged diff cannot be hashed: neither sha256sum nor shasum "
                         "runs here, so the attestation cannot be verified\n"))
        << run.output;
    EXPECT_FALSE(contains(run.output, "Attestation verified")) << run.output;
    EXPECT_FALSE(contains(run.output, "Attestation stale")) << run.output;
}

// A different version is worth a notice, not a block: every row commits with exit code 0.
TEST(Gate, ReportsTheToolsVersionOnlyWhenItDiffers) {
    struct Case {
        const char* stand_in;
        std::string expected;
    };
    // The answer counts when the call succeeds and prints something. In the third row 1.2.4 is
    // printed but the exit code is 1, so nothing is reported; the last row succeeds with no text
    // and is ignored as well. In all rows other calls end with a failure, so the field check stays
    // silent.
    const Case cases[] = {
        {"[ \"$1\" = --version ] && echo 1.2.4 && exit 0; exit 2",
         "[tavrin] Hook script is v" TAVRIN_VERSION " but tavrin v1.2.4 is installed. Run "
         "'tavrin setup' to update hooks.\n[tavrin] Attestation verified\n"},
        {"[ \"$1\" = --version ] && echo " TAVRIN_VERSION " && exit 0; exit 2",
         "[tavrin] Attestation verified\n"},
        {"[ \"$1\" = --version ] && echo 1.2.4 && exit 1; exit 2",
         "[tavrin] Attestation verified\n"},
        {"exit 2", "[tavrin] Attestation verified\n"},
        {"[ \"$1\" = --version ] && exit 0; exit 2", "[tavrin] Attestation verified\n"},
    };
    HookRepo repo;
    repo.install_gate();
    repo.write_config();
    for (const Case& c : cases) {
        repo.use_stand_in(c.stand_in);
        // Each row's own text serves as the content to stage. The rows differ, so after the
        // previous row's commit there is a new change to commit and a new hash to attest.
        repo.stage(c.stand_in);
        repo.attest_staged_diff();
        const HookRun run = repo.commit();
        EXPECT_EQ(run.exit_code, 0) << c.stand_in;
        EXPECT_EQ(run.output, c.expected) << c.stand_in;
    }
}

TEST(Gate, FieldErrorsReportedByTheToolBlockAndWarningsDoNot) {
    const std::string check = std::string(FIELD_CHECK_COMMAND);
    struct Case {
        const char* name;
        std::string stand_in;
        std::optional<std::string> no_verify;
        int exit_code;
        std::string after_verified;
    };
    // In the second row the tool reports error, warning, error; the gate prints the warning first
    // and then gathers both errors under one heading. In the fourth row an error is printed but
    // the call exits with 1, which means that the check did not run properly, so its lines are
    // dropped and the commit passes.
    const Case cases[] = {
        {"warnings only",
         "[ \"$1\" = " + check + " ] && printf 'warning: W one\\nwarning: W two\\n'; exit 0",
         {},
         0,
         "[tavrin] Warning: W one\n[tavrin] Warning: W two\n"},
        {"errors and warnings",
         "[ \"$1\" = " + check +
             " ] && printf 'error: E one\\nwarning: W\\nerror: E two\\n'; exit 0",
         {},
         1,
         "[tavrin] Warning: W\n\n  \xe2\x9c\xa6 tavrin \xc2\xb7 attestation fields invalid\n" +
             RULE +
             "\n  \xe2\x9c\x98 E one\n  \xe2\x9c\x98 E two\n\n  Skip field validation: "
             "TAVRIN_NO_VERIFY=1 git commit ...\n\n"},
        {"skipped on request", "[ \"$1\" = " + check + " ] && echo 'error: E'; exit 0", "1", 0, ""},
        {"a check that could not run",
         "[ \"$1\" = " + check + " ] && echo 'error: E' && exit 1; exit 0",
         {},
         0,
         ""},
        {"a tool without the check", "exit 2", {}, 0, ""},
    };
    HookRepo repo;
    repo.install_gate();
    repo.write_config();
    for (const Case& c : cases) {
        repo.use_stand_in(c.stand_in);
        repo.stage(c.name);
        // Has to be repeated for each row, also after the one that was blocked: its change is
        // still staged, the next stage() alters the diff, and the former hash no longer fits.
        repo.attest_staged_diff();
        const HookRun run = repo.commit({{"TAVRIN_NO_VERIFY", c.no_verify}});
        EXPECT_EQ(run.exit_code, c.exit_code) << c.name;
        EXPECT_EQ(run.output, "[tavrin] Attestation verified\n" + c.after_verified) << c.name;
    }
}

// Times are taken when each case runs, so a slow machine cannot age them.
struct FreshnessCase {
    const char* id;
    std::string config_path;
    std::function<std::string()> config;
    std::string warning;  // empty: none
};

class GateFreshness : public testing::TestWithParam<FreshnessCase> {};

TEST_P(GateFreshness, WarnsOnlyWhenTheCachedContextIsOlderThanItsLimit) {
    const FreshnessCase& c = GetParam();
    HookRepo repo;
    repo.install_gate();
    repo.use_stand_in("exit 2");
    repo.stage();
    repo.attest_staged_diff();
    // The configuration is written after the attestation but is not staged, so it leaves the
    // attested diff alone. An old cache adds a warning behind the verdict and does not block the
    // commit.
    repo.repo().write(c.config_path, c.config());
    const HookRun run = repo.commit();
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.output, "[tavrin] Attestation verified\n" + c.warning);
}

const std::string PLATFORM_CONFIG = ".tavrin/.platform/config.yaml";
// The smallest age the message shows. A limit under a day can be passed after two hours, and the
// text then still says 1 and not 0.
const std::string ONE_DAY_OLD =
    "[tavrin] Warning: Project context is 1 day(s) old. Run 'tavrin sync' to refresh.\n";

// The age in the warning is whole days, at least one: 49 hours are 2.04 days and show as 2, 30
// hours are 1.25 and show as 1. With no limit set, 23.9 hours stay quiet and 28 hours warn. A
// stamp outside the `cache:` section does not count, however old, and the older place of the
// configuration is read too, with CR line ends.
INSTANTIATE_TEST_SUITE_P(
    Caches, GateFreshness,
    testing::Values(
        FreshnessCase{"ThirtyHours", PLATFORM_CONFIG,
                      [] { return "cache:\n  last_synced: '" + utc_hours_ago(30) + "'\n"; },
                      ONE_DAY_OLD},
        FreshnessCase{"FortyNineHoursUnquoted", PLATFORM_CONFIG,
                      [] {
                          return "project_id: 3\ncache:\n  last_synced: " + utc_hours_ago(49) +
                                 "\n  etags: {}\n";
                      },
                      "[tavrin] Warning: Project context is 2 day(s) old. Run 'tavrin sync' to "
                      "refresh.\n"},
        FreshnessCase{"JustUnderTheLimit", PLATFORM_CONFIG,
                      [] { return "cache:\n  last_synced: \"" + utc_hours_ago(23.9) + "\"\n"; },
                      ""},
        FreshnessCase{"OwnLimitUnderADay", PLATFORM_CONFIG,
                      [] {
                          // The limit stands before the stamp here, while other rows have no limit
                          // at all, so the reading cannot depend on last_synced being the first
                          // key of the section.
                          return "cache:\n  stale_after_hours: 1\n  last_synced: " +
                                 utc_hours_ago(2) + "\n";
                      },
                      ONE_DAY_OLD},
        FreshnessCase{"FractionalLimit", PLATFORM_CONFIG,
                      [] {
                          return "cache:\n  stale_after_hours: 0.5\n  last_synced: " +
                                 utc_hours_ago(0.75) + "\n";
                      },
                      ONE_DAY_OLD},
        FreshnessCase{"OffsetForm", PLATFORM_CONFIG,
                      [] {
                          // A fraction of a second and a numeric zero offset mean the same as a Z,
                          // so this stamp must be understood and, at 28 hours, warned about.
                          return "cache:\n  last_synced: '" +
                                 utc_hours_ago(28, "%Y-%m-%dT%H:%M:%S.123456+00:00") + "'\n";
                      },
                      ONE_DAY_OLD},
        FreshnessCase{"TimeWithoutOffsetIsIgnored", PLATFORM_CONFIG,
                      [] {
                          // With neither Z nor offset the stamp could mean a time in any zone, so
                          // its age is unknown. It is 30 hours old in UTC, yet no warning may
                          // appear.
                          return "cache:\n  last_synced: '" +
                                 utc_hours_ago(30, "%Y-%m-%dT%H:%M:%S") + "'\n";
                      },
                      ""},
        FreshnessCase{"LimitThatIsNotANumberIsIgnored", PLATFORM_CONFIG,
                      [] {
                          // The stamp alone would bring a warning at 30 hours. An unreadable limit
                          // silences it and is not replaced by the default one.
                          return "cache:\n  stale_after_hours: soon\n  last_synced: '" +
                                 utc_hours_ago(30) + "'\n";
                      },
                      ""},
        FreshnessCase{"NoCacheSection", PLATFORM_CONFIG,
                      [] { return std::string("last_synced: '2020-01-01T00:00:00Z'\n"); }, ""},
        FreshnessCase{"OlderConfigurationLocation", ".tavrin/config.yaml",
                      [] { return "cache:\r\n  last_synced: '" + utc_hours_ago(30) + "'\r\n"; },
                      ONE_DAY_OLD}),
    [](const auto& info) { return std::string(info.param.id); });

// A committed file of any size or shape costs the commit time in proportion to its size: the
// scripts never walk a file line by line in the shell, and a configuration far larger than any
// this tool writes is skipped with one line. (The speed target is bench/hook-scripts-bench.sh;
// the bound here only catches a walk that grows with the square of a line.)
TEST(Gate, ALargeCommittedFileCannotHoldUpAnAttestedCommit) {
    // One line of 1,945,600 bytes, above the 1,048,576 at which the script skips a configuration.
    // A single long line and a great many short ones are different worst cases for a shell, so
    // each has a row.
    const std::string long_line(1900 * 1024, 'x');
    std::string comments;
    while (comments.size() < 38500 * 1024) comments += "# a comment line of a committed file\n";
    // The size limit is for the configuration. The large pending attestation in the last row must
    // not be skipped: its hash comes after all the comment lines and still has to be found for the
    // commit to pass.
    const struct {
        const char* name;
        std::string config;
        std::string attestation_head;  // comment lines above the hash
        bool config_skipped;
    } cases[] = {
        {"a 1.9 MB one-line configuration", "cache: " + long_line + "\n", "", true},
        {"a 38.5 MB configuration of comments", "cache:\n" + comments, "", true},
        {"a 38.5 MB pending attestation of comments", "project_id: 1\n", comments, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HookRepo repo;
        repo.install_gate();
        repo.install_capture();
        repo.write_config(c.config);
        repo.stage();
        repo.attest(c.attestation_head + "staged_diff_hash: " + repo.staged_hash() + "\n");
        // The measured time covers both hooks, since git waits for the post-commit hook before it
        // returns. The steady clock is not moved by corrections to the system time.
        const auto started = std::chrono::steady_clock::now();
        const HookRun run = repo.commit();
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(run.exit_code, 0) << run.output;
        EXPECT_TRUE(contains(run.output, "[tavrin] Attestation verified\n")) << run.output;
        EXPECT_EQ(contains(run.output, "is larger than 1048576 bytes"), c.config_skipped)
            << run.output;
        EXPECT_LT(took, std::chrono::seconds(10));
        // Shows that the capture did its whole job on the large file as well: with no tool set up,
        // the script itself copies the attestation to the archive under the commit's name.
        EXPECT_TRUE(fs::exists(repo / (".tavrin/.platform/attestations/" + repo.head() + ".yaml")));
    }
}

// A pending attestation that came with the repository (committed, and so tracked) is nobody's
// attestation here: the gate asks for one of the commit's own, and the capture records the
// commit as unattested without archiving the planted file.
TEST(Gate, APendingAttestationThatCameWithTheRepositoryIsNeverUsed) {
    // Committed before the hooks are installed. The gate would otherwise have a say in this
    // preparing commit, and the capture would add a log line that the count below does not expect.
    HookRepo repo;
    repo.attest("staged_diff_hash: planted\n");
    repo.repo().git({"add", "-f", ".tavrin/.commit-attestation.yaml"});
    repo.repo().git({"commit", "-q", "-m", "planted"});
    repo.install_gate();
    repo.install_capture();
    const std::string named = "[tavrin] " + (repo / ".tavrin/.commit-attestation.yaml").string() +
                              " is left alone: git tracks it, so it came with the repository "
                              "(untrack it: git rm --cached .tavrin/.commit-attestation.yaml)\n";

    repo.write_config();
    repo.stage();
    const HookRun gated = repo.commit();
    EXPECT_EQ(gated.exit_code, 1);
    EXPECT_TRUE(contains(gated.output, named)) << gated.output;
    EXPECT_TRUE(contains(gated.output, "attestation required")) << gated.output;

    // Without its configuration the gate lets everything pass silently, so the change that was
    // blocked a moment ago can be committed. The notice in the output must then come from the
    // capture alone, which is why the full text can be compared.
    fs::remove(repo / ".tavrin/.platform/config.yaml");
    const HookRun captured = repo.commit();
    EXPECT_EQ(captured.exit_code, 0);
    EXPECT_EQ(captured.output, named);
    // One line, although two commits were tried: the first was blocked, and a blocked commit never
    // gets as far as the post-commit hook.
    ASSERT_EQ(repo.log_lines().size(), 1u);
    EXPECT_TRUE(contains(repo.log_lines()[0], "\"commit_unattested\""));
    EXPECT_FALSE(fs::exists(repo / ".tavrin/.platform/attestations"));
    EXPECT_EQ(read_file(repo / ".tavrin/.commit-attestation.yaml"), "staged_diff_hash: planted\n");

    // Untracked, the file is the user's own again.
    repo.repo().git({"rm", "-q", "--cached", ".tavrin/.commit-attestation.yaml"});
    repo.write_config();
    // The file still holds the word `planted`, which is no hash of this diff, so the outcome of
    // the commit is not checked. What matters is that the refusal for tracked files is gone.
    const HookRun own = repo.commit();
    EXPECT_FALSE(contains(own.output, "came with the repository")) << own.output;
}

TEST(Gate, TheInstalledToolValidatesTheAttestedFields) {
    HookRepo repo;
    repo.install_gate();
    repo.write_config();
    repo.use_real_tool();

    repo.stage("first");
    // Leaves out agent_model and summary and writes `Spec` with a capital, which gives three
    // errors: the allowed values are compared with case. The missing timestamp is a recommended
    // field and gives a warning only.
    repo.attest("---\nstaged_diff_hash: " + repo.staged_hash() +
                "\nprovenance: {type: Spec}\n---\n");
    HookRun run = repo.commit();
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(contains(run.output,
                         "[tavrin] Attestation verified\n"
                         "[tavrin] Warning: Recommended field missing or empty: timestamp\n"))
        << run.output;
    EXPECT_TRUE(contains(run.output,
                         "\n  \xe2\x9c\x98 Missing required field: agent_model\n  "
                         "\xe2\x9c\x98 Missing required field: summary\n  \xe2\x9c\x98 "
                         "provenance.type must be one of ['spec', 'ticket', 'bug-fix', "
                         "'ad-hoc'], got: 'Spec'\n"))
        << run.output;
    // Neither notice may appear with the real tool: it is present, and its version is the one
    // written into the script.
    EXPECT_FALSE(contains(run.output, "CLI not installed"));
    EXPECT_FALSE(contains(run.output, "Hook script is v"));

    // Tries the blocked commit again with the same attestation. The exact output shows that the
    // variable drops the warnings along with the errors, while the hash is still verified.
    EXPECT_EQ(repo.commit({{"TAVRIN_NO_VERIFY", "1"}}).output, "[tavrin] Attestation verified\n");

    repo.stage("second");
    std::string example = example_attestation();
    // Turns the example into a valid attestation by filling its two placeholders, 9 and 40
    // characters long. If the example's wording changes, find() gives npos and replace() throws,
    // so the test fails at this spot.
    example.replace(example.find("abc123..."), 9, repo.staged_hash());
    example.replace(example.find("feature|bug-fix|refactor|docs|test|chore"), 40, "feature");
    repo.attest(example);
    run = repo.commit();
    EXPECT_EQ(run.exit_code, 0);
    // The example has no errors once filled in, but it leaves out four recommended fields about
    // the agent. Each is named in a warning, and the commit still passes.
    EXPECT_EQ(run.output,
              "[tavrin] Attestation verified\n"
              "[tavrin] Warning: Recommended field missing or empty: agent\n"
              "[tavrin] Warning: Recommended field missing or empty: agent_provider\n"
              "[tavrin] Warning: Recommended field missing or empty: agent_id\n"
              "[tavrin] Warning: Recommended field missing or empty: agent_session_id\n");
}

// The gate treats a failed field check as no answer, so the command must report a missing or
// unreadable attestation by its exit code alone. Any text would reach the user in the middle of a
// commit that is not blocked for it.
TEST(Gate, TheFieldCheckIsHiddenAndQuietWhenItCannotRead) {
    TempHome home;
    TempDir dir;
    EXPECT_FALSE(contains(test::run_tavrin({"--help"}).out, std::string(FIELD_CHECK_COMMAND)));
    const auto missing = test::run_tavrin({std::string(FIELD_CHECK_COMMAND)}, {.cwd = dir.path()});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.out + missing.err, "");
    write_file(dir / ".tavrin/.commit-attestation.yaml", "key: [unclosed\n");
    const auto broken = test::run_tavrin({std::string(FIELD_CHECK_COMMAND)}, {.cwd = dir.path()});
    EXPECT_EQ(broken.exit_code, 1);
    EXPECT_EQ(broken.out + broken.err, "");
}

// ---- The example attestation ----------------------------------------------------------------

TEST(ExampleAttestation, ParsesToTheEightFieldsWithEveryPrimitive) {
    const std::string example = example_attestation();
    EXPECT_EQ(example.rfind("---\n", 0), 0u);
    EXPECT_EQ(example.substr(example.size() - 4), "---\n");
    // The delimiters are removed before parsing, just as a reader of a pending attestation has to
    // do it; the two checks above make sure that the example has them at both ends.
    const Value parsed = yaml::load(attestation_fields::strip_yaml_delimiters(example));
    ASSERT_TRUE(parsed.is_map());
    std::vector<std::string> keys;
    for (const auto& [key, value] : parsed.as_map()) keys.push_back(key);
    // Compares the order as well as the names, so moving a key in the example also fails this
    // test.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"staged_diff_hash", "timestamp", "agent_model",
                                        "provenance", "task_type", "rules", "changes", "summary"}));
    std::vector<std::string> primitives;
    for (const auto& [key, value] : parsed["changes"].as_map()) primitives.push_back(key);
    // The list of primitives is taken from the validator's own constant. Adding one there without
    // showing it in the example is caught here.
    EXPECT_EQ(primitives, std::vector<std::string>(attestation_fields::V2_PRIMITIVES.begin(),
                                                   attestation_fields::V2_PRIMITIVES.end()));
    EXPECT_EQ(attestation_fields::extract_change_spec_slugs(parsed),
              std::vector<std::string>{"add-rate-limiting"});
}

// The example as printed must give no errors, so a user who copies it is not stopped by fields
// they have yet to edit. Only the first warning is compared, since others may follow it.
TEST(ExampleAttestation, ValidatesWithTheTaskTypePlaceholderWarning) {
    const auto result = attestation_fields::validate_attestation_fields(
        yaml::load(attestation_fields::strip_yaml_delimiters(example_attestation())));
    EXPECT_EQ(result.errors, std::vector<std::string>{});
    ASSERT_FALSE(result.warnings.empty());
    EXPECT_EQ(result.warnings.front(),
              "task_type should be one of ['feature', 'bug-fix', 'refactor', 'docs', 'test', "
              "'chore'], got: 'feature|bug-fix|refactor|docs|test|chore'");
}

TEST(ExampleAttestation, CommentsNeverNameAKeyThatTheScriptsLookFor) {
    const std::string example = example_attestation();
    // Two calls must give the same text, so the example cannot contain anything that changes from
    // call to call.
    EXPECT_EQ(example, example_attestation());
    EXPECT_FALSE(contains(example, "__"));
    std::vector<std::string> lines;
    // Cuts the text after each newline. This relies on the final newline, which
    // ParsesToTheEightFieldsWithEveryPrimitive checks: each search then finds an end, and the loop
    // finishes when start reaches the size of the text.
    for (std::size_t start = 0, end; start < example.size(); start = end + 1) {
        end = example.find('\n', start);
        lines.push_back(example.substr(start, end - start));
    }
    for (const std::string key : {"diff_hash:", "timestamp:", "agent:"}) {
        // Looks for the key anywhere in the line, so `diff_hash:` is also found within
        // `staged_diff_hash:`. A key the example does not contain is passed over. For the others
        // the first hit must be a real field, because a comment above it that names the key could
        // be taken for the field by a simple search.
        const auto first = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return contains(line, key);
        });
        if (first != lines.end()) {
            EXPECT_NE(first->at(first->find_first_not_of(' ')), '#') << *first;
        }
    }
}

// ---- The post-commit capture ----------------------------------------------------------------

bool is_utc_stamp(const std::string& text) {
    // Tests the shape and not the digits, for example `2026-02-11T12:00:00Z`: 20 characters with a
    // dash at index 4, T at 10 and Z at 19. The size comes first, which keeps the indexes in
    // range.
    return text.size() == 20 && text[4] == '-' && text[10] == 'T' && text[19] == 'Z';
}

// The line with its "timestamp" value checked and replaced by TS.
std::string with_checked_timestamp(std::string line) {
    const std::string key = "\"timestamp\":\"";
    const auto at = line.find(key);
    // A line without the key comes back unchanged, and the caller's comparison with TS then fails
    // and shows it.
    if (at == std::string::npos) return line;
    const auto start = at + key.size();
    const auto end = line.find('"', start);
    EXPECT_TRUE(is_utc_stamp(line.substr(start, end - start))) << line;
    return line.replace(start, end - start, "TS");
}

// The whole line is compared, so the order of the keys and the absence of blanks are fixed too.
// Only the time is replaced, as it differs with each run.
TEST(Capture, WithoutToolRecordsAnUnattestedCommit) {
    HookRepo repo;
    repo.install_capture();
    const HookRun run = repo.commit();
    EXPECT_EQ(run.exit_code, 0);
    ASSERT_EQ(repo.log_lines().size(), 1u);
    EXPECT_EQ(with_checked_timestamp(repo.log_lines()[0]),
              "{\"event\":\"commit_unattested\",\"commit\":\"" + repo.head() +
                  "\",\"branch\":\"main\",\"timestamp\":\"TS\",\"synced\":false}");
}

// Both a marker and a pending attestation are present. The marker decides the event and is used
// up, while the attestation stays where it is: the waived commit was not the one it was written
// for.
TEST(Capture, SkipMarkerWinsAndLeavesThePendingAttestation) {
    HookRepo repo;
    repo.install_capture();
    repo.repo().write(".tavrin/.skip-marker", "");
    repo.attest("staged_diff_hash: abc\n");
    repo.commit();
    EXPECT_FALSE(fs::exists(repo / ".tavrin/.skip-marker"));
    EXPECT_TRUE(fs::exists(repo / ".tavrin/.commit-attestation.yaml"));
    ASSERT_EQ(repo.log_lines().size(), 1u);
    EXPECT_TRUE(contains(repo.log_lines()[0], "{\"event\":\"attestation_skipped\",\"commit\":\""));
}

TEST(Capture, HandsAnUnattestedCommitToTheToolAndFallsBackWhenItFails) {
    for (const int status : {0, 1}) {
        HookRepo repo;
        repo.install_capture();
        repo.use_stand_in("exit " + std::to_string(status));
        repo.commit();
        EXPECT_EQ(repo.stand_in_calls(), "sync --record-commit unattested\n");
        EXPECT_EQ(repo.log_lines().size(), status == 0 ? 0u : 1u) << status;
    }
}

// The tool says what became of the attestation and the records; the script speaks only for a
// run that could not say it.
TEST(Capture, AttestedCommitWithTheToolLetsTheSyncSayWhatItDid) {
    // The commit succeeds with either status, as it already exists when this hook runs. The tool's
    // own line is passed on in both cases, and a failure adds one more from the script.
    for (const int status : {0, 1}) {
        HookRepo repo;
        repo.install_capture();
        repo.use_stand_in("echo '[tavrin] what the sync did'; exit " + std::to_string(status));
        repo.write_config("project_id: 42\n");
        repo.attest("staged_diff_hash: abc\n");
        const HookRun run = repo.commit();
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_EQ(repo.stand_in_calls(), "sync --hook\n");
        EXPECT_EQ(run.output,
                  status == 0 ? "[tavrin] what the sync did\n"
                              : "[tavrin] what the sync did\n[tavrin] The commit's record may not "
                                "be complete or uploaded \xe2\x80\x94 run 'tavrin sync' later.\n")
            << status;
    }
}

TEST(Capture, AttestedCommitWithoutToolArchivesTheAttestation) {
    HookRepo repo;
    repo.install_capture();
    // A commented-out agent precedes the real one, values come bare, in single and in double
    // quotes, and CR and trailing blanks have to go. The summary is missing on purpose.
    const std::string attestation =
        "---\r\n# agent: commented-out\r\nstaged_diff_hash: abc\r\nagent_model: m\r\n"
        "timestamp: \"2026-02-11T12:00:00Z\"  \r\nagent: 'claude-code'\r\n---\r\n";
    repo.attest(attestation);
    const HookRun run = repo.commit();
    EXPECT_EQ(run.output,
              "[tavrin] Attestation saved locally. Install CLI for auto-upload: make install "
              "PREFIX=$HOME/.local in the tavrin sources\n");
    const std::string commit = repo.head();
    // The archive must be an exact copy, CR line ends and delimiters included. The stripping is
    // for the values in the log line and must not touch the file.
    EXPECT_EQ(read_file(repo / (".tavrin/.platform/attestations/" + commit + ".yaml")),
              attestation);
    EXPECT_FALSE(fs::exists(repo / ".tavrin/.commit-attestation.yaml"));
    ASSERT_EQ(repo.log_lines().size(), 1u);
    // The time is the attestation's own stamp and not that of the commit, and a field that is
    // missing is written as an empty string, so the record has the same keys each time.
    EXPECT_EQ(repo.log_lines()[0],
              "{\"commit\":\"" + commit +
                  "\",\"branch\":\"main\",\"timestamp\":\"2026-02-11T12:00:00Z\","
                  "\"agent\":\"claude-code\",\"summary\":\"\",\"synced\":false}");
}

// A log that came with the repository holds another developer's records: the fallback without
// the tool, or when the tool fails, adds none to it, and says so once.
TEST(Capture, ALogThatCameWithTheRepositoryIsNeverAppendedTo) {
    for (const bool attested : {false, true}) {
        SCOPED_TRACE(attested ? "attested" : "unattested");
        HookRepo repo;
        const std::string carried = "{\"commit\": \"" + std::string(40, 'c') + "\"}\n";
        repo.repo().write(".tavrin/.platform/log.jsonl", carried);
        // Forced and committed before the capture is installed, so the log is tracked by the time
        // the hook runs and holds exactly the one carried line.
        repo.repo().git({"add", "-f", ".tavrin/.platform/log.jsonl"});
        repo.repo().git({"commit", "-q", "-m", "carried log"});
        repo.install_capture();
        // Selects between the two ways into the script's own logging: an attested commit with no
        // tool, and an unattested one whose tool fails.
        if (attested)
            repo.attest("staged_diff_hash: abc\n");
        else
            repo.use_stand_in("exit 1");
        const HookRun run = repo.commit();
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_EQ(read_file(repo / ".tavrin/.platform/log.jsonl"), carried);
        EXPECT_EQ(occurrences(run.output, (repo / ".tavrin/.platform/log.jsonl").string() +
                                              " is left alone: git tracks it"),
                  1u)
            << run.output;
    }
}

// `sub_agent_of_agent:` ends in the text of the key without being the key. The record then has an
// empty agent, although a proper agent line follows, and in no case the `x` of the other field.
TEST(Capture, AgentLineThatAlsoNamesAnAgentFieldGivesNoAgent) {
    HookRepo repo;
    repo.install_capture();
    repo.attest("sub_agent_of_agent: x\nagent: claude-code\n");
    repo.commit();
    ASSERT_EQ(repo.log_lines().size(), 1u);
    EXPECT_TRUE(contains(repo.log_lines()[0], "\"timestamp\":\"\",\"agent\":\"\","));
}

// Decodes a JSON line with Python and gives the value of `key` as repr().
std::string python_field(const std::string& line, const std::string& key) {
    // The key is passed as a JSON string, which for these plain names is also a valid Python
    // literal. repr() makes control characters visible, so two values that look alike on a
    // terminal cannot pass for each other.
    return test::run_python("import json, sys; print(repr(json.loads(sys.stdin.read())[" +
                                json::dump(Value(key)) + "]), end='')",
                            line);
}

TEST(Capture, ReducedRecordsAreValidJsonWithOrWithoutAnEncoder) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    // The literal is in two parts because a hex escape takes as many hex digits as follow: in one
    // piece, `\x01d` would be read as a single escape and the letter lost. The value mixes a
    // backslash, a tab, a control byte and a non-ASCII letter, each of which a JSON writer treats
    // differently.
    const std::string agent =
        "a\\b\tc\x01"
        "d\xc3\xa9";
    for (const bool with_python : {false, true}) {
        HookRepo repo;
        repo.install_capture();
        if (with_python) repo.link_tool("python3", test::SYSTEM_PYTHON);
        repo.attest("agent: " + agent + "\n");
        repo.commit();
        ASSERT_EQ(repo.log_lines().size(), 1u);
        const std::string line = repo.log_lines()[0];
        EXPECT_EQ(python_field(line, "agent"), "'a\\\\b\\tc\\x01d\xc3\xa9'") << line;
        // Python's encoder writes the accented letter as an escape, and the script without it
        // writes the raw UTF-8 bytes. The check shows which of the two ran, while the decoded
        // value above is the same for both.
        EXPECT_EQ(contains(line, "\\u00e9"), with_python) << line;
    }
}

// To git a branch name is any bytes; the log is text, so a byte that is no part of a UTF-8
// character is written as U+FFFD, with or without an encoder.
TEST(Capture, ABranchNameThatIsNotUtf8IsWrittenAsUtf8) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    for (const bool with_python : {false, true}) {
        HookRepo repo;
        repo.install_capture();
        if (with_python) repo.link_tool("python3", test::SYSTEM_PYTHON);
        // The first byte 0xE9 would begin a three-byte character, but a dash follows, so it stands
        // alone and is replaced. The pair 0xC3 0xA9 is a complete character and must be kept.
        repo.repo().git({"checkout", "-q", "-b", "caf\xe9-\xc3\xa9"});
        repo.commit();
        ASSERT_EQ(repo.log_lines().size(), 1u);
        const std::string line = repo.log_lines()[0];
        EXPECT_TRUE(text::is_valid_utf8(line)) << line;
        EXPECT_EQ(python_field(line, "branch"), "'caf\xef\xbf\xbd-\xc3\xa9'") << line;
    }
}

TEST(Capture, DetachedHeadRecordsGitsAbbreviatedName) {
    HookRepo repo;
    repo.install_capture();
    repo.repo().git({"checkout", "-q", "--detach"});
    repo.commit();
    ASSERT_EQ(repo.log_lines().size(), 1u);
    // With no branch checked out, git's abbreviated name for HEAD is `HEAD` itself, and the log
    // keeps that word rather than an empty branch or a commit hash.
    EXPECT_TRUE(contains(repo.log_lines()[0], "\"branch\":\"HEAD\"")) << repo.log_lines()[0];
}

// ---- Repository files that are links ---------------------------------------------------------

// Where a file committed as a link points: a file of the user's HOME, or git's own post-commit
// hook, which would run at the next commit whatever was appended to it.
enum class Aim { HOME_FILE, GIT_HOOK };

const char* const USER_SECRET = "api_key: sk-user-secret\n";

// Commits `file` as a relative link aimed as `aim` says, installs both hooks and gives the
// link's target, which exists.
fs::path commit_link(const HookRepo& repo, const fs::path& file, Aim aim) {
    const fs::path target = aim == Aim::HOME_FILE ? repo.home().path() / ".tavrin/config.yaml"
                                                  : repo / ".git/hooks/post-commit";
    fs::create_directories((repo / file).parent_path());
    // The target is given relative to the folder that holds the link, since that is how a relative
    // link is resolved. For the git hook the target does not exist yet; that does no harm, because
    // git stores the text of a link and not what it leads to.
    fs::create_symlink(target.lexically_relative((repo / file).parent_path()), repo / file);
    repo.repo().git({"add", "-f", file.string()});
    repo.repo().git({"commit", "-q", "-m", "link"});
    // Installed after the link is committed, so that commit runs neither hook. Installing the
    // capture also creates the post-commit hook, which is the target for the second aim.
    repo.install_gate();
    repo.install_capture();
    if (aim == Aim::HOME_FILE) write_file(target, USER_SECRET);
    return target;
}

// One row of the table: the linked file, how the repository is prepared and what must hold
// afterwards besides the checks common to all rows. The two functions are plain pointers, so the
// lambdas in the table cannot capture anything and get the repository as an argument.
struct LinkedFile {
    const char* name;
    const char* file;                                // committed as a link
    void (*arrange)(const HookRepo&);                // the rest of the repository's state
    void (*check)(const HookRepo&, const HookRun&);  // what the hooks did all the same
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
};

void expect_one_unattested_record(const HookRepo& repo) {
    const auto lines = repo.log_lines();
    // The count is asserted before the line is read, as indexing an empty list would be undefined.
    // The commit in the expected text is the current HEAD, so the helper must be called after the
    // commit.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(contains(lines[0], "{\"event\":\"commit_unattested\",\"commit\":\"" + repo.head()))
        << lines[0];
}

const LinkedFile LINKED_FILES[] = {
    {"the log, an unattested commit", ".tavrin/.platform/log.jsonl", [](const HookRepo&) {},
     [](const HookRepo&, const HookRun& run) { EXPECT_EQ(run.exit_code, 0); }},
    {"the log, an attested commit without the tool", ".tavrin/.platform/log.jsonl",
     [](const HookRepo& repo) { repo.attest("staged_diff_hash: abc\n"); },
     [](const HookRepo& repo, const HookRun& run) {
         EXPECT_EQ(run.exit_code, 0);
         EXPECT_EQ(read_file(repo / (".tavrin/.platform/attestations/" + repo.head() + ".yaml")),
                   "staged_diff_hash: abc\n");
     }},
    {"the pending attestation without the tool", ".tavrin/.commit-attestation.yaml",
     [](const HookRepo&) {},
     [](const HookRepo& repo, const HookRun&) {
         // The link is not archived and stays in place, and the commit counts as unattested:
         // neither the linked content nor the link's presence is taken for an attestation.
         EXPECT_FALSE(fs::exists(repo / ".tavrin/.platform/attestations"));
         EXPECT_TRUE(fs::is_symlink(repo / ".tavrin/.commit-attestation.yaml"));
         expect_one_unattested_record(repo);
     }},
    {"the pending attestation with the tool", ".tavrin/.commit-attestation.yaml",
     [](const HookRepo& repo) { repo.use_stand_in("exit 0"); },
     [](const HookRepo& repo, const HookRun&) {
         // Recorded as unattested, never filed nor uploaded.
         EXPECT_EQ(repo.stand_in_calls(), "sync --record-commit unattested\n");
     }},
    {"the skip marker", ".tavrin/.skip-marker", [](const HookRepo&) {},
     [](const HookRepo& repo, const HookRun&) {
         // The link is not removed as a used marker would be, and the event is that of an ordinary
         // unattested commit, not of a skipped one.
         EXPECT_TRUE(fs::is_symlink(repo / ".tavrin/.skip-marker"));
         expect_one_unattested_record(repo);
     }},
    {"the skip marker under the waiver",
     ".tavrin/.skip-marker",
     [](const HookRepo& repo) {
         repo.write_config();
         repo.stage();
     },
     [](const HookRepo& repo, const HookRun& run) {
         // The waiver itself works, but its marker cannot be written past the link. The capture
         // therefore has no sign of the waiver and records the commit as unattested.
         EXPECT_EQ(run.exit_code, 0);
         EXPECT_TRUE(fs::is_symlink(repo / ".tavrin/.skip-marker"));
         expect_one_unattested_record(repo);
     },
     {{"SKIP_ATTESTATION", "1"}}},
    {"the pending attestation at the gate", ".tavrin/.commit-attestation.yaml",
     [](const HookRepo& repo) {
         repo.write_config();
         repo.stage();
     },
     [](const HookRepo&, const HookRun& run) {
         // The linked attestation counts as none, so the refusal is the same as for a commit that
         // was never attested. As the commit is blocked, only the gate runs in this row.
         EXPECT_EQ(run.exit_code, 1);
         EXPECT_TRUE(contains(run.output, "tavrin \xc2\xb7 attestation required")) << run.output;
     }},
    {"the configuration at the gate", ".tavrin/.platform/config.yaml",
     [](const HookRepo& repo) {
         repo.stage();
         repo.attest_staged_diff();
     },
     [](const HookRepo&, const HookRun& run) {
         // A linked configuration does not switch the gate off. The hash is still checked and
         // verified, whereas a repository with no configuration at all would print no verdict.
         EXPECT_EQ(run.exit_code, 0);
         EXPECT_TRUE(contains(run.output, "[tavrin] Attestation verified\n")) << run.output;
     }},
};

// Every file the scripts read, copy, append to or remove, committed as a link: the target is
// never changed nor taken in, the hooks say so once and otherwise go on as without the file.
TEST(LinkedRepositoryFiles, AreLeftAloneAndNamedOnce) {
    // Eight rows times two aims give sixteen repositories, each built anew, because the hooks
    // change the state the next row would start from.
    for (const LinkedFile& row : LINKED_FILES) {
        for (const Aim aim : {Aim::HOME_FILE, Aim::GIT_HOOK}) {
            SCOPED_TRACE(std::string(row.name) +
                         (aim == Aim::HOME_FILE ? ", to HOME" : ", to the hook"));
            HookRepo repo;
            const fs::path target = commit_link(repo, row.file, aim);
            row.arrange(repo);
            // Read after arrange() and just before the commit, so any difference later comes from
            // the hooks. The time of the last write is kept too, since writing the same bytes
            // again would not show in the content.
            const std::string bytes = read_file(target);
            const auto written = fs::last_write_time(target);

            const HookRun run = repo.commit(row.env);

            EXPECT_EQ(read_file(target), bytes);
            EXPECT_EQ(fs::last_write_time(target), written);
            EXPECT_EQ(occurrences(run.output, "[tavrin] " + (repo / row.file).string() +
                                                  " is left alone: " + row.file + " is a link\n"),
                      1u)
                << run.output;
            // The check above wants the exact notice once; this one counts notices of any kind.
            // Together they rule out a second notice about another file and a repeat from the
            // other hook.
            EXPECT_EQ(occurrences(run.output, " is left alone: "), 1u) << run.output;
            row.check(repo, run);
        }
    }
}

// The archive folder as a link to a folder of the user: nothing is archived into it and the
// attestation stays pending for a later filing.
TEST(LinkedRepositoryFiles, AnArchiveFolderThatIsALinkKeepsTheAttestationPending) {
    HookRepo repo;
    const TempDir elsewhere;
    fs::create_directories(repo / ".tavrin/.platform");
    fs::create_directory_symlink(elsewhere.path(), repo / ".tavrin/.platform/attestations");
    repo.install_capture();
    repo.attest("staged_diff_hash: abc\n");
    const HookRun run = repo.commit();
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    // The attestation may be removed from its pending place only after it has been archived. As
    // the copy was refused, removing it would lose the only one.
    EXPECT_TRUE(fs::exists(repo / ".tavrin/.commit-attestation.yaml"));
    // The notice names the file that would have been written and gives the folder as the reason,
    // so the user can see which part of the path is the link.
    EXPECT_EQ(
        occurrences(run.output, "[tavrin] " + (repo / ".tavrin/.platform/attestations").string() +
                                    "/" + repo.head() +
                                    ".yaml is left alone: .tavrin/.platform/attestations "
                                    "is a link\n"),
        1u)
        << run.output;
    // Refusing the archive does not stop the log: the link covers the attestations folder alone,
    // and the log beside it is still an ordinary file.
    EXPECT_EQ(repo.log_lines().size(), 1u);
}

// A tool folder that is a link: the commit goes unrecorded, nothing lands where it points, and
// the folder is named.
TEST(LinkedRepositoryFiles, ALinkedToolFolderLeavesTheCommitUnrecordedAndSaysSo) {
    // Tries a link at each of the two levels. The log and the archive lie below both, so in either
    // case there is no place left to record the commit.
    for (const char* folder : {".tavrin", ".tavrin/.platform"}) {
        HookRepo repo;
        const TempDir elsewhere;
        fs::create_directories((repo / folder).parent_path());
        fs::create_directory_symlink(elsewhere.path(), repo / folder);
        repo.install_capture();
        const HookRun run = repo.commit();
        EXPECT_EQ(run.exit_code, 0);
        // The path at the front is the same for both folders, and the reason names the part that
        // is really linked. Comparing the complete output also shows that no second notice follows
        // for the log.
        EXPECT_EQ(run.output, "[tavrin] " + (repo / ".tavrin/.platform").string() +
                                  " is left alone: " + folder + " is a link\n");
        EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    }
}

// A pending attestation that is a folder, not a file, is refused the same way.
TEST(LinkedRepositoryFiles, APendingAttestationThatIsNotARegularFileIsRefused) {
    HookRepo repo;
    repo.install_capture();
    // A folder passes a simple test for existence, so the script has to ask for a regular file
    // before it reads or moves anything. The commit is then recorded as if no attestation were
    // there.
    fs::create_directories(repo / ".tavrin/.commit-attestation.yaml");
    const HookRun run = repo.commit();
    EXPECT_EQ(run.output, "[tavrin] " + (repo / ".tavrin/.commit-attestation.yaml").string() +
                              " is left alone: it is not a regular file\n");
    ASSERT_EQ(repo.log_lines().size(), 1u);
    EXPECT_TRUE(contains(repo.log_lines()[0], "commit_unattested"));
}

}  // namespace
}  // namespace tavrin::hook_scripts
