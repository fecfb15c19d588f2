// The install health checks on real repositories: git's own answers, the installer's own
// writes, and files as users and hook managers leave them.

#include "tavrin/services/doctor_checks.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "agents/scripted_adapter.hpp"
#include "support/temp.hpp"
#include "tavrin/agents/adapter_registry.hpp"
#include "tavrin/core/local_config.hpp"
#include "tavrin/hooks/hook_scripts.hpp"
#include "tavrin/hooks/installer.hpp"
#include "tavrin/hooks/installer_agents.hpp"
#include "tavrin/hooks/installer_script_copies.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;
using doctor_checks::CheckStatus;
using doctor_checks::DoctorCheck;

// Runs the real installer first and then saves the same agent names in config.yaml, so
// check_agent_hooks later looks up exactly the names whose hooks were written. For {"claude-code",
// "cursor"} the file reads "agents:\n- claude-code\n- cursor\n". A name given to only one of the
// two steps would make a healthy install look broken.
void set_up_repository(const TempRepo& repo, const std::vector<std::string>& agents) {
    installer::install_hooks(repo.path(), installer::PRE_COMMIT_COMMAND,
                             installer::POST_COMMIT_COMMAND, agents);
    std::string config = "agents:\n";
    for (const std::string& agent : agents) config += "- " + agent + "\n";
    repo.write(".tavrin/.platform/config.yaml", config);
}

// ---- git helpers ------------------------------------------------------------------------------

TEST(DoctorGitHelpers, ReadGitsMergedTrimmedValueAndTellRepositories) {
    TempRepo repo;
    // The value is three blanks, so trimming leaves nothing, and git_config then answers as it
    // does for a key that was never set. A caller therefore cannot tell a blank value from an
    // unset one through this helper.
    repo.git({"config", "tavrin.blank", "   "});
    repo.git({"config", "tavrin.padded", "  value  "});
    EXPECT_EQ(doctor_checks::git_config(repo.path(), "tavrin.padded"), "value");
    EXPECT_EQ(doctor_checks::git_config(repo.path(), "tavrin.blank"), std::nullopt);
    EXPECT_EQ(doctor_checks::git_config(repo.path(), "tavrin.unset"), std::nullopt);
    // git init writes core.bare into a new repository's configuration, so the missing value here
    // comes from the directory and not from the key. The helper answers nullopt for a directory
    // that does not exist and does not throw.
    EXPECT_EQ(doctor_checks::git_config(repo / "no-such-dir", "core.bare"), std::nullopt);

    TempDir plain;
    EXPECT_TRUE(doctor_checks::is_git_repo(repo.path()));
    EXPECT_FALSE(doctor_checks::is_git_repo(plain.path()));
    // A bare repository is found only when named: the folder may be a checkout's planted files.
    git(plain.path(), {"init", "-q", "--bare", "bare.git"});
    EXPECT_FALSE(doctor_checks::is_git_repo(plain / "bare.git"));
    // A directory inside a working tree: git answers there.
    fs::create_directories(repo / "sub");
    EXPECT_TRUE(doctor_checks::is_git_repo(repo / "sub"));
}

// With no git program to ask, is_git_repo falls back to the presence of a .git entry. The fixture
// is written by hand because nothing here may need git once PATH is changed.
TEST(DoctorGitHelpers, WithoutGitOnlyTheGitEntryCounts) {
    TempDir dir;
    // A .git file with a gitdir line is what a linked worktree has in place of a .git directory.
    // Its target does not exist, which shows that the entry alone is enough and the line is not
    // followed.
    write_file(dir / "worktree/.git", "gitdir: /nowhere\n");
    fs::create_directories(dir / "plain");
    // PATH now names only the temporary directory, which holds no git executable, so starting git
    // fails for as long as this object lives.
    ScopedEnv no_git("PATH", dir.path().string());
    EXPECT_EQ(doctor_checks::git_config(dir / "worktree", "core.bare"), std::nullopt);
    EXPECT_TRUE(doctor_checks::is_git_repo(dir / "worktree"));
    EXPECT_FALSE(doctor_checks::is_git_repo(dir / "plain"));
    // The .git entry gets the check past its "not a git repository" answer. Neither core.bare nor
    // core.hooksPath can then be read, both count as unset, and the row is the same as for an
    // untouched repository.
    const DoctorCheck row = doctor_checks::check_git_config(dir / "worktree");
    EXPECT_EQ(row.status, CheckStatus::PASS);
    EXPECT_EQ(row.detail, "default .git/hooks");
}

// ---- git configuration ------------------------------------------------------------------------

TEST(DoctorGitConfig, JudgesBareAndHooksPathByTheDirectoryGitUses) {
    // The temporary home must exist before the cases run, because "~/hooks" is expected to expand
    // to a path below it. Only the hooks directory is made there, so "~/hooks" is found and
    // "~/gone" is not.
    TempHome home;
    fs::create_directories(home.path() / "hooks");
    // One repository state and the row it must give. The config pairs are set in order through git
    // itself, and the directories are created relative to the repository root before the check
    // runs.
    struct Case {
        std::vector<std::pair<std::string, std::string>> config;
        std::vector<std::string> directories;
        CheckStatus status;
        std::string detail;  // "<root>" stands for the repository root
    };
    const std::string home_dir = home.path().string();
    // Ending of the detail for a hooks directory that exists outside the repository. The "../up"
    // case also points outside, but its directory is missing, so it fails before the question of
    // sharing arises.
    const std::string SHARED =
        " is shared with other repositories — tavrin's blocks there act only in repositories "
        "set up for tavrin";
    // The hooksPath cases follow one order: an empty value fails, then a missing directory fails,
    // then a directory outside the repository warns, and one inside passes. "./a//b/" is shown
    // tidied as <root>/a/b, while "../up" keeps its dots as <root>/../up. A failing value is shown
    // in single quotes, or in double quotes when it holds a single quote itself, as "it's" does.
    // For core.bare, TRUE fails and yes leaves the default row.
    const std::vector<Case> cases{
        {{}, {}, CheckStatus::PASS, "default .git/hooks"},
        {{{"core.bare", "TRUE"}},
         {},
         CheckStatus::FAIL,
         "core.bare is true — tavrin hooks require a normal working tree"},
        {{{"core.bare", "yes"}}, {}, CheckStatus::PASS, "default .git/hooks"},
        {{{"core.hooksPath", ""}},
         {},
         CheckStatus::FAIL,
         "core.hooksPath is set and empty — git runs no hooks at all"},
        {{{"core.hooksPath", ".husky/_"}},
         {".husky/_"},
         CheckStatus::PASS,
         "core.hooksPath → <root>/.husky/_"},
        {{{"core.hooksPath", "./a//b/"}},
         {"a/b"},
         CheckStatus::PASS,
         "core.hooksPath → <root>/a/b"},
        {{{"core.hooksPath", "../up"}},
         {},
         CheckStatus::FAIL,
         "core.hooksPath='../up' but directory missing (<root>/../up) — git runs no hooks at all"},
        {{{"core.hooksPath", "~/hooks"}},
         {},
         CheckStatus::WARN,
         "core.hooksPath → " + home_dir + "/hooks" + SHARED},
        {{{"core.hooksPath", "~/gone"}},
         {},
         CheckStatus::FAIL,
         "core.hooksPath='~/gone' but directory missing (" + home_dir +
             "/gone) — git runs no hooks at all"},
        {{{"core.hooksPath", home_dir}},
         {},
         CheckStatus::WARN,
         "core.hooksPath → " + home_dir + SHARED},
        {{{"core.hooksPath", "it's"}},
         {},
         CheckStatus::FAIL,
         "core.hooksPath=\"it's\" but directory missing (<root>/it's) — git runs no hooks at all"},
    };
    for (const Case& c : cases) {
        // A new repository for each case keeps one case's core.bare or core.hooksPath from
        // reaching the next.
        TempRepo repo(false);
        for (const auto& [key, value] : c.config) repo.git({"config", key, value});
        for (const std::string& directory : c.directories) fs::create_directories(repo / directory);
        std::string detail = c.detail;
        // The repository path is known only once the repository exists, so it is filled in here. 6
        // is the length of "<root>", and only the first occurrence is replaced; a case naming the
        // root twice would need a loop.
        if (auto at = detail.find("<root>"); at != std::string::npos)
            detail.replace(at, 6, repo.path().string());
        const DoctorCheck row = doctor_checks::check_git_config(repo.path());
        SCOPED_TRACE(detail);
        EXPECT_EQ(row.id, "git_config");
        EXPECT_EQ(row.label, "git config");
        EXPECT_EQ(row.status, c.status);
        EXPECT_EQ(row.detail, detail);
        // Only the empty remedy of a passing row is compared here. The texts for a missing hooks
        // directory and for core.bare are pinned in the next test.
        if (c.status == CheckStatus::PASS) {
            EXPECT_EQ(row.fix, "");
        }
    }
}

