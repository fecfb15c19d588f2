// A team whose members run different versions of the tool, simulated by what their setups
// committed: another version's scripts, a checkout that gave them CR LF line ends, a machine
// without a hash tool, husky's committed hooks, and a clone whose own hooks an earlier version
// wrote. In each clone the session start and a sync leave every committed file as it was, and
// real commits run this version's gate and capture: from the copies the tool keeps beside git's
// own hooks (one an older version left there is rewritten), or through the tool from a hooks
// folder the team commits. An unattested commit is refused, an attested one passes with its
// attestation filed under it, and each commit gets one record.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/cli_runner.hpp"
#include "support/in_process_cli.hpp"
#include "support/temp.hpp"
#include "tavrin/hooks/hook_scripts.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/subprocess.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

// What a clone of the team's repository looks like on one teammate's machine.
enum class Layout {
    another_versions_scripts,  // the committed scripts came from another version's setup
    crlf_checkout,             // core.autocrlf=true gave the scripts CR LF line ends
    no_hash_tool,              // neither sha256sum nor shasum on the search path
    husky_hooks,               // core.hooksPath .husky, whose hooks the team commits
    earlier_blocks,            // this clone's own hooks hold an earlier version's blocks
};

struct Case {
    const char* name;
    Layout layout;
};

// What the scripts and this clone's hooks may use, besides the tool.
constexpr const char* TOOLS[] = {"sh",   "bash",  "git",     "grep",      "sed",   "tr",  "cut",
                                 "date", "mkdir", "touch",   "rm",        "cp",    "cat", "head",
                                 "wc",   "env",   "python3", "sha256sum", "shasum"};

class TeamClones : public ::testing::TestWithParam<Case> {
  protected:
    TeamClones() {
        for (const char* tool : TOOLS) {
            if (layout() == Layout::no_hash_tool && std::string_view(tool).starts_with("sha"))
                continue;
            if (const auto found = subprocess::find_executable(tool))
                fs::create_symlink(*found, bin_ / tool);
        }
        fs::create_symlink(tavrin_binary(), bin_ / "tavrin");
        set_up_origin();
        clone();
    }

    Layout layout() const { return GetParam().layout; }
    fs::path root() const { return work_ / "clone"; }

    Env env(Env extra = {}) const {
        Env all = home_.env();
        all.emplace_back("PATH", bin_.path().string());
        all.emplace_back("TAVRIN_SKIP_PLATFORM_SKILLS", "1");
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    }
    CliResult tavrin_in(const fs::path& cwd, const std::vector<std::string>& args) const {
        return run_tavrin_in_process(args, {.cwd = cwd, .env = env()});
    }
    std::string git_in(const fs::path& cwd, const std::vector<std::string>& args) const {
        return git(cwd, args);
    }
    // `git commit` as the teammate types it, through the hooks.
    std::pair<int, std::string> commit(Env extra = {}) const {
        const auto result = subprocess::run(
            {"git", "commit", "-q", "-m", "teammate's change"},
            {.cwd = root(), .env = env(std::move(extra)), .timeout = std::chrono::seconds(60)});
        if (!result || result->timed_out) throw std::runtime_error("git commit did not finish");
        return {result->exit_code, result->out + result->err};
    }
    std::string status() const { return git_in(root(), {"status", "--porcelain"}); }
    std::string head() const {
        return std::string(text::strip(git_in(root(), {"rev-parse", "HEAD"})));
    }
    void stage_change(const std::string& line) const {
        write_file(root() / "notes.txt", line + "\n");
        git_in(root(), {"add", "notes.txt"});
    }
    // The pending attestation for what is staged, as `tavrin attest` writes it.
    void attest(const std::string& summary) const {
        const auto hash = subprocess::run(
            {"bash", "-c", "git diff --staged | sed $'s/\\r$//' | sha256sum | cut -d' ' -f1"},
            {.cwd = root()});
        ASSERT_TRUE(hash && hash->ok());
        const CliResult attested = tavrin_in(
            root(),
            {"attest", "--staged-diff-hash", std::string(text::strip(hash->out)), "--model",
             "claude-opus-4-6", "--summary", summary, "--provenance", R"({"type": "ad-hoc"})",
             "--rules", R"({"checked": true, "applicable": []})", "--arch-changes",
             R"({"architecture": {"changed": false}, "data_model": {"changed": false},
                 "data_flows": {"changed": false}, "rules": {"changed": false},
                 "capabilities": {"changed": false}, "surface_area": {"changed": false},
                 "external_services": {"changed": false}, "tech_stack": {"changed": false}})"});
        ASSERT_EQ(attested.exit_code, 0) << attested.out << attested.err;
    }
    // The clone's records, one per line of its attestation log.
    std::vector<Value> records() const {
        std::vector<Value> parsed;
        const fs::path log = root() / ".tavrin/.platform/log.jsonl";
        if (!fs::exists(log)) return parsed;
        const std::string lines = read_file(log);
        for (std::string_view line : text::split(lines, "\n"))
            if (!line.empty()) parsed.push_back(json::parse(line));
        return parsed;
    }

