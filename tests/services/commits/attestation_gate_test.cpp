// The gate's waiver and the pending attestation, end to end through git's installed hooks in a
// repository set up as a new user sets it up, signed in to the loopback service: a waived commit
// never takes the attestation of another change, a waiver git aborted leaves nothing behind, and
// an attestation no one can read never takes the place of a commit's record.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "commands/set_up_repo.hpp"
#include "tavrin/services/commits/attestation_log.hpp"
#include "tavrin/services/commits/record_writer.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* UNREADABLE_LINE =
    ".tavrin/.commit-attestation.yaml is not valid YAML; it stays for you to mend or remove";

class AttestationGate : public ::testing::Test {
  protected:
    AttestationGate() {
        EXPECT_EQ(repo_.setup_run().exit_code, 0) << repo_.setup_run().err;
        // The set-up itself is committed through the gate, waived.
        EXPECT_EQ(repo_.git({"add", "-A"}).exit_code, 0);
        const GitRun set_up =
            repo_.git({"commit", "-q", "-m", "set up"}, {{"SKIP_ATTESTATION", "1"}});
        EXPECT_EQ(set_up.exit_code, 0) << set_up.output;
    }

    void stage(const std::string& file, const std::string& content) const {
        repo_.repo().write(file, content);
        EXPECT_EQ(repo_.git({"add", file}).exit_code, 0);
    }
    void attest(const std::string& summary) const {
        const CliResult attested = repo_.attest(summary);
        EXPECT_EQ(attested.exit_code, 0) << attested.out << attested.err;
    }
    GitRun commit(const std::string& message, Env env = {}) const {
        return repo_.git({"commit", "-q", "-m", message}, std::move(env));
    }
    std::string head() const { return repo_.repo().git({"rev-parse", "HEAD"}).substr(0, 40); }
    Map line(const std::string& commit) const {
        const auto entry =
            commits::logged_entry(repository_files::RepositoryFiles(repo_.root()), commit);
        EXPECT_TRUE(entry) << commit;
        return entry.value_or(Map{});
    }
    std::string archived(const std::string& commit) const {
        return read_file(commits::archive_file(paths::attestations_dir(repo_.root()), commit));
    }
    bool uploaded(const std::string& commit) const {
        for (const RecordedRequest& request : repo_.service().requests())
            if (request.method == "POST" && request.path.ends_with("/attestations")) {
                const Value sent = request.json();
                for (const Value& record : sent["attestations"].as_list())
                    if (record["commit"].as_string() == commit) return true;
            }
        return false;
    }
    std::string staged_hash() const {
        const GitRun hash = repo_.shell("git diff --staged | shasum -a 256 | cut -d' ' -f1");
        return hash.output.substr(0, hash.output.find('\n'));
    }
    fs::path pending() const { return paths::commit_attestation(repo_.root()); }
    static bool said_once(const std::string& output, std::string_view line) {
        const auto first = output.find(line);
        return first != std::string::npos && first == output.rfind(line);
    }

    SetUpRepo repo_;
};

TEST_F(AttestationGate, AWaivedCommitLeavesTheAttestationForItsOwnCommit) {
    stage("x.txt", "change X\n");
    attest("attestation for X");
    EXPECT_EQ(repo_.git({"reset", "-q", "--", "x.txt"}).exit_code, 0);
    stage("y.txt", "change Y\n");
    const GitRun waived = commit("change Y", {{"SKIP_ATTESTATION", "1"}});
    ASSERT_EQ(waived.exit_code, 0) << waived.output;
    const std::string y = head();
    EXPECT_EQ(line(y)["event"], Value("attestation_skipped"));
    EXPECT_EQ(line(y)["summary"], Value("change Y"));
    EXPECT_EQ(archived(y).find("attestation for X"), std::string::npos);
    ASSERT_TRUE(fs::exists(pending()));

    EXPECT_EQ(repo_.git({"add", "x.txt"}).exit_code, 0);
    const GitRun attested = commit("change X");
    ASSERT_EQ(attested.exit_code, 0) << attested.output;
    const std::string x = head();
    EXPECT_FALSE(line(x).contains("event"));
    EXPECT_EQ(line(x)["summary"], Value("attestation for X"));
    EXPECT_FALSE(fs::exists(pending()));
    EXPECT_TRUE(uploaded(x));
}

TEST_F(AttestationGate, AnAbortedWaivedCommitLeavesTheNextCommitAsItIs) {
    stage("work.txt", "work\n");
    const GitRun aborted = repo_.git({"commit", "-q", "-m", ""}, {{"SKIP_ATTESTATION", "1"}});
    ASSERT_NE(aborted.exit_code, 0) << "git refuses an empty message after the gate has run";
    const std::string before = head();

    attest("the work");
    const GitRun attested = commit("work");
    ASSERT_EQ(attested.exit_code, 0) << attested.output;
    const std::string made = head();
    ASSERT_NE(made, before);
    EXPECT_NE(attested.output.find("[tavrin] Attestation saved and uploaded."), std::string::npos)
        << attested.output;
    EXPECT_FALSE(line(made).contains("event"));
    EXPECT_EQ(line(made)["summary"], Value("the work"));
    EXPECT_EQ(line(made)["synced"], Value(true)) << "uploaded by its own hook";
    EXPECT_TRUE(uploaded(made));
    EXPECT_FALSE(fs::exists(repo_ / ".tavrin/.skip-marker"));
}

// By hand, the sync names the file and fails; in the commit's hook the commit gets its own record
// and the hook goes on. The file stays on both roads, and no record already held changes.
TEST_F(AttestationGate, AnUnreadableAttestationNeverTakesACommitsRecord) {
    stage("y.txt", "change Y\n");
    attest("summary of Y");
    ASSERT_EQ(commit("change Y").exit_code, 0);
    const std::string y = head();
    const Map y_line = line(y);
    const std::string y_archive = archived(y);

    write_file(pending(), "not: [valid\n");
    const CliResult by_hand = repo_.tavrin({"sync"});
    EXPECT_EQ(by_hand.exit_code, 1);
    EXPECT_TRUE(said_once(by_hand.out + by_hand.err, UNREADABLE_LINE))
        << by_hand.out << by_hand.err;
    EXPECT_EQ((by_hand.out + by_hand.err).find("Attestation filed"), std::string::npos);
    EXPECT_EQ(line(y), y_line);
    EXPECT_EQ(archived(y), y_archive);
    EXPECT_EQ(read_file(pending()), "not: [valid\n");

    // The hash line lets it through the gate; the rest is not YAML.
    stage("z.txt", "change Z\n");
    const std::string unreadable = "staged_diff_hash: " + staged_hash() + "\nsummary: [\n";
    write_file(pending(), unreadable);
    const GitRun hooked = commit("change Z");
    ASSERT_EQ(hooked.exit_code, 0) << hooked.output;
    const std::string z = head();
    EXPECT_TRUE(said_once(hooked.output, UNREADABLE_LINE)) << hooked.output;
    // The commit's own record went up, not the attestation.
    EXPECT_NE(hooked.output.find("[tavrin] Commit record saved and uploaded."), std::string::npos)
        << hooked.output;
    EXPECT_EQ(hooked.output.find("Attestation saved"), std::string::npos) << hooked.output;
    EXPECT_EQ(line(z)["event"], Value("commit_unattested"));
    EXPECT_EQ(line(z)["summary"], Value("change Z"));
    EXPECT_TRUE(uploaded(z));
    EXPECT_EQ(read_file(pending()), unreadable);
    EXPECT_EQ(archived(y), y_archive);
}

}  // namespace
}  // namespace tavrin::test
