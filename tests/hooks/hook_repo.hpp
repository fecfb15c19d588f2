#pragma once
// A real repository whose commits run through its git hooks, with a search path holding only the
// tools a test allows, a temporary HOME and an optional stand-in for the `tavrin` command.

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/cli_runner.hpp"
#include "support/temp.hpp"
#include "tavrin/core/git_identity.hpp"
#include "tavrin/hooks/hook_scripts.hpp"
#include "tavrin/utils/subprocess.hpp"

namespace tavrin::test {

// What the scripts may use: bash and the usual utilities, nothing else unless a test adds it.
inline constexpr const char* BASE_TOOLS[] = {"bash", "git",    "grep",      "sed",   "tr",    "cut",
                                             "date", "shasum", "sha256sum", "mkdir", "touch", "rm",
                                             "cp",   "cat",    "head",      "wc"};

struct HookRun {
    int exit_code = -1;
    std::string output;  // git sends hook output to standard error
};

// A repository with the scripts installed in its git hooks as the hook installer writes them,
// and a search path holding only the tools a test allows.
class HookRepo {
  public:
    HookRepo() {
        fs::create_directories(bin_.path());
        for (const char* tool : BASE_TOOLS) link_tool(tool, fs::path("/usr/bin") / tool);
        // The repository's history from before the tool was set up in it, which the catch-up
        // leaves alone.
        const ScopedEnv long_ago("GIT_COMMITTER_DATE", "@1000000000 +0000");
        repo_.write("README.md", "test repository\n");
        repo_.commit("initial commit");
        repo_.write("scripts/tavrin-attestation-check.sh",
                    hook_scripts::attestation_pre_commit_script());
        repo_.write("scripts/tavrin-post-commit-upload.sh",
                    hook_scripts::post_commit_upload_script());
        repo_.git({"add", "scripts"});
        repo_.git({"commit", "-q", "-m", "hook scripts"});
    }

    const TempRepo& repo() const { return repo_; }
    const TempHome& home() const { return home_; }
    fs::path operator/(const fs::path& relative) const { return repo_ / relative; }

    void install_gate() const {
        write_hook("pre-commit",
                   "# tavrin-precommit-hook\nbash scripts/tavrin-attestation-check.sh\n");
    }
    void install_capture() const {
        write_hook("post-commit",
                   "# tavrin-post-commit-hook\nbash scripts/tavrin-post-commit-upload.sh\n");
    }

    void link_tool(const std::string& name, const fs::path& target) const {
        fs::create_symlink(target, bin_ / name);
    }
    void remove_tool(const std::string& name) const { fs::remove(bin_ / name); }
    // The built binary as `tavrin`.
    void use_real_tool() const { link_tool("tavrin", tavrin_binary()); }
    // A stand-in `tavrin` that records its arguments, one call a line, and runs `body`.
    void use_stand_in(const std::string& body) const {
        write_file(bin_ / "tavrin", "#!/usr/bin/env bash\nprintf '%s\\n' \"$*\" >> '" +
                                        calls_path().string() + "'\n" + body + "\n");
        fs::permissions(bin_ / "tavrin", fs::perms::owner_all, fs::perm_options::add);
    }
    std::string stand_in_calls() const {
        return fs::exists(calls_path()) ? read_file(calls_path()) : "";
    }

    void write_config(const std::string& content = "project_name: demo\n") const {
        repo_.write(".tavrin/.platform/config.yaml", content);
    }
    void attest(const std::string& content) const {
        repo_.write(".tavrin/.commit-attestation.yaml", content);
    }
    // A pending attestation holding just the hash of what is staged.
    void attest_staged_diff() const { attest("staged_diff_hash: " + staged_hash() + "\n"); }
    // Stages `content` as a change of work.txt.
    void stage(const std::string& content = "work\n") const {
        repo_.write("work.txt", content);
        repo_.git({"add", "work.txt"});
    }
    std::string staged_hash() const {
        const fs::path previous = fs::current_path();
        fs::current_path(repo_.path());
        std::string hash = git_identity::get_staged_diff_hash();
        fs::current_path(previous);
        return hash;
    }

    HookRun commit(std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) const {
        auto all = home_.env();
        all.emplace_back("PATH", bin_.path().string());
        all.insert(all.end(), env.begin(), env.end());
        auto result =
            subprocess::run({"/usr/bin/git", "commit", "-q", "--allow-empty", "-m", "change"},
                            {.cwd = repo_.path(), .env = all, .timeout = std::chrono::seconds(60)});
        if (!result) throw std::runtime_error("git did not start");
        return {result->exit_code, result->out + result->err};
    }

    std::string head() const { return trimmed(repo_.git({"rev-parse", "HEAD"})); }
    std::vector<std::string> log_lines() const {
        std::vector<std::string> lines;
        const fs::path log = repo_ / ".tavrin/.platform/log.jsonl";
        if (!fs::exists(log)) return lines;
        const std::string text = read_file(log);
        for (std::size_t start = 0; start < text.size();) {
            const std::size_t end = text.find('\n', start);
            lines.push_back(text.substr(start, end - start));
            start = end == std::string::npos ? text.size() : end + 1;
        }
        return lines;
    }

    static std::string trimmed(std::string text) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return text;
    }

  private:
    void write_hook(const std::string& name, const std::string& body) const {
        const fs::path hook = repo_ / ".git/hooks" / name;
        write_file(hook, "#!/bin/sh\n" + body);
        fs::permissions(hook, fs::perms::owner_all, fs::perm_options::add);
    }
    fs::path calls_path() const { return calls_.path() / "calls"; }

    TempHome home_;
    TempRepo repo_{false};
    TempDir bin_;
    TempDir calls_;
};

// A repository whose hooks a test writes by hand into .git/hooks, with a temporary HOME.
class HooksRepo {
  public:
    const TempRepo& repo() const { return repo_; }
    const TempHome& home() const { return home_; }
    fs::path hook(const std::string& name) const { return repo_ / ".git/hooks" / name; }
    // Writes a hook as a user would leave it: readable, not yet executable.
    void write_hook(const std::string& name, const std::string& content) const {
        write_file(hook(name), content);
        fs::permissions(hook(name), static_cast<fs::perms>(0644));
    }

  private:
    TempHome home_;
    TempRepo repo_;
};

}  // namespace tavrin::test