// Each kind of failure carries a remedy of its own. Outside a repository both git checks stop at
// WARN with no remedy, and the whole row is compared there, so the id, label and wording are
// pinned together.
TEST(DoctorGitConfig, FixesAndNonRepositories) {
    TempRepo repo(false);
    repo.git({"config", "core.hooksPath", "missing"});
    EXPECT_EQ(doctor_checks::check_git_config(repo.path()).fix,
              "git config --unset core.hooksPath  or  mkdir the directory and run tavrin setup "
              "hooks");
    TempRepo bare(false);
    // Setting core.bare in an ordinary checkout keeps the .git entry, so the folder still counts
    // as a repository and reaches the core.bare judgement. A folder made with init --bare would
    // not do, since is_git_repo answers false for it.
    bare.git({"config", "core.bare", "true"});
    EXPECT_EQ(doctor_checks::check_git_config(bare.path()).fix,
              "use a non-bare clone for development");
    TempDir plain;
    EXPECT_EQ(doctor_checks::check_git_config(plain.path()),
              (DoctorCheck{"git_config", "git config", CheckStatus::WARN,
                           "not a git repository — hook checks may not apply", ""}));
    EXPECT_EQ(doctor_checks::check_git_hooks(plain.path()),
              (DoctorCheck{"git_hooks", "git hooks", CheckStatus::WARN,
                           "not a git repository — skipped", ""}));
}

// ---- git hooks --------------------------------------------------------------------------------

TEST(DoctorGitHooks, JudgesEachHookByItsTexts) {
    // The texts of the two hook files, where nullopt means that the file is not written at all.
    // That differs from a file without tavrin's block: the first is reported as missing, the
    // second as lacking its marker.
    struct Case {
        std::optional<std::string> pre_commit;
        std::optional<std::string> post_commit;
        std::string problems;  // empty: passes
    };
    // The command lines come from the installer's own functions, so these texts match the form the
    // check compares against even after that form changes. A line spelled out here would turn into
    // the "not the form" problem as soon as the installer's wording moved.
    const std::string pre = "#!/bin/sh\n# tavrin-precommit-hook\n" +
                            installer::pre_commit_line(installer::PRE_COMMIT_COMMAND, {}) + "\n";
    const std::string post = "#!/bin/sh\n# tavrin-post-commit-hook\n" +
                             installer::post_commit_line(installer::POST_COMMIT_COMMAND, {}) + "\n";
    // Each hook yields at most one problem, and the earliest step that fails names it: the file,
    // then the marker, then the command, then the exact form. A pre-commit holding only "make
    // lint" is reported for its marker and not for its command too. With the marker added, the
    // same file is reported for the command. With marker and command both present but the line
    // running a script under scripts/, only the form is wrong.
    const std::vector<Case> cases{
        {pre, post, ""},
        // An earlier version's blocks, which run the scripts the repository carries.
        {"#!/bin/sh\n# tavrin-precommit-hook\nbash scripts/tavrin-attestation-check.sh || exit "
         "$?\n",
         post, "pre-commit block is not the form this version of tavrin runs"},
        {pre, "#!/bin/sh\n# tavrin-post-commit-hook\nbash scripts/tavrin-post-commit-upload.sh\n",
         "post-commit block is not the form this version of tavrin runs"},
        {std::nullopt, std::nullopt, "pre-commit hook missing; post-commit hook missing"},
        // The loose mention of the pre-commit block and the tool's own check command count.
        {"#!/bin/sh\n# runs tavrin-precommit things\ntavrin check\n", post, ""},
        {"#!/bin/sh\n# tavrin-precommit-hook\nmake lint\n", post,
         "pre-commit missing attestation check command"},
        {"#!/bin/sh\nmake lint\n", post, "pre-commit missing tavrin marker"},
        // The upload command alone does not stand for the post-commit block.
        {pre, "#!/bin/sh\nbash scripts/tavrin-post-commit-upload.sh\n",
         "post-commit missing tavrin marker"},
        {pre, "#!/bin/sh\n# tavrin-post-commit-hook\necho done\n",
         "post-commit missing upload command"},
        {std::nullopt, "#!/bin/sh\n", "pre-commit hook missing; post-commit missing tavrin marker"},
    };
    for (const Case& c : cases) {
        TempRepo repo(false);
        const fs::path hooks = repo / ".git/hooks";
        if (c.pre_commit) write_file(hooks / "pre-commit", *c.pre_commit);
        if (c.post_commit) write_file(hooks / "post-commit", *c.post_commit);
        // Both script copies are placed for every case because check_git_hooks judges them as
        // well. Without them the passing cases would fail on missing copies, and the expected
        // problem texts would no longer be the whole detail.
        for (std::string_view script :
             {hook_scripts::GATE_SCRIPT_PATH, hook_scripts::CAPTURE_SCRIPT_PATH})
            installer::put_script_copy(hooks, script);
        const DoctorCheck row = doctor_checks::check_git_hooks(repo.path());
        SCOPED_TRACE(c.problems);
        // A passing detail is just the hooks directory. A failing one is that directory, ": " and
        // the problems joined with "; ", pre-commit before post-commit, as in "pre-commit hook
        // missing; post-commit hook missing".
        if (c.problems.empty()) {
            EXPECT_EQ(row.status, CheckStatus::PASS);
            EXPECT_EQ(row.detail, hooks.string());
            EXPECT_EQ(row.fix, "");
        } else {
            EXPECT_EQ(row.status, CheckStatus::FAIL);
            EXPECT_EQ(row.detail, hooks.string() + ": " + c.problems);
            EXPECT_EQ(row.fix, "tavrin setup hooks");
        }
    }
}

// The copies beside git's hooks, which this version's blocks run, are checked as the blocks are:
// one of another version's text, a missing one and a link in one's place each fail.
TEST(DoctorGitHooks, FailsOnACopyBesideTheHooksThatIsNotThisVersions) {
    TempRepo repo(false);
    const fs::path hooks = repo / ".git/hooks";
    // The installer writes the blocks and the copies together, so the PASS that follows is the
    // baseline: every later failure in this test comes from the change made to the copies and not
    // from the blocks.
    installer::install_hooks(repo.path(), installer::PRE_COMMIT_COMMAND,
                             installer::POST_COMMIT_COMMAND);
    EXPECT_EQ(doctor_checks::check_git_hooks(repo.path()).status, CheckStatus::PASS);
    // Starts from the current script and changes only the version text, so the copy differs from
    // the expected one by nothing else. This works because the script carries TAVRIN_VERSION; if
    // it did not, the replacement would change nothing and the check would pass.
    std::string older = hook_scripts::attestation_pre_commit_script();
    text::replace_all(older, TAVRIN_VERSION, "0.0.1");
    write_file(hooks / "tavrin-attestation-check.sh", older);
    fs::remove(hooks / "tavrin-post-commit-upload.sh");
    // One call has to report both damaged copies, the altered one first and the removed one
    // second. The check goes on after its first problem, so a single run tells the user everything
    // that is wrong.
    DoctorCheck row = doctor_checks::check_git_hooks(repo.path());
    EXPECT_EQ(row.status, CheckStatus::FAIL);
    EXPECT_EQ(row.detail, hooks.string() +
                              ": copy tavrin-attestation-check.sh is not this version's text; "
                              "copy tavrin-post-commit-upload.sh missing");
    EXPECT_EQ(row.fix, "tavrin setup hooks");
    // The name must be free before the link is made, since create_symlink fails on an existing
    // entry.
    fs::remove(hooks / "tavrin-attestation-check.sh");
    // The link leads to the installed pre-commit hook, which is a regular file. A check that
    // followed links would see a regular file here and judge its text, so the expected message
    // shows that the entry itself is examined.
    fs::create_symlink(hooks / "pre-commit", hooks / "tavrin-attestation-check.sh");
    row = doctor_checks::check_git_hooks(repo.path());
    // Only part of the detail is searched for, because the upload copy removed earlier is still
    // missing and adds its own problem to the same text.
    EXPECT_NE(row.detail.find("copy tavrin-attestation-check.sh is not a regular file"),
              std::string::npos)
        << row.detail;
}

