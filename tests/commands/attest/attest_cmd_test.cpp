// `tavrin attest` (the pending attestation) and `tavrin attest add` (backfill and attach), run
// as the built binary in real repositories.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/claude_code_fixture.hpp"
#include "hooks/hook_repo.hpp"
#include "support/cli_runner.hpp"
#include "support/in_process_cli.hpp"
#include "tavrin/services/commits/attestation_log.hpp"
#include "tavrin/services/commits/capture.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

using tavrin::text::contains;

// All eight primitives are here, but in another order than the one the command writes and with a
// stray "extra" key. The first test relies on both to see the changes reordered and the unknown
// key dropped.
constexpr const char* ALL_CHANGES =
    R"({"tech_stack": {"changed": false}, "architecture": {"changed": true}, "extra": 1,
        "data_model": {"changed": false}, "data_flows": {"changed": false},
        "rules": {"changed": false}, "capabilities": {"changed": false},
        "surface_area": {"changed": false}, "external_services": {"changed": false}})";

// Every test gets its own home folder and its own repository with one staged change, so that a
// staged hash exists before the command runs. The argument builders read that hash from the
// repository, run() passes the arguments on, and pending() and written() look at the file the
// command leaves behind. A test that changes what is staged after building its arguments holds a
// stale hash.
class AttestCommand : public ::testing::Test {
  protected:
    // Runs after home_ and repo_ are built. Without a staged change the hash from required() would
    // be that of an empty diff.
    AttestCommand() { repo_.stage("attested work\n"); }
    fs::path root() const { return repo_.repo().path(); }
    fs::path pending() const { return paths::commit_attestation(root()); }
    // An empty cwd stands for the repository root, so only the tests about running elsewhere pass
    // a folder. The extra variables are added behind those of the temporary home.
    CliResult run(const std::vector<std::string>& args, Env extra = {},
                  const fs::path& cwd = {}) const {
        Env env = home_.env();
        env.insert(env.end(), extra.begin(), extra.end());
        return run_tavrin_in_process(args, {.cwd = cwd.empty() ? root() : cwd, .env = env});
    }
    // The three required flags, with the hash of what is staged.
    std::vector<std::string> required(const std::string& summary = "Adds rate limiting") const {
        // Tests overwrite entries by position: args[2] is the hash and args[6] the summary. Keep
        // this order, and add new flags at the end.
        return {
            "attest", "--staged-diff-hash", repo_.staged_hash(), "--model", "model-1", "--summary",
            summary};
    }
    // Everything validation asks for.
    std::vector<std::string> complete() const {
        // The validated flags are appended to required(), so the positions that tests overwrite
        // stay the same in both lists.
        std::vector<std::string> args = required();
        for (const char* arg :
             {"--provenance", R"({"type": "ticket", "ref": "T-1"})", "--rules",
              R"({"checked": true, "applicable": []})", "--arch-changes", ALL_CHANGES})
            args.push_back(arg);
        return args;
    }
    // Parses the file again on each call, so a test that runs the command several times sees the
    // latest attestation.
    Map written() const { return yaml::load(attestation_fields_text()).as_map(); }
    // Gives the raw YAML between the delimiters, for checks on escaping that parsing would hide.
    // The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
    std::string attestation_fields_text() const {
        std::string text = read_file(pending());
        EXPECT_TRUE(text.starts_with("---\n")) << text;
        EXPECT_TRUE(text.ends_with("\n---\n")) << text;
        // Drops the four characters of the opening "---\n" and the four of the closing one, and
        // keeps the newline that ends the last field. From the 13 characters of "---\na: 1\n---\n"
        // it takes 5, which are "a: 1\n".
        return text.substr(4, text.size() - 8);
    }

    TempHome home_;
    HookRepo repo_;
};

