// The workspace list: the union of registered and linked folders, the normal form a folder is
// stored in, and the `workspace` commands run as the built binary with a temporary HOME.

#include "tavrin/commands/workspace_cmd.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cli_runner.hpp"
#include "support/in_process_cli.hpp"
#include "support/temp.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

using workspace_cmd::Workspace;

// The union walks the registered list first and then the project mapping, both in file order. A
// folder found in both keeps its registered place and takes its id from the mapping.
TEST(WorkspaceUnion, RegisteredFoldersLeadThenLinkedOnesEachOnce) {
    // `/a` is listed twice and mapped once, yet gives a single row. The entry 12 is not text and
    // gives none. `/B` stays apart from `/b`, because paths are compared as exact text, letter
    // case included.
    const Map config = yaml::load(R"(
workspaces: [/a, /b, /a, 12, /B]
projects: {/c: '7', /a: '3', /b/: '9', /d: 5}
api_key: k
)")
                           .as_map();
    EXPECT_EQ(workspace_cmd::workspace_union(config),
              (std::vector<Workspace>{{"/a", "3"},
                                      {"/b", Value()},  // /b/ is another text: no id here
                                      {"/B", Value()},
                                      {"/c", "7"},
                                      {"/b/", "9"},
                                      {"/d", "5"}}));  // a hand-written number, as text
    // A section that is absent, null or of the wrong shape counts as empty instead of failing. A
    // folder mapped to null still makes a row, only without an id.
    const std::pair<const char*, std::vector<Workspace>> malformed[] = {
        {"{}", {}},
        {"{workspaces: null, projects: null}", {}},
        {"{workspaces: /a, projects: [/b]}", {}},
        {"{projects: {/c: null}}", {{"/c", Value()}}},
    };
    for (const auto& [text, expected] : malformed)
        EXPECT_EQ(workspace_cmd::workspace_union(yaml::load(text).as_map()), expected) << text;
}

// The resolved text is what the union compares, so two spellings of one folder must end as the
// same string or the folder would be listed twice.
TEST(WorkspaceResolved, StoresTheAbsoluteLinkResolvedFolder) {
    const TempHome home;
    const TempDir dir;
    // The temporary directory may itself lie behind a link, so the expected paths are built from
    // its canonical form.
    const fs::path real = fs::canonical(dir.path());
    fs::create_directories(real / "real");
    fs::create_directory_symlink(real / "real", real / "link");
    fs::create_directories(home.path() / "code");
    // The relative cases start here: `../link/./` climbs to the parent and comes back through the
    // link, ending at `real/real`.
    const ScopedCwd cwd(real / "real");
    // The target need not exist. For `../link/not-yet/x` the part that exists is resolved through
    // the link and the missing tail is added unchanged. Whether the folder is really there is
    // checked by the `add` command, not here.
    const std::pair<std::string, fs::path> cases[] = {
        {".", real / "real"},
        {"../link/./", real / "real"},
        {(real / "link").string(), real / "real"},
        {"../link/not-yet/x", real / "real/not-yet/x"},
        {"~/code", fs::canonical(home.path()) / "code"},
        {"~", fs::canonical(home.path())},
    };
    for (const auto& [given, expected] : cases)
        EXPECT_EQ(workspace_cmd::resolved(given), expected.string()) << given;
}

class WorkspaceCommand : public ::testing::Test {
  protected:
    // Without a `cwd` the command runs in the temporary folder, so `.` and relative names in the
    // tests mean something below `folder_`.
    CliResult run(const std::vector<std::string>& args, const fs::path& cwd = {}) const {
        return run_tavrin_in_process(
            args, {.cwd = cwd.empty() ? folder_.path() : cwd, .env = home_.env()});
    }
    fs::path config_file() const { return home_.path() / ".tavrin/config.yaml"; }
    void write_config(const std::string& text) const { write_file(config_file(), text); }
    // Read from disk again at each call, so it shows what a command really stored.
    Map config() const { return yaml::load(read_file(config_file())).as_map(); }
    // Canonical, because `add` stores the resolved path and a raw temporary path could differ from
    // it.
    std::string folder() const { return fs::canonical(folder_.path()).string(); }

    // The home and the registered folder are separate directories, so writing the configuration
    // never changes the folder under test.
    TempHome home_;
    TempDir folder_;
};

TEST_F(WorkspaceCommand, AnEmptyListIsSaidOrEmitted) {
    const CliResult table = run({"workspace"});
    EXPECT_EQ(table.exit_code, 0) << table.err;
    EXPECT_EQ(table.out, "No workspaces yet. Add one with tavrin workspace add <path>.\n");
    const CliResult json = run({"workspace", "show", "--json"});
    EXPECT_EQ(json.out, "{\"v\":1,\"data\":{\"workspaces\":[]}}\n");
    // Showing the list only reads: it must not leave a configuration file behind.
    EXPECT_FALSE(fs::exists(config_file()));
    EXPECT_EQ(run({"workspace", "--json"}).exit_code, 2);  // clients ask `show`
}

