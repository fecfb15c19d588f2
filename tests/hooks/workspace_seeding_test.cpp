/*
 * Checks the seeding of a workspace: each supported agent gets an instruction block in its file,
 * and skills go to the agents and tool folders that can take them. `seed_agents` finds the skills
 * itself, while `seed_local_workspace` is handed them, or none. The fixture installs recording
 * adapters, so a test can see both the files on disk and the skill lists each adapter received. An
 * agent's block is written before its skills, and a failure in either step must not stop the
 * remaining agents. The project is read from the configuration by the caller and passed in.
 */
#include "tavrin/hooks/workspace_seeding.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "guidance/guidance_test_support.hpp"
#include "support/temp.hpp"
#include "tavrin/agents/adapter_registry.hpp"
#include "tavrin/config/personal_tree.hpp"
#include "tavrin/core/agent_files.hpp"
#include "tavrin/core/local_config.hpp"
#include "tavrin/guidance/instruction_block.hpp"
#include "tavrin/guidance/skill_dirs.hpp"
#include "tavrin/guidance/skill_file.hpp"
#include "tavrin/utils/log.hpp"

namespace tavrin::workspace_seeding {
namespace {

namespace fs = std::filesystem;
using guidance::test_support::copy_recorded_npx_install;
using guidance::test_support::install_platform_skill;
using test::read_file;
using test::TempDir;
using test::TempHome;
using test::write_file;
using Agents = std::vector<std::string>;

using SkillWrite = std::function<void(const fs::path&, const List&)>;

// An adapter whose skill write the test decides; every call is recorded.
class SkillWritingAdapter : public adapter::AgentAdapter {
  public:
    // `calls` is kept by reference and must outlive the adapter. Without a `write` function the
    // adapter only records.
    SkillWritingAdapter(std::string name, std::vector<List>& calls, SkillWrite write = {})
        : AgentAdapter({.name = std::move(name)}), calls_(calls), write_(std::move(write)) {}
    // The call is recorded before the write runs, so one that throws is still counted. The method
    // can be const because the list lives outside the adapter.
    void write_skills(const fs::path& repo_root, const List& skills) const override {
        calls_.push_back(skills);
        if (write_) write_(repo_root, skills);
    }

  private:
    std::vector<List>& calls_;
    SkillWrite write_;
};

// Writes where Claude Code reads skills, as its adapter does.
void write_claude_skills(const fs::path& repo_root, const List& skills) {
    guidance::write_skill_files_to_dir(guidance::ensure_skill_dir(repo_root, ".claude/skills"),
                                       skills);
}

// Maps each relative path to its text and write time, so a rewrite with identical bytes still
// counts as a change. Links are left out explicitly, because `is_regular_file` looks at what a
// link points to.
std::map<std::string, std::pair<std::string, fs::file_time_type>> snapshot(const fs::path& root) {
    std::map<std::string, std::pair<std::string, fs::file_time_type>> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file() && !entry.is_symlink())
            files[fs::relative(entry.path(), root).string()] = {read_file(entry.path()),
                                                                entry.last_write_time()};
    return files;
}

// Joins the skills in their given order, so one comparison covers choice, source and order: two
// skills might read `skill:review/platform,skill:spec/platform`.
std::string slugs_of(const List& skills) {
    std::string slugs;
    for (const auto& skill : skills)
        slugs += (slugs.empty() ? "" : ",") + skill["contextType"].as_string() + "/" +
                 skill["source"].as_string();
    return slugs;
}

// Member order matters: the call lists come before the registry because its adapters hold
// references to them, and members are destroyed in reverse order.
class Seeding : public ::testing::Test {
  protected:
    TempHome home;
    TempDir workspace;
    std::vector<List> claude_calls, gemini_calls;
    // The adapters are pushed one by one because a `unique_ptr` cannot be copied out of an
    // initializer list.
    adapter_registry::ScopedAdapterRegistry registry{[&] {
        std::vector<std::unique_ptr<adapter::AgentAdapter>> adapters;
        adapters.push_back(std::make_unique<SkillWritingAdapter>("claude-code", claude_calls,
                                                                 write_claude_skills));
        adapters.push_back(std::make_unique<SkillWritingAdapter>(
            "gemini-cli", gemini_calls, [this](const fs::path&, const List&) {
                // The flag is read when skills are written, not when the adapter is built. That
                // lets a test set it later, and makes it harmless that the flag is declared after
                // the registry.
                if (gemini_fails) throw std::runtime_error("disk on fire");
            }));
        return adapters;
    }()};
    bool gemini_fails = false;