TEST(DoctorGitHooks, LooksWhereGitRunsHooks) {
    // A husky-style core.hooksPath, a linked worktree and a submodule each pass once the
    // installer has written there: the check asks the installer's resolver, not .git/hooks.
    TempRepo repo;
    // The relative path is resolved against the root of the working tree. The directory is made
    // before the installer runs, and the hooks and copies then go there and not into .git/hooks.
    repo.git({"config", "core.hooksPath", ".husky/_"});
    fs::create_directories(repo / ".husky/_");
    installer::install_hooks(repo.path(), installer::PRE_COMMIT_COMMAND,
                             installer::POST_COMMIT_COMMAND);
    const DoctorCheck husky = doctor_checks::check_git_hooks(repo.path());
    EXPECT_EQ(husky.status, CheckStatus::PASS) << husky.detail;

    TempRepo origin;
    installer::install_hooks(origin.path(), installer::PRE_COMMIT_COMMAND,
                             installer::POST_COMMIT_COMMAND);
    TempDir outside;
    // Linked worktrees share the hooks directory of the main repository, so the one install in
    // origin must be enough for the new checkout. There .git is a file, and a check that looked
    // for .git/hooks below it would find nothing.
    origin.git({"worktree", "add", "-q", (outside / "linked").string()});
    const DoctorCheck linked = doctor_checks::check_git_hooks(outside / "linked");
    EXPECT_EQ(linked.status, CheckStatus::PASS) << linked.detail;

    TempRepo super;
    // Current git refuses the file transport for submodule clones unless it is allowed. Passing
    // the setting with -c limits it to this one command and leaves no configuration behind.
    super.git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", origin.path().string(),
               "child"});
    // Hooks are not carried over by a clone, so the submodule needs its own install even though
    // origin already has one. Its git directory lies inside the superproject's .git, which is
    // where the resolver must lead both the installer and the check.
    installer::install_hooks(super / "child", installer::PRE_COMMIT_COMMAND,
                             installer::POST_COMMIT_COMMAND);
    const DoctorCheck child = doctor_checks::check_git_hooks(super / "child");
    EXPECT_EQ(child.status, CheckStatus::PASS) << child.detail;
}

// A directory named pre-commit is reported as a missing hook. Undecodable bytes in a hook file are
// no verdict at all: the check throws, and run_checks is what turns the exception into a row.
TEST(DoctorGitHooks, ADirectoryIsNoHookAndBytesThatAreNotUtf8Raise) {
    TempRepo repo(false);
    fs::create_directories(repo / ".git/hooks/pre-commit");
    write_file(repo / ".git/hooks/post-commit", "# tavrin-post-commit-hook\n\xff\xfe\n");
    EXPECT_THROW(doctor_checks::check_git_hooks(repo.path()), installer::DecodeError);
    // The same file, now empty, can be decoded. It exists, so the complaint is about its marker
    // and not about a missing hook, which sets it apart from the pre-commit directory beside it.
    write_file(repo / ".git/hooks/post-commit", "");
    EXPECT_EQ(doctor_checks::check_git_hooks(repo.path()).detail,
              (repo / ".git/hooks").string() +
                  ": pre-commit hook missing; post-commit missing tavrin marker");
}

// ---- project configuration and rules cache ----------------------------------------------------

TEST(DoctorProjectConfig, ReportsEachFormOfTheFile) {
    struct Case {
        std::optional<std::string> content;  // none: no file
        CheckStatus status;
        std::string detail;  // a FAIL detail is a prefix
    };
    // The words after this prefix come from whatever failed while reading, so the cases using it
    // compare only the start.
    const std::string invalid = "config.yaml unreadable or invalid YAML: ";
    // An empty file and one with only a comment both hold no mapping and fail, while "{}" is an
    // empty mapping and passes as a configuration without a project. A project_id of null or ''
    // counts as none. 42 and '42' give the same text, so the detail does not show whether the
    // value was quoted. Bytes that are not UTF-8 fail under the same heading as broken YAML.
    const std::vector<Case> cases{
        {std::nullopt, CheckStatus::PASS, "no .tavrin/.platform/config.yaml (no project linked)"},
        {"", CheckStatus::FAIL, "config.yaml must be a YAML mapping"},
        {"# only a comment\n", CheckStatus::FAIL, "config.yaml must be a YAML mapping"},
        {"- a\n- b\n", CheckStatus::FAIL, "config.yaml must be a YAML mapping"},
        {"{}\n", CheckStatus::PASS,
         "readable config, no project_id (harness-only / team-scoped rules)"},
        {"project_id: [unclosed\n", CheckStatus::FAIL, invalid},
        {"project_id: \xff\n", CheckStatus::FAIL, invalid},
        {"project_id: abc\n", CheckStatus::PASS, "project_id=abc"},
        {"project_id: 42\n", CheckStatus::PASS, "project_id=42"},
        {"project_id: '42'\n", CheckStatus::PASS, "project_id=42"},
        {"project_id: null\n", CheckStatus::PASS,
         "readable config, no project_id (harness-only / team-scoped rules)"},
        {"project_id: ''\n", CheckStatus::PASS,
         "readable config, no project_id (harness-only / team-scoped rules)"},
    };
    for (const Case& c : cases) {
        TempDir root;
        // A plain temporary directory is enough, since this check reads one file and needs no
        // repository. When content is nullopt not even the folders are made, so the missing parent
        // directories are covered too.
        if (c.content) write_file(root / ".tavrin/.platform/config.yaml", *c.content);
        const DoctorCheck row =
            doctor_checks::check_project_config(repository_files::RepositoryFiles(root.path()));
        SCOPED_TRACE(c.content.value_or("<none>"));
        EXPECT_EQ(row.id, "project_config");
        EXPECT_EQ(row.status, c.status);
        if (c.status == CheckStatus::FAIL) {
            EXPECT_TRUE(row.detail.starts_with(c.detail)) << row.detail;
            // For the invalid prefix the detail must be longer than the prefix itself, so a reason
            // has to follow the colon. For the other failures the comparison with 0 asks only for
            // some text.
            EXPECT_GT(row.detail.size(), c.detail == invalid ? invalid.size() : 0);
            EXPECT_EQ(row.fix, "mend the file, or remove it and run tavrin setup");
        } else {
            EXPECT_EQ(row.detail, c.detail);
            EXPECT_EQ(row.fix, "");
        }
    }
    TempDir directory;
    // A directory where the file should be reads the same as no file. Compare the link pointing at
    // itself in the runner tests, which cannot be examined and crashes the check.
    fs::create_directories(directory / ".tavrin/.platform/config.yaml");
    EXPECT_EQ(
        doctor_checks::check_project_config(repository_files::RepositoryFiles(directory.path()))
            .detail,
        "no .tavrin/.platform/config.yaml (no project linked)");
}

