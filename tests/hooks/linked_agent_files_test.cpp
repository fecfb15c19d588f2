// Every file that `tavrin setup ensure` reads or writes in a repository for an agent, committed as
// a link: the wiring never reads or writes through it, names it once, and does not report the step
// that needed it as done.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/cli_runner.hpp"
#include "support/temp.hpp"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

struct AgentFile {
    const char* agent;
    const char* file;
};

// The files each agent's wiring touches in the repository, beside the shared ones (the hook
// scripts and .gitignore), which come with the first agent.
const AgentFile AGENT_FILES[] = {
    {"claude-code", ".claude/settings.json"},
    {"claude-code", "CLAUDE.md"},
    {"claude-code", ".mcp.json"},
    {"claude-code", ".gitignore"},
    {"claude-code", "scripts/tavrin-attestation-check.sh"},
    {"claude-code", "scripts/tavrin-post-commit-upload.sh"},
    {"codex", ".codex/config.toml"},
    {"codex", ".codex/hooks.json"},
    {"codex", "AGENTS.md"},
    {"cursor", ".cursor/hooks.json"},
    {"cursor", ".cursor/mcp.json"},
    {"cursor", ".cursor/rules/tavrin.mdc"},
    {"gemini-cli", ".gemini/settings.json"},
    {"gemini-cli", "GEMINI.md"},
    {"opencode", "opencode.json"},
    {"devin", ".devin/config.json"},
    {"devin", ".devin/mcp_config.json"},
};

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Each file, as a committed link to a file of the user's HOME and to git's own post-commit hook
// (which would run whatever landed in it): the target keeps its bytes and the refusal is said once.
TEST(LinkedAgentFiles, AreNeverReadOrWrittenThroughAndNamedOnce) {
    for (const AgentFile& row : AGENT_FILES) {
        for (const bool to_hook : {false, true}) {
            SCOPED_TRACE(std::string(row.agent) + " " + row.file +
                         (to_hook ? " -> hook" : " -> HOME"));
            TempHome home;
            TempRepo repo;
            Env env = home.env();
            env.emplace_back("PATH", "/usr/bin:/bin");
            const auto ensure = [&] {
                return run_tavrin({"setup", "ensure", "--agent", row.agent},
                                  {.cwd = repo.path(), .env = env});
            };
            // A first wiring puts every file and git hook in place, so that the second changes
            // nothing but what the link stands for.
            ASSERT_EQ(ensure().exit_code, 0);
            const fs::path target =
                to_hook ? repo / ".git/hooks/post-commit" : home.path() / ".bashrc";
            if (!to_hook) write_file(target, "export PS1='$ '\n");
            const fs::path file = repo / row.file;
            fs::remove(file);
            fs::create_symlink(target.lexically_relative(file.parent_path()), file);
            repo.git({"add", "-f", row.file});
            // Committed as the author would, without this repository's own hooks.
            repo.git({"-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", "link"});
            const std::string bytes = read_file(target);

            const CliResult run = ensure();

            EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
            EXPECT_TRUE(fs::is_symlink(file));
            EXPECT_EQ(read_file(target), bytes);
            const std::string said = run.out + run.err;
            EXPECT_EQ(occurrences(said, file.string() + " is left alone: "), 1u) << said;
            EXPECT_EQ(occurrences(said, "\xe2\x9c\x93 " + std::string(row.agent) + ":"), 0u)
                << said;
        }
    }
}

}  // namespace
}  // namespace tavrin::test