  private:
    // The team's repository, set up by an explicit `tavrin setup hooks` and committed whole,
    // long before the teammate's clone (the catch-up leaves its history alone).
    void set_up_origin() const {
        const ScopedEnv long_ago("GIT_COMMITTER_DATE", "@1000000000 +0000");
        origin_.write("README.md", "the team's repository\n");
        origin_.commit("initial commit");
        if (layout() == Layout::husky_hooks) {
            origin_.git({"config", "core.hooksPath", ".husky"});
            origin_.write(
                ".husky/pre-commit",
                "#!/usr/bin/env sh\necho linted >> \"$(git rev-parse --git-dir)/lint.log\"\n");
        }
        origin_.write("CLAUDE.md", "# Notes\n");
        origin_.write(".tavrin/.platform/config.yaml", "agents:\n- claude-code\n");
        const CliResult setup = tavrin_in(origin_.path(), {"setup", "hooks"});
        ASSERT_EQ(setup.exit_code, 0) << setup.out << setup.err;
        if (layout() == Layout::another_versions_scripts) {
            std::string gate = hook_scripts::attestation_pre_commit_script();
            text::replace_all(gate, TAVRIN_VERSION, "0.0.1");
            origin_.write(hook_scripts::GATE_SCRIPT_PATH, gate);
            origin_.write(hook_scripts::CAPTURE_SCRIPT_PATH,
                          hook_scripts::post_commit_upload_script() + "# an older capture\n");
        }
        origin_.git({"add", "-A"});
        origin_.git({"commit", "-q", "--no-verify", "-m", "set up tavrin"});
    }

    // The teammate's clone, opted in with a local configuration of its own (the team ignores
    // it), its hooks as the layout has them.
    void clone() const {
        std::vector<std::string> args{"clone", "-q"};
        if (layout() == Layout::crlf_checkout)
            args.insert(args.end(), {"-c", "core.autocrlf=true"});
        args.insert(args.end(), {origin_.path().string(), root().string()});
        git_in(work_.path(), args);
        for (const auto& [key, value] : {std::pair{"user.name", "Teammate"},
                                         {"user.email", "teammate@example.com"},
                                         {"commit.gpgsign", "false"}})
            git_in(root(), {"config", key, value});
        if (layout() == Layout::husky_hooks) git_in(root(), {"config", "core.hooksPath", ".husky"});
        if (layout() == Layout::earlier_blocks) {
            write_file(root() / ".git/hooks/pre-commit",
                       "#!/bin/sh\n# tavrin-precommit-hook\n"
                       "bash scripts/tavrin-attestation-check.sh || exit $?\n");
            write_file(root() / ".git/hooks/post-commit",
                       "#!/bin/sh\n# tavrin-post-commit-hook\n"
                       "bash scripts/tavrin-post-commit-upload.sh\n");
            for (const char* hook : {"pre-commit", "post-commit"})
                fs::permissions(root() / ".git/hooks" / hook, fs::perms(0755));
        }
        write_file(root() / ".tavrin/.platform/config.yaml", "agents:\n- claude-code\n");
        // What an older version's setup left beside this clone's hooks.
        if (layout() != Layout::husky_hooks) {
            std::string gate = hook_scripts::attestation_pre_commit_script();
            text::replace_all(gate, TAVRIN_VERSION, "0.0.1");
            write_file(root() / ".git/hooks/tavrin-attestation-check.sh", gate);
        }
    }