TEST(DoctorRulesCache, NeedsTheCacheOnlyForALinkedProject) {
    // The project configuration and the rules cache vary separately, because a missing cache is
    // judged by whether a project is linked. The legacy flag moves the same configuration text to
    // .tavrin/config.yaml and leaves the newer place empty.
    struct Case {
        std::optional<std::string> config;
        bool legacy_config;
        std::optional<std::string> rules;
        CheckStatus status;
        std::string detail;  // a FAIL detail with a message is a prefix
        std::string fix;
    };
    // Without a project a missing cache passes, but a cache that is present and broken fails even
    // then, as the last case shows. An empty file or one with only a comment means "no rules yet".
    // Anything else that parses passes with the file's path, including "{}" and a list, so a PASS
    // here says nothing about the shape of the rules.
    const std::vector<Case> cases{
        {std::nullopt, false, std::nullopt, CheckStatus::PASS,
         "no project linked — sign in and run tavrin sync to add one", ""},
        {"project_id: 7\n", false, std::nullopt, CheckStatus::FAIL, "tavrinrules.yaml not found",
         "tavrin sync"},
        // A project id only in the legacy place still links the repository.
        {"project_id: 7\n", true, std::nullopt, CheckStatus::FAIL, "tavrinrules.yaml not found",
         "tavrin sync"},
        {"project_id: 7\n", false, "", CheckStatus::PASS, "no rules yet", ""},
        {std::nullopt, false, "# nothing\n", CheckStatus::PASS, "no rules yet", ""},
        {std::nullopt, false, "{}\n", CheckStatus::PASS, ".tavrin/.platform/tavrinrules.yaml", ""},
        {std::nullopt, false, "- a\n", CheckStatus::PASS, ".tavrin/.platform/tavrinrules.yaml", ""},
        {"project_id: 7\n", false, "rules: [\n", CheckStatus::FAIL,
         "tavrinrules.yaml invalid: ", "tavrin sync"},
        {std::nullopt, false, "rules: \xfe\n", CheckStatus::FAIL,
         "tavrinrules.yaml invalid: ", "tavrin sync"},
    };
    for (const Case& c : cases) {
        TempDir root;
        if (c.config)
            write_file(
                root / (c.legacy_config ? ".tavrin/config.yaml" : ".tavrin/.platform/config.yaml"),
                *c.config);
        if (c.rules) write_file(root / ".tavrin/.platform/tavrinrules.yaml", *c.rules);
        // The loaded configuration is handed in beside the files, as run_doctor_checks also takes
        // it, so the project id arrives by the same route as in a real run, from either place.
        const DoctorCheck row =
            doctor_checks::check_rules_cache(repository_files::RepositoryFiles(root.path()),
                                             local_config::load_local_config(root.path()));
        SCOPED_TRACE(c.rules.value_or("<none>"));
        EXPECT_EQ(row.id, "rules_cache");
        EXPECT_EQ(row.status, c.status);
        EXPECT_TRUE(row.detail.starts_with(c.detail)) << row.detail;
        // Expected texts ending in ": " leave room for the parser's own message, which is not
        // pinned. Every other text must match in full, or a longer detail would slip through the
        // starts_with above.
        if (!c.detail.ends_with(": ")) {
            EXPECT_EQ(row.detail, c.detail);
        }
        EXPECT_EQ(row.fix, c.fix);
    }
}

// ---- agent hooks ------------------------------------------------------------------------------

// An adapter declaring the hook rows a test gives it.
class RowsAdapter : public ScriptedAdapter {
  public:
    RowsAdapter(std::string name, std::optional<adapter::HookRow> session_start,
                std::vector<adapter::HookRow> rows)
        : ScriptedAdapter(std::move(name)),
          session_start_(std::move(session_start)),
          rows_(std::move(rows)) {}
    // The session start row is kept apart from the other rows, as the adapter interface has it,
    // and nullopt means that the agent has none. expected_agent_hook_rows puts this row in front
    // of those from get_hook_configs.
    std::optional<adapter::HookRow> get_session_start_config() const override {
        return session_start_;
    }
    std::vector<adapter::HookRow> get_hook_configs() const override { return rows_; }

  private:
    std::optional<adapter::HookRow> session_start_;
    std::vector<adapter::HookRow> rows_;
};

// Sets the three fields the checks compare and leaves the others at their defaults. Rows that need
// something else, such as user_level, are spelled out in scripted_registry.
adapter::HookRow hook_row(std::string type, std::string event, std::string command) {
    return {.type = std::move(type), .event = std::move(event), .command = std::move(command)};
}

// The caller must keep the returned object for the whole test, even though nothing reads it. The
// functions under test take no registry argument, so these adapters reach them only while the
// object lives.
std::unique_ptr<adapter_registry::ScopedAdapterRegistry> scripted_registry() {
    // Filled with push_back because a vector of unique_ptr cannot be built from a braced list,
    // which would have to copy its elements.
    std::vector<std::unique_ptr<adapter::AgentAdapter>> adapters;
    // Of the five rows given here, three are to be verified: the session start and the two
    // PreToolUse rows. The two Stop rows are there to be left out, one because it is user-level
    // and the other because its command is empty.
    adapters.push_back(std::make_unique<RowsAdapter>(
        "claude-code", hook_row("claude-code-hook", "SessionStart", "tavrin session context"),
        std::vector<adapter::HookRow>{
            hook_row("claude-code-hook", "PreToolUse", "tavrin hook pre"),
            hook_row("claude-code-hook", "PreToolUse", "tavrin hook gate"),
            adapter::HookRow{.type = "claude-code-hook",
                             .event = "Stop",
                             .command = "tavrin attest add --from-hook",
                             .user_level = true},
            adapter::HookRow{.event = "Stop", .command = ""},
        }));
    adapters.push_back(std::make_unique<RowsAdapter>(
        "cursor", std::nullopt,
        std::vector<adapter::HookRow>{hook_row("cursor-hook", "beforeSubmitPrompt", "tavrin c")}));
    // An adapter without any rows: the name is known but there is nothing to look for, so an agent
    // configured as aider counts as verified.
    adapters.push_back(
        std::make_unique<RowsAdapter>("aider", std::nullopt, std::vector<adapter::HookRow>{}));
    return std::make_unique<adapter_registry::ScopedAdapterRegistry>(std::move(adapters));
}

TEST(DoctorAgentHooks, ExpectedRowsFollowTheAdapterAndTheInstructionFiles) {
    const auto registry = scripted_registry();
    using Row = doctor_checks::detail::ExpectedRow;
    // "Claude" has to resolve to the claude-code adapter, so neither case nor the short form
    // matters. The session start row comes first and the others keep the adapter's order, which
    // later fixes the order of the events in a "missing" message.
    EXPECT_EQ(doctor_checks::detail::expected_agent_hook_rows("Claude"),
              (std::vector<Row>{{"claude-code-hook", "SessionStart", "tavrin session context"},
                                {"claude-code-hook", "PreToolUse", "tavrin hook pre"},
                                {"claude-code-hook", "PreToolUse", "tavrin hook gate"}}));
    EXPECT_EQ(doctor_checks::detail::expected_agent_hook_rows("aider"), std::vector<Row>{});
    // An empty list and nullopt mean different things to check_agent_hooks. windsurf has no
    // adapter in this registry yet is a known agent, so it has no rows to verify. "claud" is known
    // nowhere and becomes an "unknown agent name" failure.
    EXPECT_EQ(doctor_checks::detail::expected_agent_hook_rows("windsurf"), std::vector<Row>{});
    EXPECT_EQ(doctor_checks::detail::expected_agent_hook_rows("claud"), std::nullopt);
}