// The attestation is complete but for the session id, which shows that a recommended field costs a
// warning and not the exit code.
TEST_F(AttestCommand, WritesTheValidatedAttestationBetweenItsDelimiters) {
    std::vector<std::string> args = complete();
    // Replaces the summary with one that holds a dash outside ASCII, for the escaping checks
    // below.
    args[6] = "Rate limiting — per key";
    for (const char* arg : {"--agent", "claude-code", "--timestamp", "2024-05-01T10:00:00Z"})
        args.push_back(arg);
    const CliResult result = run(args);
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_TRUE(contains(result.out, "✓ Created .tavrin/.commit-attestation.yaml")) << result.out;
    EXPECT_TRUE(
        contains(result.out, "⋮   Run 'git commit' — the pre-commit hook will verify the hash."));
    // What was not given is recommended, never required.
    EXPECT_TRUE(contains(result.out, "⚠ Recommended field missing or empty: agent_session_id"));
    // The newline matters: "empty: agent" alone is also the start of the agent_session_id warning
    // expected just above, and would match it.
    EXPECT_FALSE(contains(result.out, "empty: agent\n"));

    const Map data = written();
    std::vector<std::string> keys;
    for (const auto& [key, value] : data) keys.push_back(key);
    // Compares names and order at once. The timestamp was the last flag given and still comes
    // second, so the order is the command's own and not that of the arguments. The absent
    // agent_session_id gets no key.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"staged_diff_hash", "timestamp", "agent_model", "agent",
                                        "provenance", "rules", "changes", "summary"}));
    // A date-time text stays text, non-ASCII is escaped and reads back unchanged.
    EXPECT_EQ(data.find("timestamp")->as_string(), "2024-05-01T10:00:00Z");
    EXPECT_EQ(data.find("summary")->as_string(), "Rate limiting — per key");
    // Looks at the raw text, since the parsed summary has its escape already turned back into the
    // dash.
    EXPECT_TRUE(contains(attestation_fields_text(), "\\u2014"));
    EXPECT_EQ(data.find("provenance")->as_map().find("ref")->as_string(), "T-1");
    // The eight primitives in their own order; nothing else.
    std::vector<std::string> primitives;
    // The input began with tech_stack, which has to come last here, and held "extra", which must
    // be gone.
    for (const auto& [key, value] : data.find("changes")->as_map()) primitives.push_back(key);
    EXPECT_EQ(primitives, (std::vector<std::string>{"architecture", "data_model", "data_flows",
                                                    "rules", "capabilities", "surface_area",
                                                    "external_services", "tech_stack"}));
}

// Each case has to end with exit code 1, name its reason on standard output and leave the earlier
// file byte for byte as it was. That file is written once, before the first case, so a case that
// wrote anything would show up in the check that follows it.
TEST_F(AttestCommand, RefusesWithoutWritingOrTouchingAnEarlierAttestation) {
    repo_.attest("summary: an earlier one\n");
    std::string upper_hash = repo_.staged_hash();
    // Changes only the case of the right hash, so the mismatch expected below shows that the
    // comparison is case-sensitive.
    for (char& c : upper_hash) c = static_cast<char>(std::toupper(c));
    // Puts the flags of a case behind the three required ones, so that the refusal comes from the
    // added flags and not from a missing one.
    const auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = required();
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    // The lines are fragments that must each occur in standard output. Other messages may stand
    // beside them, as when a case breaks more than one rule.
    struct Case {
        std::vector<std::string> args;
        Env env;
        std::vector<std::string> lines;
    };
    // The --no-verify cases show that the shape of --provenance and its type are checked even with
    // validation switched off. Wrong JSON kinds are reported by Python type names: an array is
    // "list" and null is "NoneType". In the last --arch-changes case the unknown "x" does not
    // count as a primitive, so the list of missing ones starts with architecture.
    const std::vector<Case> cases = {
        {{"attest", "--model", "m"},
         {},
         {"✘ Missing required flags: --staged-diff-hash, --summary"}},
        {{"attest", "--staged-diff-hash", upper_hash, "--model", "m", "--summary", "s"},
         {},
         {"✘ Diff hash mismatch — staged changes have changed since hash was computed",
          "  Provided: " + upper_hash.substr(0, 16) + "...",
          "  Current:  " + repo_.staged_hash().substr(0, 16) + "..."}},
        {with({"--rules", "{checked"}), {}, {"✘ Invalid --rules JSON: "}},
        {with({"--arch-changes", "[1"}), {}, {"✘ Invalid --arch-changes JSON: "}},
        {with({"--arch-changes", "[1]"}),
         {},
         {"✘ --arch-changes must be a JSON object, got: list"}},
        {with({"--no-verify", "--provenance", "[]"}),
         {},
         {"✘ --provenance must be a JSON object, got: list"}},
        {with({"--provenance", "null"}),
         {},
         {"✘ --provenance must be a JSON object, got: NoneType"}},
        {with({"--no-verify", "--provenance", R"({"ref": "x"})"}),
         {},
         {"✘ provenance.type must be one of ['spec', 'ticket', 'bug-fix', 'ad-hoc'], got: None"}},
        {with({"--provenance", R"({"type": ["spec"]})"}), {}, {"got: ['spec']"}},
        // An empty rules object adds no key; validation then asks for it.
        {with({"--rules", "{}", "--provenance", R"({"type": "spec"})", "--arch-changes",
               ALL_CHANGES}),
         {},
         {"✘ Missing required field: rules (must be a mapping with checked: true)"}},
        {with({"--arch-changes", "{\"x\": 1}"}),
         {},
         {"✘ changes is missing primitives: architecture, "}},
        // Only "1" switches validation off.
        {required(), {{"TAVRIN_NO_VERIFY", "true"}}, {"✘ Missing required field: provenance"}},
        {required(""), {{"TAVRIN_NO_VERIFY", "yes"}}, {"✘ summary must be a non-empty string"}},
    };
    for (const Case& c : cases) {
        const CliResult result = run(c.args, c.env);
        // The last argument is printed to tell which case failed, as the table has no names.
        EXPECT_EQ(result.exit_code, 1) << c.args.back() << "\n" << result.out << result.err;
        for (const std::string& line : c.lines)
            EXPECT_TRUE(contains(result.out, line)) << line << "\n" << result.out;
        EXPECT_EQ(read_file(pending()), "summary: an earlier one\n");
    }
    // Outside a repository too, the missing flags come first.
    const TempDir outside;
    // This folder is no repository, yet the answer is the list of missing flags on standard
    // output. With the flags given, the next call gets as far as the repository lookup, whose
    // error goes to standard error.
    const CliResult bare = run({"attest"}, {}, outside.path());
    EXPECT_EQ(bare.exit_code, 1);
    EXPECT_EQ(bare.out, "✘ Missing required flags: --staged-diff-hash, --model, --summary\n");
    EXPECT_EQ(run(required(), {}, outside.path()).err, "Error: Not in a git repository\n");
}

