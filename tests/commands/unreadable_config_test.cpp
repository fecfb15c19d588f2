// A hand edit that leaves the repository's configuration unparseable (an unclosed quote) loses
// nothing: every command and hook reads it as no configuration and names it once, no sync,
// hook or cache write rewrites it, a writer the user runs refuses before it does anything, and
// no remedy sends the user to a command that would refuse it.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "commands/set_up_repo.hpp"
#include "tavrin/settings/paths.hpp"

namespace tavrin::test {
namespace {

// Everything below the quote would be gone from a rewritten file: the agents, the switched-off
// command gate, the project's name and the floor of the commit catch-up.
constexpr const char* UNCLOSED_QUOTE =
    "agents: [claude-code]\n"
    "harness:\n"
    "  enforcement: false\n"
    "project_id: 12\n"
    "project_name: \"Acme\n"
    "installed_at: '2020-01-01T00:00:00Z'\n";

class UnreadableConfig : public ::testing::Test {
  protected:
    UnreadableConfig() { write_file(config(), UNCLOSED_QUOTE); }

    fs::path config() const { return paths::config_yaml(repo_.root()); }
    std::string left_as_is() const {
        return config().string() + " cannot be read as YAML; it is left as it is";
    }
    int times_said(const std::string& output) const {
        int said = 0;
        for (std::size_t at = output.find(left_as_is()); at != std::string::npos;
             at = output.find(left_as_is(), at + 1))
            ++said;
        return said;
    }
    std::size_t requests_to(std::string_view method, std::string_view path_end) const {
        std::size_t sent = 0;
        for (const RecordedRequest& request : repo_.service().requests())
            sent += request.method == method && request.path.ends_with(path_end);
        return sent;
    }

    SetUpRepo repo_;
};

TEST_F(UnreadableConfig, SyncsAndReadsNameItOnceAndLeaveItAsItIs) {
    const struct {
        std::vector<std::string> args;
        int exit_code;
    } cases[] = {
        {{"sync"}, 0},
        // It says itself that the records did not go up (a commit below shows the line).
        {{"sync", "--hook"}, 0},
        {{"sync", "--session-start"}, 0},
        {{"memory", "show"}, 0},
        {{"context", "status"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        const CliResult result = repo_.tavrin(c.args);
        EXPECT_EQ(result.exit_code, c.exit_code) << result.out << result.err;
        EXPECT_EQ(times_said(result.out + result.err), 1) << result.out << result.err;
        EXPECT_EQ(read_file(config()), UNCLOSED_QUOTE);
    }
    EXPECT_EQ(requests_to("POST", "/projects/resolve"), 0u)
        << "no project is created for a link that cannot be saved";
}

// Each says in one line that it stopped, names the file and what to do; `setup hooks` in its
// own error line.
TEST_F(UnreadableConfig, AWriterTheUserRunsStopsBeforeAnyStepAndSaysSoInOneLine) {
    const std::string stopped = "Error: " + config().string() +
                                " cannot be read as YAML: stopped. Mend it or remove it, then run "
                                "the command again.\n";
    const struct {
        std::vector<std::string> args;
        std::string out, err;
    } cases[] = {
        {{"setup"}, "", stopped},
        {{"setup", "project", "12"}, "", stopped},
        {{"project", "create", "--title", "New"}, "", stopped},
        {{"setup", "hooks"},
         "\u2718 No usable .tavrin config \u2014 " + config().string() +
             " cannot be read as YAML: mend it, or remove it and run tavrin setup first\n",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        const CliResult result = repo_.tavrin(c.args);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, c.out) << "refused before any step";
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(read_file(config()), UNCLOSED_QUOTE);
    }
    EXPECT_EQ(requests_to("POST", "/projects"), 0u);
}

// A command that needs what the file would hold points at no command that refuses it.
TEST_F(UnreadableConfig, NoRemedyPointsAtACommandThatRefusesIt) {
    const std::string remedy =
        config().string() + " cannot be read as YAML: mend it, or remove it and run tavrin setup";
    const struct {
        std::vector<std::string> args;
        std::string remedy;
    } cases[] = {
        {{"project", "show"}, remedy},
        {{"setup", "doctor"}, "mend the file, or remove it and run tavrin setup"},
        {{"spec", "show"}, remedy},
    };
    for (const auto& [args, said_remedy] : cases) {
        SCOPED_TRACE(args.front() + " " + args.back());
        const CliResult result = repo_.tavrin(args);
        const std::string said = result.out + result.err;
        EXPECT_NE(said.find(said_remedy), std::string::npos) << said;
        for (const char* refused : {"Run tavrin setup", "run tavrin setup or", "to recreate"})
            EXPECT_EQ(said.find(refused), std::string::npos) << refused << "\n" << said;
        EXPECT_EQ(read_file(config()), UNCLOSED_QUOTE);
    }
}

TEST_F(UnreadableConfig, ACommitThroughTheHooksIsMadeAndSaysSoOnce) {
    repo_.repo().write("work.txt", "work\n");
    ASSERT_EQ(repo_.git({"add", "work.txt"}).exit_code, 0);
    ASSERT_EQ(repo_.attest("work").exit_code, 0);
    const GitRun commit = repo_.git({"commit", "-q", "-m", "work"});
    EXPECT_EQ(commit.exit_code, 0) << commit.output;
    EXPECT_EQ(repo_.repo().git({"log", "-1", "--format=%s"}), "work\n");
    EXPECT_EQ(times_said(commit.output), 1) << commit.output;
    EXPECT_NE(commit.output.find("Attestation saved locally. Upload failed"), std::string::npos)
        << commit.output;
    EXPECT_EQ(requests_to("POST", "/attestations"), 0u);
    EXPECT_EQ(read_file(config()), UNCLOSED_QUOTE);
}

}  // namespace
}  // namespace tavrin::test