TEST(DoctorAgentHooks, ReadsOnlyTheShapeOfEachHookType) {
    struct Case {
        std::string hook_type;
        std::string document;
        std::set<std::string> commands;
    };
    // The claude-code shape nests its commands: each entry under the event needs a "hooks" list
    // whose objects carry a non-empty string command. In the first document that leaves a and c; b
    // sits in an object instead of a list, and "flat" has no list around it. The cursor shape is
    // the opposite, with the command directly on the entry, so there the nested b is skipped. A
    // command under another event, or JSON that does not parse, gives an empty set and no error.
    const std::vector<Case> cases{
        {"claude-code-hook",
         R"({"hooks":{"Stop":[{"hooks":[{"command":"a"},{"command":""},{"command":3},"x"]},)"
         R"({"hooks":{"command":"b"}},{"command":"flat"},{"hooks":[{"command":"c"}]}]}})",
         {"a", "c"}},
        {"claude-code-hook", R"({"hooks":{"Start":[{"hooks":[{"command":"a"}]}]}})", {}},
        {"claude-code-hook", R"({"hooks":[]})", {}},
        {"claude-code-hook", R"([1])", {}},
        {"claude-code-hook", R"({"hooks":{"Stop":[{"hooks":[{"command":"a"}]}])", {}},
        {"cursor-hook",
         R"({"hooks":{"Stop":[{"command":"a"},{"hooks":[{"command":"b"}]},2]}})",
         {"a"}},
        {"unknown-hook", R"({"hooks":{"Stop":[{"command":"a"}]}})", {}},
    };
    for (const Case& c : cases) {
        TempDir root;
        // The same document goes into both files, so a difference between two hook types comes
        // from the shape each accepts and not from what its file holds. For the unknown type both
        // files exist and still nothing is returned.
        write_file(root / ".claude/settings.json", c.document);
        write_file(root / ".cursor/hooks.json", c.document);
        SCOPED_TRACE(c.document);
        EXPECT_EQ(doctor_checks::detail::commands_at_event(root.path(), c.hook_type, "Stop"),
                  c.commands);
    }
    TempDir root;
    // Broken JSON counts as having no commands, but bytes that are not UTF-8 are thrown as
    // DecodeError, the same way check_git_hooks treats a hook file it cannot decode.
    write_file(root / ".cursor/hooks.json", "{\"hooks\": \"\xff\"}");
    EXPECT_THROW(doctor_checks::detail::commands_at_event(root.path(), "cursor-hook", "Stop"),
                 installer::DecodeError);
}

TEST(DoctorAgentHooks, ReportsUnknownNamesAndMissingRows) {
    const auto registry = scripted_registry();
    const std::string warn = "no agents configured — phase injection hooks not verified";
    // The saved agent list and the text of .claude/settings.json. Empty settings mean that the
    // file is not written, so every row expected of claude-code is then missing.
    struct Case {
        std::optional<std::string> config;
        std::string settings;  // .claude/settings.json
        CheckStatus status;
        std::string detail;
    };
    // Holds exactly the three commands that scripted_registry makes claude-code expect, each under
    // its own event, so that agent verifies completely wherever this text is used.
    const std::string both =
        R"({"hooks":{"SessionStart":[{"hooks":[{"command":"tavrin session context"}]}],)"
        R"("PreToolUse":[{"hooks":[{"command":"tavrin hook pre"},{"command":"tavrin hook gate"}]}]}})";
    // A list that yields no usable name only warns: no file, broken YAML, a plain string, or
    // entries that are null, empty or 0. The number 42 is kept and looked up as the name "42".
    // Names are neither merged nor reordered, so claude-code listed twice is reported twice.
    // Missing rows are listed one by one, so PreToolUse appears twice for its two commands.
    const std::vector<Case> cases{
        {std::nullopt, both, CheckStatus::WARN, warn},
        {"agents: [claude\n", both, CheckStatus::WARN, warn},
        {"agents: claude-code\n", both, CheckStatus::WARN, warn},
        {"agents: [null, '', 0]\n", both, CheckStatus::WARN, warn},
        {"agents: [claude-code, aider, windsurf]\n", both, CheckStatus::PASS,
         "verified for claude-code, aider, windsurf"},
        {"agents: [claude-code, claud, 42]\n", both, CheckStatus::FAIL,
         "claud: unknown agent name (no adapter); 42: unknown agent name (no adapter)"},
        {"agents: [claude-code, claude-code]\n", "", CheckStatus::FAIL,
         "claude-code: missing SessionStart, PreToolUse, PreToolUse; claude-code: missing "
         "SessionStart, PreToolUse, PreToolUse"},
        // A trailing blank makes another command; so does another event.
        {"agents: [claude-code]\n",
         R"({"hooks":{"SessionStart":[{"hooks":[{"command":"tavrin session context "}]}],)"
         R"("Stop":[{"hooks":[{"command":"tavrin hook pre"},{"command":"tavrin hook gate"}]}]}})",
         CheckStatus::FAIL, "claude-code: missing SessionStart, PreToolUse, PreToolUse"},
        {"agents: [cursor]\n", both, CheckStatus::FAIL, "cursor: missing beforeSubmitPrompt"},
    };
    for (const Case& c : cases) {
        TempDir root;
        if (c.config) write_file(root / ".tavrin/.platform/config.yaml", *c.config);
        if (!c.settings.empty()) write_file(root / ".claude/settings.json", c.settings);
        const DoctorCheck row =
            doctor_checks::check_agent_hooks(repository_files::RepositoryFiles(root.path()));
        SCOPED_TRACE(c.config.value_or("<none>"));
        EXPECT_EQ(row.status, c.status);
        EXPECT_EQ(row.detail, c.detail);
        // The remedy follows from the status alone. Unknown names and missing rows share the setup
        // command, while WARN first asks for agents to be configured, since setup has none to work
        // with.
        EXPECT_EQ(row.fix,
                  c.status == CheckStatus::PASS ? ""
                  : c.status == CheckStatus::FAIL
                      ? "tavrin setup hooks"
                      : "add agents in .tavrin/.platform/config.yaml and run tavrin setup hooks");
    }
}

TEST(DoctorAgentHooks, AHealthyInstallOfTheRealAdaptersPasses) {
    // Saved names as setup writes them: "codex" reaches the codex-cli adapter, and an agent with
    // an instruction file only declares nothing to verify.
    TempHome home;
    TempRepo repo;
    // No scripted registry is held here, so the names resolve to the real adapters. What the
    // installer writes and what those adapters declare must agree exactly, command for command,
    // for the row to pass.
    set_up_repository(repo, {"claude-code", "codex", "cursor", "gemini-cli", "devin", "copilot"});
    const DoctorCheck row =
        doctor_checks::check_agent_hooks(repository_files::RepositoryFiles(repo.path()));
    EXPECT_EQ(row.status, CheckStatus::PASS) << row.detail;
    // The detail repeats the names as they were saved, so "codex" stays "codex" although another
    // name's adapter was checked.
    EXPECT_EQ(row.detail, "verified for claude-code, codex, cursor, gemini-cli, devin, copilot");
    // Taking away one agent's settings file must fail that agent alone. The detail is compared
    // only at its start, since the events after SessionStart depend on the rows the real adapter
    // declares.
    fs::remove(repo / ".claude/settings.json");
    const DoctorCheck broken =
        doctor_checks::check_agent_hooks(repository_files::RepositoryFiles(repo.path()));
    EXPECT_EQ(broken.status, CheckStatus::FAIL);
    EXPECT_TRUE(broken.detail.starts_with("claude-code: missing SessionStart")) << broken.detail;
}

// ---- hook manager -----------------------------------------------------------------------------

const std::string HOOK_MANAGER_WARNING =
    "npm install deletes tavrin's post-commit hook; add `preserveUnused: true` to the "
    "simple-git-hooks config";
// Remedy used when package.json holds the effective configuration. A standalone JSON file gets the
// same quoted key with its own name, and a script file gets the unquoted key, as the cases below
// spell out.
const std::string PACKAGE_JSON_FIX =
    R"(set "preserveUnused": true under "simple-git-hooks" in package.json)";