TEST_F(WorkspaceCommand, AddRegistersOnceAndKeepsEverythingElse) {
    // The folder is already mapped to project 12 but not registered, and the list holds a 7 that
    // is no path. Both must survive the write.
    write_config("api_key: secret\nworkspaces: [7, /elsewhere]\nprojects:\n  " + folder() +
                 ": '12'\n  /mapped: '3'\n");
    const CliResult added = run({"workspace", "add", "."});
    EXPECT_EQ(added.exit_code, 0) << added.err;
    EXPECT_EQ(added.out, "✓ Workspace registered: " + folder() + "\n");
    const Map stored = config();
    EXPECT_EQ(stored.find("api_key")->as_string(), "secret");
    // The new folder goes to the end of the list. The 7 stays in the file although the listings
    // below leave it out.
    EXPECT_EQ(*stored.find("workspaces"), Value(List{7, "/elsewhere", folder()}));
    EXPECT_EQ(stored.find("projects")->as_map().size(), 2u);

    // The mapped folder moved from the tail to the end of the registered part.
    const std::string expected =
        "{\"v\":1,\"data\":{\"workspaces\":[{\"path\":\"/elsewhere\","
        "\"project_id\":null},{\"path\":\"" +
        folder() +
        "\",\"project_id\":\"12\"},{\"path\":\"/mapped\","
        "\"project_id\":\"3\"}]}}\n";
    // Taken before the second `add`, so that a rewrite which changed any byte would show.
    const std::string written = read_file(config_file());
    const CliResult again = run({"workspace", "add", folder(), "--json"});
    EXPECT_EQ(again.out, expected);
    EXPECT_EQ(run({"workspace", "show", "--json"}).out, expected);
    EXPECT_EQ(read_file(config_file()), written);  // nothing written the second time
    // Adding a folder again is a success with the same message, not an error.
    EXPECT_EQ(run({"workspace", "add", "."}).out, added.out);
}

TEST_F(WorkspaceCommand, AddTakesTheLinkTargetAndEscapesNonAscii) {
    const fs::path target = folder_.path() / "café";
    fs::create_directories(target);
    fs::create_directory_symlink(target, folder_.path() / "link");
    const CliResult result = run({"workspace", "add", "link", "--json"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "{\"v\":1,\"data\":{\"workspaces\":[{\"path\":\"" + folder() +
                              "/caf\\u00e9\",\"project_id\":null}]}}\n");
    const CliResult table = run({"workspace", "show"});
    EXPECT_NE(table.out.find("café"), std::string::npos) << table.out;
}

// The configuration holds UTF-8 text only: such a folder could only be stored as another name.
TEST_F(WorkspaceCommand, AFolderWhosePathIsNotUtf8IsRefusedAndNothingWritten) {
    // A lone 0xE9 byte opens a three-byte UTF-8 sequence that never follows, so the name is
    // invalid. The message shows U+FFFD in its place.
    const fs::path bad = folder_.path() / "caf\xe9";
    fs::create_directories(bad / "inner");
    const std::string message = "Error: Cannot register " + folder() +
                                "/caf\uFFFD: its path is not valid UTF-8. Rename the folder and "
                                "try again.\n";
    // Named as given, and reached only through the working folder.
    const std::vector<std::pair<std::string, fs::path>> given = {{bad.string(), folder_.path()},
                                                                 {".", bad}};
    for (const auto& [path, cwd] : given) {
        const CliResult result = run({"workspace", "add", path}, cwd);
        EXPECT_EQ(result.exit_code, 1) << path;
        EXPECT_EQ(result.err, message) << path;
    }
    // The argument `inner` is valid text by itself. The bad byte comes in with the working folder,
    // so the check has to look at the whole resolved path.
    const CliResult inner = run({"workspace", "add", "inner"}, bad);
    EXPECT_EQ(inner.exit_code, 1);
    EXPECT_NE(inner.err.find("/caf\uFFFD/inner: its path is not valid UTF-8"), std::string::npos)
        << inner.err;
    EXPECT_FALSE(fs::exists(config_file()));
}

// A path that is missing or is a plain file ends with exit code 2, unlike the 1 for a real folder
// that cannot be stored. The message repeats the path as typed.
TEST_F(WorkspaceCommand, APathThatIsNoFolderIsAUsageErrorAndWritesNothing) {
    write_file(folder_.path() / "file.txt", "x");
    for (const char* path : {"missing", "file.txt"}) {
        const CliResult result = run({"workspace", "add", path});
        EXPECT_EQ(result.exit_code, 2) << path;
        EXPECT_NE(result.err.find(path), std::string::npos) << result.err;
    }
    EXPECT_FALSE(fs::exists(config_file()));
}

}  // namespace
}  // namespace tavrin::test