    // Verbose logging is a process-wide setting, so it is reset here to keep one test's choice
    // from reaching the next.
    void TearDown() override { log::set_verbose(false); }
    std::string block_of(const std::string& file) { return read_file(workspace / file); }
    // The project the workspace's configuration names, as a caller reads it before seeding.
    Value configured_project() const {
        return local_config::LocalConfig(local_config::load_local_config(workspace.path()))
            .project_id();
    }
};

// Without a project or skills, both agents get the same block, rendered with no project. No skill
// directory may appear as a side effect.
TEST_F(Seeding, BareFolderGetsLocalBlocksAndNoSkillDirectories) {
    EXPECT_EQ(
        seed_agents(workspace.path(), {"claude-code", "copilot"}, configured_project()).seeded,
        (Agents{"claude-code", "copilot"}));
    const std::string local = guidance::detail::wrap_in_tags(
        guidance::render_instruction_block("claude-code", std::nullopt));
    EXPECT_EQ(block_of("CLAUDE.md"), local);
    EXPECT_EQ(block_of(".github/copilot-instructions.md"), local);
    EXPECT_FALSE(fs::exists(workspace / ".claude"));
    EXPECT_FALSE(fs::exists(workspace / ".agents"));
    EXPECT_TRUE(claude_calls.empty()) << "no skills, no skill writers";
}

// Agents that are not seeded are dropped from the result without an error. Repeats are kept, so
// `codex` given twice is reported twice.
TEST_F(Seeding, OnlyInstructionFileAgentsAreSeededInTheGivenOrder) {
    EXPECT_EQ(seed_local_workspace(workspace.path(), {"claude-code", "zed", "codex-cli", "aider"},
                                   configured_project())
                  .seeded,
              Agents{"claude-code"});
    EXPECT_EQ(
        seed_local_workspace(workspace.path(), {"codex", "codex"}, configured_project()).seeded,
        (Agents{"codex", "codex"}));
    const List skills{guidance::test_support::skill_record("spec")};
    // Both agents write `AGENTS.md`, so the later one overwrites the block of the earlier.
    seed_local_workspace(workspace.path(), {"codex", "opencode"}, configured_project(), skills);
    EXPECT_EQ(block_of("AGENTS.md"),
              guidance::detail::wrap_in_tags(
                  guidance::render_instruction_block("opencode", std::nullopt)))
        << "the last agent sharing the file decides its block";
}

// Each step uses an agent with its own instruction file, so a block left by an earlier step is not
// taken as that agent's declaration.
TEST_F(Seeding, DeclaredProjectWinsOverTheConfiguredOne) {
    // The number in the YAML ends up as the text "42" in the block.
    write_file(workspace / ".tavrin/.platform/config.yaml", "project_id: 42\n");
    seed_local_workspace(workspace.path(), {"gemini-cli"}, configured_project());
    EXPECT_EQ(guidance::declared_project_id(workspace.path(), "gemini-cli"), "42");

    // The declaration is in place before the configuration names another project, so seeding meets
    // both and must keep `p-declared`.
    guidance::write_instruction_block(agent_files::of(workspace.path()), "claude-code",
                                      "p-declared");
    write_file(workspace / ".tavrin/.platform/config.yaml", "project_id: p-config\n");
    seed_local_workspace(workspace.path(), {"claude-code"}, configured_project());
    EXPECT_EQ(guidance::declared_project_id(workspace.path(), "claude-code"), "p-declared");

    // The unclosed bracket makes the YAML unreadable. This counts as having no project: seeding
    // still runs, and the configured value is empty.
    write_file(workspace / ".tavrin/.platform/config.yaml", "project_id: [broken\n");
    seed_local_workspace(workspace.path(), {"copilot"}, configured_project());
    EXPECT_EQ(guidance::declared_project_id(workspace.path(), "copilot"), std::nullopt);
    EXPECT_EQ(configured_project(), Value());
}

// Both sources offer the slug `spec`. The adapter must get a single skill, the personal one, and
// not both.
TEST_F(Seeding, PersonalSkillsWinOverPlatformSkillsOfTheSameSlug) {
    personal_tree::save_personal_skill({.name = "Spec", .content = "My own way.", .slug = "spec"});
    install_platform_skill(workspace.path(), "spec", "---\nname: Spec\n---\nPlatform way.\n");
    // Cursor is not among the agents passed in; its folder alone makes it receive the skills.
    fs::create_directories(workspace / ".cursor");
    EXPECT_EQ(seed_agents(workspace.path(), {"claude-code"}, configured_project()).seeded,
              Agents{"claude-code"});
    ASSERT_EQ(claude_calls.size(), 1u);
    EXPECT_EQ(slugs_of(claude_calls[0]), "skill:spec/personal");
    EXPECT_NE(read_file(workspace / ".cursor/skills/tavrin-spec/SKILL.md").find("My own way."),
              std::string::npos);
    EXPECT_NE(read_file(workspace / ".claude/skills/tavrin-spec/SKILL.md").find("scope: personal"),
              std::string::npos);
}

TEST_F(Seeding, RecordedInstallerSkillsReachAgentsItDoesNotCover) {
    copy_recorded_npx_install(workspace.path());
    fs::create_directories(workspace / ".windsurf");
    EXPECT_EQ(
        seed_agents(workspace.path(), {"claude-code", "windsurf"}, configured_project()).seeded,
        (Agents{"claude-code", "windsurf"}));
    // `seed_agents` was given no skills, so these two come from the recorded install in the
    // workspace.
    EXPECT_EQ(slugs_of(claude_calls.at(0)), "skill:review/platform,skill:spec/platform");
    for (const char* dir : {".claude/skills/tavrin-spec", ".windsurf/skills/tavrin-spec"}) {
        // The agents must hold real directories with their own copy of the skill, not links to the
        // installed one.
        EXPECT_FALSE(fs::is_symlink(workspace / dir)) << dir;
        EXPECT_NE(read_file(workspace / dir / "SKILL.md").find("scope: platform"),
                  std::string::npos);
    }
    EXPECT_NE(block_of("AGENTS.md").find("- **tavrin-spec** (`spec`): Drafts change specs"),
              std::string::npos);
}

// A missing `.cursor` is never created by seeding; once the user has one, the next pass fills it.
TEST_F(Seeding, CursorSkillsNeedTheCursorDirectoryAndRepeatPassesChangeNothing) {
    const List skills{guidance::test_support::skill_record("spec")};
    seed_local_workspace(workspace.path(), {"claude-code"}, configured_project(), skills);
    EXPECT_FALSE(fs::exists(workspace / ".cursor"));
    EXPECT_EQ(claude_calls.size(), 1u);

    fs::create_directories(workspace / ".cursor");
    seed_local_workspace(workspace.path(), {"claude-code", "gemini-cli"}, configured_project(),
                         skills);
    EXPECT_TRUE(fs::exists(workspace / ".cursor/skills/tavrin-spec/SKILL.md"));
    // `before` is taken after this loop, not ahead of it, because the comparison includes write
    // times and has to start from the state the loop leaves.
    for (const auto& [file, state] : snapshot(workspace.path()))
        guidance::test_support::age(workspace / file);
    const auto before = snapshot(workspace.path());
    seed_local_workspace(workspace.path(), {"claude-code", "gemini-cli"}, configured_project(),
                         skills);
    EXPECT_EQ(snapshot(workspace.path()), before) << "a second seeding leaves every file as it was";
}

// Three agents are seeded in one call, but the linked folder may be reported only once. Comparing
// the whole captured text, not searching in it, is what catches a repeat.
TEST_F(Seeding, CursorFolderLinkedOutsideTheWorkspaceIsSkippedWithOneWarning) {
    TempDir outside;
    fs::create_directory_symlink(outside.path(), workspace / ".cursor");
    fs::create_directories(workspace / ".windsurf");
    const List skills{guidance::test_support::skill_record("spec")};
    testing::internal::CaptureStderr();
    const Agents seeded =
        seed_local_workspace(workspace.path(), {"claude-code", "gemini-cli", "copilot"},
                             configured_project(), skills)
            .seeded;
    const std::string warned = testing::internal::GetCapturedStderr();
    EXPECT_EQ(seeded, (Agents{"claude-code", "gemini-cli", "copilot"}));
    EXPECT_EQ(warned, (workspace / ".cursor").string() + " is left alone: .cursor is a link to " +
                          outside.path().string() + "\n");
    // Nothing may be written through the link, while `.windsurf` and both adapters still get their
    // skills.
    EXPECT_TRUE(fs::is_empty(outside.path()));
    EXPECT_TRUE(fs::exists(workspace / ".windsurf/skills/tavrin-spec/SKILL.md"));
    EXPECT_EQ(claude_calls.size(), 1u);
    EXPECT_EQ(gemini_calls.size(), 1u);
}

TEST_F(Seeding, FailingAgentsAreLoggedAndDoNotStopTheOthers) {
    // Debug lines are silent by default, so verbose logging is switched on before the capture
    // starts.
    log::set_verbose(true);
    gemini_fails = true;
    write_file(workspace / "CLAUDE.md", "caf\xe9\n");  // not UTF-8: the block cannot merge
    const List skills{guidance::test_support::skill_record("spec")};
    testing::internal::CaptureStderr();
    const SeedResult result = seed_local_workspace(
        workspace.path(), {"claude-code", "gemini-cli", "copilot"}, configured_project(), skills);
    const std::string logged = testing::internal::GetCapturedStderr();
    // The two failures count differently. Claude's block could not be merged, so it is a failure
    // and not seeded. Gemini's block was written and only its skill write threw, so it stays in
    // `seeded` and the error is just logged.
    EXPECT_EQ(result.seeded, (Agents{"gemini-cli", "copilot"}));
    ASSERT_EQ(result.failures.size(), 1u);
    EXPECT_EQ(result.failures[0].first, "claude-code");
    // The recorded message must also appear in the log, so the result and the output tell the same
    // story.
    EXPECT_NE(logged.find(result.failures[0].second), std::string::npos) << logged;
    EXPECT_NE(logged.find("Local seed failed for claude-code: "), std::string::npos) << logged;
    EXPECT_NE(logged.find("write_skills failed for gemini-cli: disk on fire"), std::string::npos)
        << logged;
    EXPECT_TRUE(claude_calls.empty()) << "no skill writes after a failed block";
    EXPECT_TRUE(fs::exists(workspace / "GEMINI.md"));
}

}  // namespace
}  // namespace tavrin::workspace_seeding