// Builds the path from the source directory set at build time, so the tests find their fixtures
// whatever directory they are run from.
fs::path hook_manager_fixture(const std::string& relative) {
    return fs::path(TAVRIN_SOURCE_DIR) / "tests/fixtures/hook-managers/simple-git-hooks" / relative;
}

// Expectations follow what simple-git-hooks 2.14.0 was seen to do (the fixture folder's README):
// the first standalone file that loads is the whole configuration, package.json only without one.
TEST(DoctorHookManager, WarnsOnlyWhenSimpleGitHooksDropsThePostCommitHook) {
    const std::string preserved = "simple-git-hooks preserves unmanaged hooks";
    const std::string dev = R"({"devDependencies":{"simple-git-hooks":"^2.14.0"}})";
    // The files to write, keyed by name, and the expected row. The remedy defaults to empty so
    // that passing cases can leave it out.
    struct Case {
        std::map<std::string, std::string> files;
        CheckStatus status;
        std::string detail;
        std::string fix = {};
    };
    // The manager counts as present when it is a key of a dependency object or when package.json
    // has a "simple-git-hooks" key, even a null one; a list of dependencies does not count.
    // preserveUnused {} is true in JavaScript and passes, [] names no hook and warns. The file
    // order shows where two files compete: simple-git-hooks.cjs is taken before
    // .simple-git-hooks.json, and a .simple-git-hooks.json that does not parse gives way to
    // simple-git-hooks.json. A package.json that cannot be read is passed over.
    const std::vector<Case> cases{
        {{}, CheckStatus::PASS, "no package.json"},
        {{{"package.json", "[1]"}}, CheckStatus::PASS, "package.json unreadable — skipped"},
        {{{"package.json", "42"}}, CheckStatus::PASS, "package.json unreadable — skipped"},
        {{{"package.json", "{"}}, CheckStatus::PASS, "package.json unreadable — skipped"},
        {{{"package.json", "{\"name\":\"\xff\"}"}},
         CheckStatus::PASS,
         "package.json unreadable — skipped"},
        {{{"package.json", R"({"devDependencies":{"husky":"^9"}})"}},
         CheckStatus::WARN,
         "husky runs .husky/pre-commit and .husky/post-commit, and tavrin's blocks are not in "
         "both",
         "tavrin setup hooks"},
        {{{"package.json", R"({"dependencies":["simple-git-hooks"]})"}},
         CheckStatus::PASS,
         "no hook manager detected"},
        {{{"package.json", dev}}, CheckStatus::WARN, HOOK_MANAGER_WARNING, PACKAGE_JSON_FIX},
        {{{"package.json", R"({"simple-git-hooks":null})"}},
         CheckStatus::WARN,
         HOOK_MANAGER_WARNING,
         PACKAGE_JSON_FIX},
        // A list keeps the hooks it names; any other true value keeps them all.
        {{{"package.json", R"({"simple-git-hooks":{"preserveUnused":["post-commit"]}})"}},
         CheckStatus::PASS,
         preserved},
        {{{"package.json", R"({"simple-git-hooks":{"preserveUnused":["commit-msg"]}})"}},
         CheckStatus::WARN,
         HOOK_MANAGER_WARNING,
         PACKAGE_JSON_FIX},
        {{{"package.json", R"({"simple-git-hooks":{"preserveUnused":[]}})"}},
         CheckStatus::WARN,
         HOOK_MANAGER_WARNING,
         PACKAGE_JSON_FIX},
        {{{"package.json", R"({"simple-git-hooks":{"preserveUnused":{}}})"}},
         CheckStatus::PASS,
         preserved},
        // A standalone file wins over package.json, either way.
        {{{"package.json", R"({"simple-git-hooks":{"preserveUnused":false}})"},
          {".simple-git-hooks.json", R"({"preserveUnused":true})"}},
         CheckStatus::PASS,
         preserved},
        {{{"package.json", R"({"simple-git-hooks":{"preserveUnused":true}})"},
          {".simple-git-hooks.json", R"({"pre-commit":"npx lint-staged"})"}},
         CheckStatus::WARN,
         HOOK_MANAGER_WARNING,
         R"(set "preserveUnused": true in .simple-git-hooks.json)"},
        // The first file that loads is the configuration; later files are not read.
        {{{"package.json", dev},
          {".simple-git-hooks.json", R"({"pre-commit":"npx lint-staged"})"},
          {"simple-git-hooks.json", R"({"preserveUnused":1})"}},
         CheckStatus::WARN,
         HOOK_MANAGER_WARNING,
         R"(set "preserveUnused": true in .simple-git-hooks.json)"},
        {{{"package.json", dev},
          {".simple-git-hooks.json", "{"},
          {"simple-git-hooks.json", R"({"preserveUnused":true})"}},
         CheckStatus::PASS,
         preserved},
        {{{"package.json", dev},
          {".simple-git-hooks.json", R"({"pre-commit":"npx lint-staged"})"},
          {"simple-git-hooks.cjs", "module.exports = { preserveUnused: true }\n"}},
         CheckStatus::PASS,
         preserved},
        // Script forms are searched, never run.
        {{{"package.json", dev},
          {".simple-git-hooks.js", "module.exports = {'preserveUnused': true}"}},
         CheckStatus::PASS,
         preserved},
        {{{"package.json", dev},
          {".simple-git-hooks.mjs", "export default {preserveUnused: ['post-commit']}"}},
         CheckStatus::PASS,
         preserved},
        {{{"package.json", dev},
          {".simple-git-hooks.js", "module.exports = {preserveUnused\n  :\r\n true}"}},
         CheckStatus::PASS,
         preserved},
        {{{"package.json", dev},
          {"simple-git-hooks.js", "module.exports = {preserveUnused: ['commit-msg']}"}},
         CheckStatus::WARN,
         HOOK_MANAGER_WARNING,
         "set preserveUnused: true in simple-git-hooks.js"},
        {{{"package.json", dev},
          {"simple-git-hooks.js", "module.exports = {preserveUnused: True}"}},
         CheckStatus::WARN,
         HOOK_MANAGER_WARNING,
         "set preserveUnused: true in simple-git-hooks.js"},
        {{{"package.json", dev},
          {".simple-git-hooks.cjs", "  // preserveUnused: true\nmodule.exports = {}\n"}},
         CheckStatus::WARN,
         HOOK_MANAGER_WARNING,
         "set preserveUnused: true in .simple-git-hooks.cjs"},
        {{{"package.json", dev},
          {".simple-git-hooks.js", "module.exports = { /* preserveUnused: true */ }\n"}},
         CheckStatus::WARN,
         HOOK_MANAGER_WARNING,
         "set preserveUnused: true in .simple-git-hooks.js"},
        {{{"package.json", dev},
          {".simple-git-hooks.js", "/*\n * preserveUnused: true\n */\nmodule.exports = {}\n"}},
         CheckStatus::WARN,
         HOOK_MANAGER_WARNING,
         "set preserveUnused: true in .simple-git-hooks.js"},
        {{{"package.json", dev},
          {".simple-git-hooks.js", "module.exports = {} // preserveUnused: true\n"}},
         CheckStatus::WARN,
         HOOK_MANAGER_WARNING,
         "set preserveUnused: true in .simple-git-hooks.js"},
        // A "//" or "/*" inside a quoted text starts no comment.
        {{{"package.json", dev},
          {".simple-git-hooks.js",
           "module.exports = {'pre-commit': 'curl https://x/*', preserveUnused: true}\n"}},
         CheckStatus::PASS,
         preserved},
    };
    for (const Case& c : cases) {
        TempDir root;
        for (const auto& [name, content] : c.files) write_file(root / name, content);
        const DoctorCheck row =
            doctor_checks::check_hook_manager(repository_files::RepositoryFiles(root.path()));
        // Labels a failure with the content of the last file by name. The empty case needs its own
        // text, since rbegin of an empty map must not be dereferenced.
        SCOPED_TRACE(c.files.empty() ? "<none>" : c.files.rbegin()->second);
        EXPECT_EQ(row.id, "hook_manager");
        EXPECT_EQ(row.status, c.status);
        EXPECT_EQ(row.detail, c.detail);
        EXPECT_EQ(row.fix, c.fix);
    }
}