// A clone may carry `.tavrin` as a link to any folder of the user: the attestation would land
// there. The command ends with the refusal alone and writes nothing.
TEST_F(AttestCommand, NeverWritesThroughALinkedToolFolder) {
    // Stands for the folder a link could point to. It starts empty, so anything found in it at the
    // end was written by the command.
    TempDir outside;
    // The link can only be created once nothing else has the name .tavrin.
    fs::remove_all(root() / ".tavrin");
    fs::create_directory_symlink(outside.path(), root() / ".tavrin");
    // The arguments are complete, so neither validation nor the hash check can be what refuses the
    // run.
    const CliResult result = run(complete());
    EXPECT_EQ(result.exit_code, 1);
    // Equality rather than a search: no second message may follow. The path in it is the one under
    // the repository root, not the link's target.
    EXPECT_EQ(result.err, "Error: " + pending().string() + " is left alone: .tavrin is a link to " +
                              outside.path().string() + "\n");
    EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST_F(AttestCommand, ValidationCanBeSwitchedOffButNotTheHashCheck) {
    // The flag and the variable are tried in separate rounds, so each has to switch validation off
    // by itself.
    for (const auto& [flag, env] :
         {std::pair<std::string, Env>{"--no-verify", {}}, {"", {{"TAVRIN_NO_VERIFY", "1"}}}}) {
        std::vector<std::string> args = required("");
        args.push_back("--timestamp");
        args.push_back("   ");
        if (!flag.empty()) args.push_back(flag);
        const CliResult result = run(args, env);
        ASSERT_EQ(result.exit_code, 0) << result.out;
        // Recommendations belong to validation, so the warnings go away together with the errors.
        EXPECT_FALSE(contains(result.out, "⚠")) << result.out;
        EXPECT_EQ(written().find("summary")->as_string(), "");
        // The blank timestamp is kept as given. It is neither refused nor replaced by the current
        // time.
        EXPECT_EQ(written().find("timestamp")->as_string(), "   ");
    }
    // With nothing staged the hash is that of empty input, and it still has to match.
    std::vector<std::string> args = required();
    args.push_back("--no-verify");
    // Must come after required(), which reads the hash of the staged change. Unstaging then makes
    // that hash stale, so the next run has to fail although validation is off.
    repo_.repo().git({"reset", "-q"});
    EXPECT_EQ(run(args).exit_code, 1);
    // The SHA-256 of empty input, which is what an empty staged diff hashes to.
    args[2] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    EXPECT_EQ(run(args).exit_code, 0);
    EXPECT_EQ(written().find("staged_diff_hash")->as_string(), args[2]);
    // This run gave no --timestamp, so the command filled in its own, in UTC form.
    EXPECT_TRUE(written().find("timestamp")->as_string().ends_with("Z"));
}

// The wrong hash, the broken JSON, the missing flags and the folder outside a repository would
// each end a normal run. The example has to be printed before any of them is looked at.
TEST_F(AttestCommand, TheExamplePrintsTheTemplateAndNothingElse) {
    const TempDir outside;
    const CliResult result =
        run({"attest", "--example", "--staged-diff-hash", "wrong", "--rules", "{bad"}, {},
            outside.path());
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(result.out.starts_with("---\n# tavrin Commit Attestation")) << result.out;
    EXPECT_TRUE(contains(result.out, "staged_diff_hash:"));
    // Printing the template must not create the tool's folder as a side effect.
    EXPECT_FALSE(fs::exists(outside.path() / ".tavrin"));
}

// The whole road: the attestation `attest` writes passes the gate in a real commit, and the
// post-commit script files it under that commit.
TEST_F(AttestCommand, TheWrittenAttestationPassesTheGateAndIsFiledAfterTheCommit) {
    // The gate, the capture, the tool they call and the configuration all have to be in place
    // before the commit, which runs the hooks for real.
    repo_.install_gate();
    repo_.install_capture();
    repo_.use_real_tool();
    repo_.write_config();
    // Built after the set-up, so the hash is that of what is staged right before the attestation
    // and the commit.
    std::vector<std::string> args = complete();
    for (const char* arg : {"--agent", "claude-code", "--agent-id", "a-1", "--provider",
                            "anthropic", "--task-type", "feature"})
        args.push_back(arg);
    ASSERT_EQ(run(args).exit_code, 0);

    const HookRun commit = repo_.commit();
    ASSERT_EQ(commit.exit_code, 0) << commit.output;
    const std::string head = repo_.head();
    // The pending file is used up by the commit. Left behind, it would be taken for the
    // attestation of the next one.
    EXPECT_FALSE(fs::exists(pending()));
    // Archived attestations are named after the full commit hash.
    const Map archived =
        yaml::load(read_file(paths::attestations_dir(root()) / (head + ".yaml"))).as_map();
    EXPECT_EQ(archived.find("summary")->as_string(), "Adds rate limiting");
    EXPECT_EQ(archived.find("task_type")->as_string(), "feature");
    const auto log = commits::read_attestation_log(repository_files::RepositoryFiles(root()));
    // One commit gives one log entry, which stays pending until it is synced.
    ASSERT_EQ(log.pending.size(), 1u);
    EXPECT_EQ(log.pending[0]["commit"].as_string(), head);
}

// ---- attest add ------------------------------------------------------------------------------

class AttestAdd : public AttestCommand {
  protected:
    // The base fixture has already staged its change by now. Ignoring .tavrin/ keeps attestations
    // and logs out of the commits the tests make.
    AttestAdd() {
        repo_.write_config();
        repo_.repo().write(".gitignore", ".tavrin/\n");
    }
    // The subject is also the file's name and content, so each commit of a test needs its own
    // subject, and one that can be a file name. Returns the full hash, which the tests shorten
    // themselves.
    std::string commit(const std::string& subject) const {
        repo_.repo().write(subject + ".txt", subject);
        return repo_.repo().commit(subject);
    }
    // A Claude Code session of this repository that answered once.
    void session(const std::string& id) const {
        // The transcript goes under the temporary home, in the project folder derived from the
        // repository's path. That is the home run() hands to the command, so the session can be
        // found by its id.
        claude::Transcript(id, root().string())
            .user("fix it")
            .response({claude::text_block("done")}, {.input = 10, .output = 5})
            .write_to(claude::projects_dir(home_.path()) / claude::project_folder_name(root()));
    }
    // Needs the full hash, since it forms the file name. The abbreviated ones given to the command
    // find nothing here.
    Map archived(const std::string& full) const {
        return yaml::load(read_file(paths::attestations_dir(root()) / (full + ".yaml"))).as_map();
    }
};

// Which options are required depends on the mode. With a pending attestation, --commit alone means
// attaching it; without one the same call is a backfill and also needs --session and --task-type.
// Naming a session asks for a backfill even when an attestation is pending.
TEST_F(AttestAdd, UsageErrorsNameWhatTheModeLacks) {
    const std::string full = commit("one");
    struct Case {
        std::vector<std::string> args;
        bool pending;
        std::string error;
    };
    // The last case shows that task types are matched by case: "bug-fix" is accepted elsewhere,
    // "Bug-fix" is not.
    const std::vector<Case> cases = {
        {{}, false, "Missing required options: --commit, --session, --task-type"},
        {{"--commit", full}, false, "Missing required options: --session, --task-type"},
        {{"--commit", full, "--session", "s"}, true, "Missing required options: --task-type"},
        {{"--commit", "", "--user"}, true, "Missing required options: --session, --task-type"},
        {{"--commit", full, "--agent", ""},
         true,
         "--agent is only for hook rows (with --from-hook)"},
        {{"--task-type", "Bug-fix"}, false, "Bug-fix"},
    };
    for (const Case& c : cases) {
        // Set afresh for every case, because the file left by the case before would change the
        // mode.
        if (c.pending)
            repo_.attest("summary: pending\n");
        else
            fs::remove(pending());
        std::vector<std::string> args{"attest", "add"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CliResult result = run(args);
        // Usage errors exit with 2 and write only to standard error. Refusals such as an unknown
        // commit exit with 1 and answer on standard output.
        EXPECT_EQ(result.exit_code, 2) << c.error;
        EXPECT_TRUE(contains(result.err, c.error)) << result.err;
        EXPECT_EQ(result.out, "");
    }
    // The --agent refusal comes before the repository lookup.
    const TempDir outside;
    EXPECT_TRUE(contains(run({"attest", "add", "--agent", "claude-code"}, {}, outside.path()).err,
                         "--agent is only for hook rows"));
    // Options of the group before `add` are left to the subcommand.
    EXPECT_EQ(run({"attest", "--model", "m", "add"}).exit_code, 2);
}

TEST_F(AttestAdd, AttachesThePendingAttestationToAnUnattestedCommit) {
    const std::string full = commit("made without an attestation");
    // Records HEAD without an attestation, as the capture would, so there is a log entry to
    // upgrade.
    ASSERT_EQ(commits::record_commit(repository_files::RepositoryFiles(root())), full);
    repo_.attest("staged_diff_hash: 0000\nsummary: attached later\nagent_model: m\n");

    // Seven characters are enough to name the commit. The answer shows twelve and the archive uses
    // the full hash.
    const CliResult result = run({"attest", "add", "--commit", full.substr(0, 7)});
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_EQ(result.out, "✓ Attached attestation to " + full.substr(0, 12) + "\n");
    EXPECT_EQ(archived(full).find("summary")->as_string(), "attached later");
    // Once attached, the attestation is used up and cannot be attached to a second commit by
    // accident.
    EXPECT_FALSE(fs::exists(pending()));
    const auto log = commits::read_attestation_log(repository_files::RepositoryFiles(root()));
    ASSERT_EQ(log.pending.size(), 1u);  // upgraded in place, not appended

    repo_.attest("summary: another\n");
    const CliResult unknown = run({"attest", "add", "--commit", "deadbee"});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_EQ(unknown.out, "✘ deadbee: no such commit in this repo\n");
    // A failed attach must keep the pending file, or the agent's text would be lost to a mistyped
    // hash.
    EXPECT_TRUE(fs::exists(pending()));
}

TEST_F(AttestAdd, BackfillsFromTheSessionAndSaysWhatItRecorded) {
    const std::string past = commit("made before the set-up");
    const std::string unattested = commit("recorded unattested");
    // Only HEAD is recorded, so the earlier commit stays unknown to the log. The two take
    // different paths below: one is recorded anew, the other enriched.
    ASSERT_EQ(commits::record_commit(repository_files::RepositoryFiles(root())), unattested);
    session(claude::session_uuid(1));
    // Always the same session and task type, so differences in the answers come from the state of
    // the commit.
    const auto add = [&](const std::string& commit) {
        return run({"attest", "add", "--commit", commit, "--session", claude::session_uuid(1),
                    "--task-type", "bug-fix", "--user"});
    };

    CliResult result = add(past.substr(0, 8));
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_EQ(result.out, "✓ Recorded " + past.substr(0, 12) + " (bug-fix)\n");
    EXPECT_EQ(archived(past).find("agent")->as_string(), "claude-code");
    EXPECT_EQ(archived(past).find("task_type")->as_string(), "bug-fix");

    result = add(unattested);
    EXPECT_EQ(result.out,
              "✓ Enriched " + unattested.substr(0, 12) + " with that session's telemetry\n");
    EXPECT_EQ(archived(unattested).find("agent_session_id")->as_string(), claude::session_uuid(1));

    // Once it carries telemetry, a commit is left alone.
    result = add(past);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "⋮ " + past.substr(0, 12) + " already recorded\n");

    const std::string later = commit("later");
    // The commit exists and only the session is unknown. The message repeats the commit as it was
    // typed, here nine characters, and not the twelve used on success.
    result = run({"attest", "add", "--commit", later.substr(0, 9), "--session", "no-such-session",
                  "--task-type", "docs"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "✘ " + later.substr(0, 9) +
                              ": no agent transcript found for session no-such-session\n");
    EXPECT_EQ(add("nope").out, "✘ nope: no such commit in this repo\n");
}

}  // namespace
}  // namespace tavrin::test
