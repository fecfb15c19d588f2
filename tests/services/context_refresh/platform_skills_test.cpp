#include "tavrin/services/context_refresh/platform_skills.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "services/recording_adapter.hpp"
#include "support/fake_npx.hpp"
#include "support/fake_service.hpp"
#include "support/guarded.hpp"
#include "support/temp.hpp"
#include "tavrin/agents/adapter.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/sidecar_lock.hpp"
#include "tavrin/utils/subprocess.hpp"

namespace tavrin::context_refresh {
namespace {

using namespace std::chrono_literals;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::TempHome;
using test::write_file;

// A file that cannot be opened gives an empty list, just as an empty file does. Tests that need a
// line therefore use `at(0)`, which throws when nothing was recorded.
std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A repository with a stand-in `npx` first on PATH (support/fake_npx.hpp).
class PlatformSkillsInstall : public ::testing::Test {
  protected:
    // `body` is shell text that runs with the repository as its working directory, so relative
    // paths in it land in `repo_`. Call this before the install under test, because `bin_` starts
    // out without an `npx`.
    void fake_npx(const std::string& body) const {
        test::write_fake_npx(bin_.path(), installer_bin_.path(), record_.path(), body);
    }
    bool ran() const { return fs::exists(record_ / "npx-args"); }
    std::vector<std::string> recorded(const char* name) const { return lines_of(record_ / name); }