// Each configuration form as simple-git-hooks reads it, beside a package.json that only lists
// the dependency: with the option the post-commit hook survived an install, without it it went.
TEST(DoctorHookManager, ReadsEveryConfigurationFormTheRealPackageReads) {
    std::vector<fs::path> forms;
    // The forms are taken from the folder's own file names, so a fixture added there is tested
    // without touching the loop. Each name must also exist under deleting/, because copy_file
    // throws when its source is missing.
    for (const auto& entry : fs::directory_iterator(hook_manager_fixture("preserving")))
        forms.push_back(entry.path().filename());
    // Guards the loop below, which would pass without checking anything if the folder were empty.
    // Adding or removing a form means changing this count as well.
    ASSERT_EQ(forms.size(), 8u);
    for (const fs::path& form : forms) {
        for (const bool preserving : {true, false}) {
            TempDir root;
            // This package.json names the dependency but carries no configuration, so the
            // standalone file next to it alone decides the result.
            fs::copy_file(hook_manager_fixture("dependency-only/package.json"),
                          root / "package.json");
            fs::copy_file(hook_manager_fixture((preserving ? "preserving/" : "deleting/") / form),
                          root / form);
            const DoctorCheck row =
                doctor_checks::check_hook_manager(repository_files::RepositoryFiles(root.path()));
            SCOPED_TRACE(form.string() + (preserving ? " preserving" : " deleting"));
            EXPECT_EQ(row.status, preserving ? CheckStatus::PASS : CheckStatus::WARN);
            if (!preserving) {
                // The remedy must end with the name of the file that was read. Advice to edit
                // package.json would have no effect while a standalone file is the whole
                // configuration.
                EXPECT_TRUE(row.fix.ends_with(" in " + form.string())) << row.fix;
            }
        }
    }
    TempDir root;
    // With no standalone file beside it, package.json itself is the configuration, so the warning
    // points there.
    fs::copy_file(hook_manager_fixture("package.json"), root / "package.json");
    const DoctorCheck row =
        doctor_checks::check_hook_manager(repository_files::RepositoryFiles(root.path()));
    EXPECT_EQ(row.status, CheckStatus::WARN);
    EXPECT_EQ(row.fix, PACKAGE_JSON_FIX);
}

TEST(DoctorHookManager, HuskyIsCheckedWhereItsRunnerLooksNeverInItsGeneratedFolder) {
    TempDir root;
    fs::copy_file(fs::path(TAVRIN_SOURCE_DIR) / "tests/fixtures/hook-managers/husky-9/package.json",
                  root / "package.json");
    DoctorCheck row =
        doctor_checks::check_hook_manager(repository_files::RepositoryFiles(root.path()));
    EXPECT_EQ(row.status, CheckStatus::WARN);
    EXPECT_EQ(row.fix, "tavrin setup hooks");
    // husky generates .husky/_ itself, so a user must not be sent there to add anything; the
    // detail may name only the two hook files above it.
    EXPECT_EQ(row.detail.find(".husky/_"), std::string::npos) << row.detail;
    // One marked hook is not enough: the status stays WARN until the post-commit file has its
    // marker too. The command below the marker is arbitrary, which shows that this check looks for
    // the marker and leaves the judgement of the block to check_git_hooks.
    write_file(root / ".husky/pre-commit", std::string(installer::TAVRIN_MARKER) + "\nbash x\n");
    EXPECT_EQ(
        doctor_checks::check_hook_manager(repository_files::RepositoryFiles(root.path())).status,
        CheckStatus::WARN);
    write_file(root / ".husky/post-commit",
               std::string(installer::TAVRIN_POST_COMMIT_MARKER) + "\nbash y\n");
    row = doctor_checks::check_hook_manager(repository_files::RepositoryFiles(root.path()));
    EXPECT_EQ(row.status, CheckStatus::PASS) << row.detail;
}

// ---- shareable harness ------------------------------------------------------------------------

TEST(DoctorShareableHarness, CandidatesFollowTheHookTypeTable) {
    // The root does not exist, so the paths are built without looking at the disk. .mcp.json comes
    // first in this list, whereas check_shareable_harness reports its names sorted.
    const fs::path root("/r");
    EXPECT_EQ(doctor_checks::shareable_harness_paths(root),
              (std::vector<fs::path>{"/r/.mcp.json", "/r/.claude/settings.json",
                                     "/r/.codex/hooks.json", "/r/.gemini/settings.json",
                                     "/r/.cursor/hooks.json", "/r/.devin/config.json"}));
}

TEST(DoctorShareableHarness, AsksGitWhatAFreshCloneWouldCarry) {
    const std::string tail = " — a fresh clone or cloud container gets no tavrin harness";
    const std::vector<std::string> all{".mcp.json",          ".claude/settings.json",
                                       ".codex/hooks.json",  ".gemini/settings.json",
                                       ".cursor/hooks.json", ".devin/config.json"};
    // How each file stands with git: committed, staged only, or merely present. The .gitignore
    // text is written before any of them, and an empty text writes no such file.
    struct Case {
        std::vector<std::string> committed;
        std::vector<std::string> staged;
        std::vector<std::string> untracked;
        std::string gitignore;
        CheckStatus status;
        std::string detail;
        std::string fix;
    };
    // A staged file counts as committed, since it is already in the index. Names come out sorted
    // whatever order they were written in. An ignored file that is not tracked changes the remedy,
    // because a plain git add refuses ignored paths and the usual command would fail.
    const std::vector<Case> cases{
        {{},
         {},
         {},
         "",
         CheckStatus::WARN,
         "no agent config or .mcp.json written yet",
         "tavrin setup"},
        {{".mcp.json"}, {}, {}, "", CheckStatus::PASS, "committed: .mcp.json", ""},
        {{".mcp.json"},
         {".claude/settings.json"},
         {},
         "",
         CheckStatus::PASS,
         "committed: .claude/settings.json, .mcp.json",
         ""},
        // Tracked and ignored at once: committed all the same.
        {{".mcp.json"}, {}, {}, ".mcp.json\n", CheckStatus::PASS, "committed: .mcp.json", ""},
        {{},
         {},
         all,
         "",
         CheckStatus::WARN,
         "not committed: .claude/settings.json, .codex/hooks.json, .cursor/hooks.json, "
         ".devin/config.json, .gemini/settings.json, .mcp.json" +
             tail,
         "git add .claude/settings.json .codex/hooks.json .cursor/hooks.json .devin/config.json "
         ".gemini/settings.json .mcp.json"},
        {{},
         {},
         {".mcp.json", ".claude/settings.json"},
         ".mcp.json\n",
         CheckStatus::WARN,
         "not committed: .claude/settings.json, .mcp.json" + tail +
             "; .gitignore excludes .mcp.json",
         "un-ignore them in .gitignore, then git add them"},
    };
    for (const Case& c : cases) {
        TempRepo repo;
        if (!c.gitignore.empty()) repo.write(".gitignore", c.gitignore);
        for (const std::string& name : c.committed) {
            repo.write(name, "{}\n");
            // -f is needed for the case that commits .mcp.json while .gitignore names it; git
            // would otherwise refuse to add the file and the case could not be set up.
            repo.git({"add", "-f", name});
        }
        // The commit is made before the staged files are added, so those stay in the index only.
        // It is skipped when nothing was added, because git commit fails with nothing to commit.
        if (!c.committed.empty()) repo.git({"commit", "-q", "-m", "harness"});
        for (const std::string& name : c.staged) {
            repo.write(name, "{}\n");
            repo.git({"add", name});
        }
        for (const std::string& name : c.untracked) repo.write(name, "{}\n");
        const DoctorCheck row =
            doctor_checks::check_shareable_harness(repository_files::RepositoryFiles(repo.path()));
        SCOPED_TRACE(c.detail);
        EXPECT_EQ(row.id, "shareable_harness");
        EXPECT_EQ(row.status, c.status);
        EXPECT_EQ(row.detail, c.detail);
        EXPECT_EQ(row.fix, c.fix);
    }
}