    TempHome home_;
    TempDir bin_;
    TempRepo origin_{false};
    TempDir work_;
};

TEST_P(TeamClones, EveryRoadLeavesTheTeamsFilesAndEveryCommitIsGatedAndRecorded) {
    const std::string untouched = status();
    if (layout() == Layout::crlf_checkout) {
        ASSERT_NE(read_file(root() / hook_scripts::GATE_SCRIPT_PATH).find("\r\n"),
                  std::string::npos);
    }
    for (const std::vector<std::string>& road :
         {std::vector<std::string>{"sync", "--session-start"}, {"sync"}}) {
        SCOPED_TRACE(road.back());
        const CliResult ran = tavrin_in(root(), road);
        EXPECT_EQ(ran.exit_code, 0) << ran.out << ran.err;
        EXPECT_EQ(status(), untouched);
    }
    if (layout() == Layout::husky_hooks) {
        EXPECT_NE(read_file(root() / ".husky/post-commit").find("then tavrin hook post-commit"),
                  std::string::npos);
        EXPECT_FALSE(fs::exists(root() / ".husky/tavrin-post-commit-upload.sh"));
    } else {
        for (const auto& [hook, script] : {std::pair{"pre-commit", hook_scripts::GATE_SCRIPT_PATH},
                                           {"post-commit", hook_scripts::CAPTURE_SCRIPT_PATH}}) {
            const std::string copy = fs::path(script).filename().string();
            EXPECT_NE(read_file(root() / ".git/hooks" / hook).find("then bash \"${0%/*}/" + copy),
                      std::string::npos);
            EXPECT_EQ(read_file(root() / ".git/hooks" / copy), *hook_scripts::script_text(script));
        }
    }

    stage_change("first");
    const auto [refused, refusal] = commit();
    EXPECT_NE(refused, 0) << refusal;
    std::vector<std::string> committed;
    if (layout() == Layout::no_hash_tool) {
        // The gate cannot hash the staged diff: it blocks every commit it does not waive.
        attest("a change the gate cannot check");
        EXPECT_NE(commit().first, 0);
        const auto [waived, said] = commit({{"SKIP_ATTESTATION", "1"}});
        EXPECT_EQ(waived, 0) << said;
        committed.push_back(head());
    } else {
        EXPECT_NE(refusal.find("attestation required"), std::string::npos) << refusal;
        attest("the teammate's attested change");
        const auto [passed, said] = commit();
        EXPECT_EQ(passed, 0) << said;
        committed.push_back(head());
        stage_change("second");
        EXPECT_NE(commit().first, 0);  // the attestation went with the commit it described
        const auto [waived, waived_said] = commit({{"SKIP_ATTESTATION", "1"}});
        EXPECT_EQ(waived, 0) << waived_said;
        committed.push_back(head());
    }

    const std::vector<Value> logged = records();
    ASSERT_EQ(logged.size(), committed.size());
    for (std::size_t i = 0; i < committed.size(); ++i)
        EXPECT_EQ(logged[i]["commit"], Value(committed[i]));
    if (layout() != Layout::no_hash_tool) {
        EXPECT_EQ(logged[0]["summary"], Value("the teammate's attested change"));
        EXPECT_TRUE(
            fs::exists(root() / (".tavrin/.platform/attestations/" + committed[0] + ".yaml")));
        EXPECT_EQ(logged[1]["event"], Value("attestation_skipped"));
    }
    // The team's own step after the gate ran for each commit the gate let through.
    if (layout() == Layout::husky_hooks) {
        EXPECT_EQ(read_file(root() / ".git/lint.log"), "linted\nlinted\n");
    }
    EXPECT_EQ(status(), untouched);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, TeamClones,
    ::testing::Values(Case{"AnotherVersionsScripts", Layout::another_versions_scripts},
                      Case{"CrLfCheckout", Layout::crlf_checkout},
                      Case{"NoHashTool", Layout::no_hash_tool},
                      Case{"HuskyHooks", Layout::husky_hooks},
                      Case{"EarlierBlocks", Layout::earlier_blocks}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrin::test