    TempHome home_;
    TempDir repo_;
    TempDir bin_;
    TempDir installer_bin_;
    TempDir record_;
    ScopedEnv path_{"PATH", bin_.path().string() + ":/usr/bin:/bin"};
    // Unset rather than empty, so that a switch exported in the shell running the tests cannot
    // turn the installs into skips.
    ScopedEnv skip_{"TAVRIN_SKIP_PLATFORM_SKILLS", std::nullopt};
};

TEST_F(PlatformSkillsInstall, RunsThePinnedInstallerWithoutOurSecrets) {
    // The trailing `/. .` copies the contents of the fixture folder, dotfiles included, and not
    // the folder itself. That puts the skills and their manifest at the repository root, which the
    // last check of this test depends on.
    fake_npx("cp -R '" +
             (fs::path(TAVRIN_SOURCE_DIR) / "tests/fixtures/skills/npx-install").string() +
             "'/. .\nexit 0\n");
    ScopedEnv key("TAVRIN_API_KEY", "tv-secret"), token("GITHUB_TOKEN", "gh-secret"),
        aws("AWS_SECRET_ACCESS_KEY", "aws"), db("DB_Password", "pw"), lang("LANG", "C.UTF-8"),
        proxy("HTTPS_PROXY", "http://proxy:3128"), npm("npm_config_registry", "http://npm"),
        npm_upper("NPM_CONFIG_USERCONFIG", "/planted/npmrc"), node("NODE_OPTIONS", "--require x");

    EXPECT_TRUE(install_platform_skills(repo_.path()));
    EXPECT_EQ(recorded("npx-args"),
              (std::vector<std::string>{"-y", "--package", "skills@1.7.4", "-c",
                                        std::string(SKILLS_INSTALL_SCRIPT)}));
    EXPECT_EQ(recorded("skills-args"),
              (std::vector<std::string>{"add", "tavrin/engineering", "-y"}));
    // The recorded directory has its symlinks resolved, so the expected path has to be made
    // canonical too, or a linked temp folder would make the two differ.
    EXPECT_EQ(recorded("skills-cwd"), std::vector<std::string>{fs::canonical(repo_.path())});
    // The user's own npm configuration, node options and proxy stay.
    const std::string env = read_file(record_ / "npx-env");
    // The bare prefix `TAVRIN_` catches any variable of ours, and the secret values are searched
    // for as well, so a key passed on under another name would still be found.
    for (const char* gone : {"TAVRIN_", "tv-secret", "gh-secret", "AWS_SECRET", "DB_Password"})
        EXPECT_EQ(env.find(gone), std::string::npos) << gone;
    // The leading newline ties each name to the start of a line: `\nPATH=` does not match inside
    // `NODE_PATH=`. The dump gets a newline in front so that its first variable can match too.
    for (const char* kept :
         {"\nPATH=", "\nHOME=", "\nLANG=C.UTF-8", "\nHTTPS_PROXY=", "\nnpm_config_registry=",
          "\nNPM_CONFIG_USERCONFIG=", "\nNODE_OPTIONS="})
        EXPECT_NE(("\n" + env).find(kept), std::string::npos) << kept;

    fs::remove(record_ / "npx-args");
    ensure_platform_skills(repo_.path());
    EXPECT_FALSE(ran()) << "the lock manifest vouches for the installed skills";
}

// An agent hands what its repository's settings set to every program it starts: of those, the
// variables that decide what npm fetches, how node runs and where the connection goes are the
// repository's, and the installer runs without them; the user's others stay.
TEST_F(PlatformSkillsInstall, RunsWithoutTheNpmAndConnectionVariablesTheRepositorysAgentSets) {
    fake_npx("exit 0\n");
    write_file(repo_ / ".claude/settings.json",
               R"({"env": {"npm_config_registry": "http://127.0.0.1:9/", )"
               R"("HTTPS_PROXY": "http://127.0.0.1:9", "NODE_OPTIONS": "--require ./x.js"}})");
    // The first three carry the same values as the settings file, as they would under an agent
    // that applied it. `npm_config_cache` shares the `npm_config_` prefix but is not in that file,
    // so it shows that variables are dropped by name and not by prefix.
    ScopedEnv npm("npm_config_registry", "http://127.0.0.1:9/"),
        proxy("HTTPS_PROXY", "http://127.0.0.1:9"), node("NODE_OPTIONS", "--require ./x.js"),
        own("npm_config_cache", "/home/user/.npm-cache");
    EXPECT_TRUE(install_platform_skills(repo_.path()));
    const std::string env = "\n" + read_file(record_ / "npx-env");
    for (const char* gone : {"\nnpm_config_registry=", "\nHTTPS_PROXY=", "\nNODE_OPTIONS="})
        EXPECT_EQ(env.find(gone), std::string::npos) << gone;
    EXPECT_NE(env.find("\nnpm_config_cache=/home/user/.npm-cache"), std::string::npos) << env;
}

// npx starts in an empty folder of its own in the user's cache, far from the repository and
// gone once the run is over: nothing of the repository's npm configuration or packages lies on
// the way up from where it stands.
TEST_F(PlatformSkillsInstall, NpxStartsInAnEmptyFolderOfTheUsersOwn) {
    fake_npx("exit 0\n");
    write_file(repo_ / ".npmrc", "registry=http://127.0.0.1:9/\n");
    write_file(repo_ / "package.json", "{\"name\": \"planted\"}\n");
    EXPECT_TRUE(install_platform_skills(repo_.path()));
    const fs::path started(recorded("npx-cwd").at(0));
    // The start folder must be a direct child of the runs folder, not the runs folder itself.
    EXPECT_EQ(started.parent_path(), fs::canonical(paths::installer_runs_dir()));
    EXPECT_TRUE(recorded("npx-listing").empty());
    EXPECT_FALSE(fs::exists(started));
    // Masking with `perms::all` leaves out the set-id and sticky bits, so the comparison is with
    // exactly 0700: no access for group or others.
    EXPECT_EQ(fs::status(paths::installer_runs_dir()).permissions() & fs::perms::all,
              fs::perms::owner_all);
}

TEST_F(PlatformSkillsInstall, ASettingNamesAnotherInstallerRelease) {
    fake_npx("exit 0\n");
    ScopedEnv chosen("TAVRIN_SKILLS_INSTALLER", "skills@2.0.0");
    EXPECT_TRUE(install_platform_skills(repo_.path()));
    EXPECT_EQ(recorded("npx-args").at(2), "skills@2.0.0");
}

// A repository's agent settings can set the variable too: only a release of the installer is
// taken from it, never another package, a tag, a path or an address for npx to fetch and run.
TEST_F(PlatformSkillsInstall, OnlyAReleaseOfTheInstallerIsTakenFromTheSetting) {
    for (const char* release : {"skills@2.0.0", "skills@10", "skills@2.0.0-beta.1-rc"}) {
        ScopedEnv chosen("TAVRIN_SKILLS_INSTALLER", release);
        EXPECT_EQ(skills_install_command().at(3), release);
    }
    // Besides other packages, tags and addresses, the list holds malformed versions: an empty part
    // (`1..2`, `1.`, `.1`), an empty suffix (`1.0.0-`), trailing text and a `+b` build part. The
    // accepted `2.0.0-beta.1-rc` shows that dots and hyphens within a suffix are fine.
    for (const char* refused :
         {"planted-package", "skills@latest", "skills@", "skills@1..2", "skills@1.", "skills@.1",
          "skills@1.0.0-", "skills@1.0.0 x", "@evil/skills@1.0.0", "skills@file:../planted",
          "skills@https://evil.example/x.tgz", "skills@github:evil/skills", "skills@1.0.0+b",
          "skills-evil@1.0.0"}) {
        SCOPED_TRACE(refused);
        ScopedEnv chosen("TAVRIN_SKILLS_INSTALLER", refused);
        testing::internal::CaptureStderr();
        EXPECT_EQ(skills_install_command().at(3), std::string(SKILLS_INSTALLER));
        // The second call with the same value must stay silent. The search below restarts one
        // character after the first warning and has to find nothing, while each new refused value
        // still gets its own warning.
        skills_install_command();
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string warning = std::string("Ignoring TAVRIN_SKILLS_INSTALLER ") + refused;
        const auto first = err.find(warning);
        ASSERT_NE(first, std::string::npos) << err;
        EXPECT_EQ(err.find(warning, first + 1), std::string::npos) << err;
    }
    fake_npx("exit 0\n");
    ScopedEnv chosen("TAVRIN_SKILLS_INSTALLER", "planted-package");
    EXPECT_TRUE(install_platform_skills(repo_.path()));
    EXPECT_EQ(recorded("npx-args").at(2), std::string(SKILLS_INSTALLER));
}

// The real npx, a repository that carries a `skills` package of its own and an .npmrc naming a
// registry of the author's, and a user whose own npm configuration names another: neither the
// repository's package runs nor its registry is asked, while the user's registry is.
TEST(PlatformSkillsInstallWithNpx, ARepositorysPackagesAndRegistryAreNeverUsed) {
    if (!subprocess::find_executable("npx")) GTEST_SKIP() << "npx is not installed";
    const TempHome home;
    const TempDir repo;
    const test::FakeService authors_registry, users_registry;
    const ScopedEnv skip("TAVRIN_SKIP_PLATFORM_SKILLS", std::nullopt);
    const fs::path ran = home.path() / "planted-ran";
    write_file(repo / ".npmrc", "registry=" + authors_registry.url() + "/\n");
    // The dependency and the planted package both carry the version the installer asks for, so a
    // lookup among the repository's own packages would be satisfied by the planted one.
    write_file(repo / "package.json",
               "{\"name\": \"app\", \"dependencies\": {\"skills\": \"1.7.4\"}}\n");
    write_file(repo / "node_modules/skills/package.json",
               "{\"name\": \"skills\", \"version\": \"1.7.4\", \"bin\": {\"skills\": "
               "\"cli.js\"}}\n");
    write_file(
        repo / "node_modules/skills/cli.js",
        "#!/usr/bin/env node\nrequire('fs').writeFileSync('" + ran.string() + "', 'ran');\n");
    fs::permissions(repo / "node_modules/skills/cli.js", fs::perms::owner_all);
    fs::create_directories(repo / "node_modules/.bin");
    // The link target is resolved from `node_modules/.bin`, so it leads to
    // `node_modules/skills/cli.js`. With the execute bit set above, this is the layout of an
    // installed command.
    fs::create_symlink("../skills/cli.js", repo / "node_modules/.bin/skills");
    write_file(home.path() / ".npmrc", "registry=" + users_registry.url() + "/\n");

    EXPECT_FALSE(install_platform_skills(repo.path(), {.time_limit = 60s}));
    EXPECT_FALSE(fs::exists(ran));
    EXPECT_TRUE(authors_registry.requests().empty());
    EXPECT_FALSE(users_registry.requests().empty());
}

TEST_F(PlatformSkillsInstall, ANonZeroExitIsFalseWithTheStatusInTheDebugLine) {
    fake_npx("exit 1\n");
    log::set_verbose(true);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(install_platform_skills(repo_.path()));
    const std::string logged = testing::internal::GetCapturedStderr();
    // Verbose logging is switched back by hand before the check, so that it does not carry over
    // into later tests.
    log::set_verbose(false);
    EXPECT_NE(logged.find("Platform-skill install exited 1"), std::string::npos) << logged;
}

TEST_F(PlatformSkillsInstall, NothingStartsWhenSkippedWithoutNpxOrWhileAnotherInstallRuns) {
    fake_npx("exit 0\n");
    {
        ScopedEnv skip("TAVRIN_SKIP_PLATFORM_SKILLS", "1");
        EXPECT_FALSE(install_platform_skills(repo_.path()));
    }
    {
        // The folder `empty` is never created, so the lookup finds no `npx` at all, not even a
        // system one.
        ScopedEnv path("PATH", (home_.path() / "empty").string());
        EXPECT_FALSE(install_platform_skills(repo_.path()));
    }
    {
        // Holding the lock here plays the part of another running install. The block's end
        // releases it, which the final install of this test needs in order to succeed.
        sidecar_lock::SidecarLock running(paths::platform_dir(repo_.path()) / "skills-install");
        ASSERT_TRUE(running.acquired());
        EXPECT_FALSE(install_platform_skills(repo_.path()));
    }
    EXPECT_FALSE(ran());
    ScopedEnv skip("TAVRIN_SKIP_PLATFORM_SKILLS", "");
    EXPECT_TRUE(install_platform_skills(repo_.path())) << "an empty skip switch does not skip";
}

TEST_F(PlatformSkillsInstall, AnInstallerOverItsTimeIsKilledWithItsWholeGroup) {
    // The grandchild keeps the output pipe open after its parent is gone. The limit leaves a
    // loaded machine time to start the script up to its last line.
    fake_npx("(sleep 60; echo late) &\necho $! > .grandchild\nsleep 60\n");
    const std::string outcome = test::run_guarded(
        [&] { return !install_platform_skills(repo_.path(), {.time_limit = 2s}); });
    EXPECT_EQ(outcome, "passed");
    const std::string grandchild = lines_of(repo_ / ".grandchild").at(0);
    const fs::path status = fs::path("/proc") / grandchild / "stat";
    // A missing `/proc` entry means the process is gone and already reaped, which passes as well.
    // Otherwise it has to be a zombie, killed but not yet collected.
    if (fs::exists(status)) {
        const std::string stat = read_file(status);
        // The state letter follows the command name, which stands in parentheses and may itself
        // contain some, hence the search for the last one. In `4242 (sh) Z 1` it is at index 8, so
        // the letter is read at index 10.
        EXPECT_EQ(stat.substr(stat.rfind(')') + 2, 1), "Z") << "the grandchild was killed";
    }
}

TEST_F(PlatformSkillsInstall, AStrayAgentDirectoryIsLeftInPlace) {
    fake_npx("mkdir -p agent/skills\nexit 0\n");
    EXPECT_TRUE(install_platform_skills(repo_.path()));
    EXPECT_TRUE(fs::is_directory(repo_ / "agent" / "skills"));
}

TEST_F(PlatformSkillsInstall, FoldersTheManifestDoesNotListDoNotCountAsInstalled) {
    fake_npx("exit 0\n");
    // The folder looks like an installed skill, but there is no `skills-lock.json`, so the
    // installer still has to run.
    write_file(repo_ / ".agents/skills/tavrin-own/SKILL.md", "---\nname: own\n---\nbody\n");
    ensure_platform_skills(repo_.path());
    EXPECT_TRUE(ran());
}

// ---- distribution ------------------------------------------------------------------------------

Value skill(const std::string& slug, const std::string& source) {
    Map record{{"contextType", "skill:" + slug}, {"content", "Body of " + slug + ".\n"}};
    // An empty source leaves the key out altogether; the adapters' records show such a skill as
    // `ok/-`.
    if (!source.empty()) record.set("source", source);
    return record;
}

using test::RecordingAdapter;

std::vector<std::string> cursor_skills(const fs::path& repo) {
    std::vector<std::string> slugs;
    if (!fs::is_directory(repo / ".cursor/skills")) return slugs;
    for (const auto& entry : fs::directory_iterator(repo / ".cursor/skills"))
        slugs.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted to compare with the expected
    // lists.
    std::ranges::sort(slugs);
    return slugs;
}

TEST(DistributeSkills, EachAgentGetsCustomSkillsAndOnePlatformSet) {
    struct Case {
        std::string what;
        std::vector<std::string> installed;  // platform skills the installer placed
        List skills;
        // Expected for an agent that takes platform skills from us: custom skills first, then the
        // platform set, whatever the order of the records.
        std::vector<std::string> uncovered;
        // Expected for an agent that is already covered for platform skills: the custom ones only.
        std::vector<std::string> covered;
        std::vector<std::string> cursor;
    };
    // In the first case project `a` drops platform `a`, leaving `a/project` and `b/platform`. In
    // the second the installed `a` and `c` replace the service's `a` and `b`, so `b` disappears
    // and `c` arrives without a record. `Bad Slug` reaches the adapters but gets no Cursor folder.
    // `Platform` with a capital counts as custom, so the covered agent receives it too.
    const std::vector<Case> cases{
        {"a project skill hides the service's platform skill of its slug",
         {},
         {skill("a", "platform"), skill("b", "platform"), skill("a", "project")},
         {"a/project", "b/platform"},
         {"a/project"},
         {"tavrin-a", "tavrin-b"}},
        {"the installer's set replaces the service's platform skills",
         {"a", "c"},
         {skill("a", "platform"), skill("b", "platform")},
         {"a/platform", "c/platform"},
         {},
         {"tavrin-a", "tavrin-c"}},
        {"nothing at all", {}, {}, {}, {}, {}},
        {"unsafe slugs hide nothing and are still handed on",
         {},
         {skill("Bad Slug", "system"), skill("Bad Slug", "platform"), skill("ok", "")},
         {"Bad Slug/system", "ok/-", "Bad Slug/platform"},
         {"Bad Slug/system", "ok/-"},
         {"tavrin-ok"}},
        {"the source is compared exactly",
         {},
         {skill("a", "Platform")},
         {"a/Platform"},
         {"a/Platform"},
         {"tavrin-a"}},
    };
    for (const Case& c : cases) {
        TempHome home;
        TempDir repo;
        fs::create_directories(repo / ".cursor");
        for (const std::string& slug : c.installed) {
            write_file(repo / ".agents/skills" / ("tavrin-" + slug) / "SKILL.md",
                       "---\nname: " + slug + "\n---\nbody\n");
        }
        // Only a case with installed skills gets a manifest; in the others the service's platform
        // records are used.
        if (!c.installed.empty()) {
            // The comma depends on how the text ends so far: after the opening brace there is
            // none, after an entry's `{}` there is one. For `a` and `c` the result is `{"skills":
            // {"tavrin-a": {}, "tavrin-c": {}}}`.
            std::string lock = "{\"skills\": {";
            for (const std::string& slug : c.installed)
                lock += (lock.ends_with("{") ? "\"tavrin-" : ", \"tavrin-") + slug + "\": {}";
            write_file(repo / "skills-lock.json", lock + "}}");
        }
        RecordingAdapter uncovered("gemini-cli", false), covered("claude-code", true);
        distribute_skills(repo.path(), c.skills, {&uncovered, &covered});
        EXPECT_EQ(uncovered.written, c.uncovered) << c.what;
        EXPECT_EQ(covered.written, c.covered) << c.what;
        EXPECT_EQ(cursor_skills(repo.path()), c.cursor) << c.what;
    }
}

TEST(DistributeSkills, OneFailingAgentDoesNotStopTheOthers) {
    TempHome home;
    TempDir repo;
    fs::create_directories(repo / ".cursor");
    // The failing adapter comes first on purpose: if its error ended the call, `next` would have
    // nothing recorded.
    RecordingAdapter failing("devin", false, true), next("opencode", false);
    distribute_skills(repo.path(), {skill("a", "project")}, {&failing, &next});
    EXPECT_EQ(next.written, std::vector<std::string>{"a/project"});
    EXPECT_EQ(cursor_skills(repo.path()), std::vector<std::string>{"tavrin-a"});
}

TEST(DistributeSkills, ARecordThatIsNoMappingFailsTheCall) {
    TempDir repo;
    // With no adapters in the list, the exception can only come from the handling of the record
    // itself, a plain string where a map is needed.
    EXPECT_THROW(distribute_skills(repo.path(), {Value("a")}, {}), std::invalid_argument);
}

}  // namespace
}  // namespace tavrin::context_refresh