TEST(DoctorShareableHarness, DirectoriesAreNotFilesAndGitTroubleMeansNotCommitted) {
    TempDir plain;
    EXPECT_EQ(
        doctor_checks::check_shareable_harness(repository_files::RepositoryFiles(plain.path()))
            .detail,
        "not a git repository — nothing to commit into");
    TempRepo repo;
    // A directory with the name of a candidate is not a file a clone could carry, so the check
    // answers as if nothing had been written.
    fs::create_directories(repo / ".mcp.json");
    EXPECT_EQ(doctor_checks::check_shareable_harness(repository_files::RepositoryFiles(repo.path()))
                  .detail,
              "no agent config or .mcp.json written yet");
    repo.write(".claude/settings.json", "{}\n");
    repo.commit("harness");
    {
        // The repository is still recognised by its .git entry, but git cannot be asked which
        // files are tracked. The committed file is then reported as not committed, which asks for
        // a needless git add at worst and never claims a harness that could not be confirmed.
        ScopedEnv no_git("PATH", plain.path().string());
        const DoctorCheck row =
            doctor_checks::check_shareable_harness(repository_files::RepositoryFiles(repo.path()));
        EXPECT_EQ(row.status, CheckStatus::WARN);
        EXPECT_EQ(row.fix, "git add .claude/settings.json");
    }
    // PATH is restored when the block ends. The same repository now reports the file as committed,
    // so the warning above came from the missing git alone.
    EXPECT_EQ(doctor_checks::check_shareable_harness(repository_files::RepositoryFiles(repo.path()))
                  .detail,
              "committed: .claude/settings.json");
}

// ---- runner -----------------------------------------------------------------------------------

TEST(DoctorRunner, RunsTheSevenChecksInOrder) {
    TempDir plain;
    const std::vector<DoctorCheck> rows =
        doctor_checks::run_doctor_checks(repository_files::RepositoryFiles(plain.path()), {});
    // The order is part of the contract: the tests below pick rows by index, with 1 for git_hooks,
    // 2 for project_config, 4 for agent_hooks and 5 for hook_manager.
    std::vector<std::string> ids;
    for (const DoctorCheck& row : rows) ids.push_back(row.id);
    EXPECT_EQ(ids,
              (std::vector<std::string>{"git_config", "git_hooks", "project_config", "rules_cache",
                                        "agent_hooks", "hook_manager", "shareable_harness"}));
}

TEST(DoctorRunner, ACrashingCheckBecomesItsCrashRowAndTheOthersStillRun) {
    // Stands for a healthy check. It ignores the files it is given, so the table can be run on a
    // root that does not exist.
    const auto ok = [](const repository_files::RepositoryFiles&) {
        return DoctorCheck{"ok", "ok", CheckStatus::PASS, "fine", ""};
    };
    // The id and label in the table are what a crash row is built from, since a check that throws
    // returns no row of its own. Healthy checks surround the two failing ones to show that the run
    // goes on after each.
    const std::vector<doctor_checks::detail::CheckEntry> table{
        {"first", "first check", ok},
        {"boom", "boom check",
         [](const repository_files::RepositoryFiles&) -> DoctorCheck {
             throw std::runtime_error("it broke");
         }},
        {"quiet", "quiet check",
         [](const repository_files::RepositoryFiles&) -> DoctorCheck {
             // The exception's message is empty, so run_checks has to supply "an unexpected
             // error"; otherwise the detail would end right after the colon.
             throw std::out_of_range("");
         }},
        {"last", "last check", ok},
    };
    const auto rows =
        doctor_checks::detail::run_checks(repository_files::RepositoryFiles("/nowhere"), table);
    // Must hold before the rows are indexed: a crashing check still takes up its own place, so
    // four entries give four rows.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].detail, "fine");
    EXPECT_EQ(rows[1], (DoctorCheck{"boom", "boom check", CheckStatus::FAIL,
                                    "check crashed: it broke", ""}));
    EXPECT_EQ(rows[2].detail, "check crashed: an unexpected error");
    EXPECT_EQ(rows[3].detail, "fine");

    const std::vector<doctor_checks::detail::CheckEntry> interrupted{
        {"stop", "stop", [](const repository_files::RepositoryFiles&) -> DoctorCheck {
             // Interrupted is the one exception here that run_checks lets through. Turning it into
             // a crash row would let the remaining checks run on after the user had asked to stop.
             throw errors::Interrupted();
         }}};
    EXPECT_THROW(doctor_checks::detail::run_checks(repository_files::RepositoryFiles("/nowhere"),
                                                   interrupted),
                 errors::Interrupted);
}

// A file the doctor cannot examine is no missing file: its check reports the error.
TEST(DoctorRunner, AFileThatCannotBeExaminedCrashesItsCheckInsteadOfReadingAsAbsent) {
    TempHome home;
    TempRepo repo;
    fs::create_directories(repo / ".tavrin/.platform");
    // Each link points to its own name, so resolving it never ends and the system reports too many
    // levels of symbolic links. That is an error, not a "not found" answer, and the check must not
    // confuse the two.
    fs::create_symlink("config.yaml", repo / ".tavrin/.platform/config.yaml");
    fs::create_symlink("package.json", repo / "package.json");
    const auto rows =
        doctor_checks::run_doctor_checks(repository_files::RepositoryFiles(repo.path()),
                                         local_config::load_local_config(repo.path()));
    ASSERT_EQ(rows.size(), 7u);
    // project_config and hook_manager are the checks that read the two looping links. Loading the
    // configuration just before did not throw on the same link, so the error has to show up in the
    // rows.
    for (const DoctorCheck& row : {rows[2], rows[5]}) {
        SCOPED_TRACE(row.id);
        EXPECT_EQ(row.status, CheckStatus::FAIL);
        EXPECT_TRUE(row.detail.starts_with("check crashed: ")) << row.detail;
        // Part of the system's own message for a link loop. Finding it shows that the real cause
        // reaches the user and not just a general crash text.
        EXPECT_NE(row.detail.find("symbolic links"), std::string::npos) << row.detail;
    }
}

TEST(DoctorRunner, ASetUpRepositoryIsOnlyRead) {
    TempHome home;
    TempRepo repo;
    set_up_repository(repo, {"claude-code", "cursor"});
    repo.write("package.json", R"({"devDependencies":{"simple-git-hooks":"2.14.0"}})");
    // Written after the install so that it replaces the good hook with one that cannot be decoded.
    // The run then includes a crashing check next to passing and warning ones, and none of them
    // may leave a change behind.
    write_file(repo / ".git/hooks/pre-commit", "#!/bin/sh\n# tavrin-precommit-hook\n\xff\n");
    // Taken after all the setup is done, so any difference found later can only come from the
    // checks themselves.
    const auto before = snapshot_files(repo.path());
    const auto rows =
        doctor_checks::run_doctor_checks(repository_files::RepositoryFiles(repo.path()),
                                         local_config::load_local_config(repo.path()));
    EXPECT_EQ(snapshot_files(repo.path()), before);
    ASSERT_EQ(rows.size(), 7u);
    // The damaged hook spoils only its own row: agent_hooks still passes on what the installer
    // wrote, and hook_manager still warns because package.json lists simple-git-hooks without
    // preserveUnused.
    EXPECT_TRUE(rows[1].detail.starts_with("check crashed: ")) << rows[1].detail;
    EXPECT_NE(rows[1].detail.find("UTF-8"), std::string::npos) << rows[1].detail;
    EXPECT_EQ(rows[4].status, CheckStatus::PASS) << rows[4].detail;
    EXPECT_EQ(rows[5].status, CheckStatus::WARN);
}

}  // namespace
}  // namespace tavrin::test
