/*
 * Checks how BootstrapToolExecutor turns the paths and arguments of a tool call into files inside
 * one checkout, and what it answers when it refuses. Each test builds a fresh Checkout, plants
 * files and links in the root or beside it, and only then asks for an executor over that root.
 * Building the executor already touches the disk, because it creates the platform directory. Path
 * resolution throws on a bad path, whereas the dispatcher turns failures into the text that it
 * returns.
 */
#include "tavrin/bootstrap/checkout_tools.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "bootstrap/checkout.hpp"
#include "support/python_oracle.hpp"
#include "support/temp.hpp"
#include "tavrin/settings/paths.hpp"

namespace tavrin::checkout_tools {
namespace {

namespace fs = std::filesystem;
using test::Checkout;
using test::read_file;
using test::write_file;

TEST(BootstrapExecutor, ConstructionCreatesThePlatformDirectoryAndCanonicalisesTheRoot) {
    Checkout checkout;
    // The root is reached through a link and with a trailing "/./", so both the link and the
    // superfluous parts must be gone before repo_root() can equal checkout.root.
    fs::create_directory_symlink(checkout.root, checkout.dir / "alias");
    const BootstrapToolExecutor executor(checkout.dir / "alias" / "." / "");
    EXPECT_EQ(executor.repo_root(), checkout.root);
    EXPECT_EQ(executor.cache_dir(), paths::platform_dir(checkout.root));
    EXPECT_TRUE(fs::is_directory(executor.cache_dir()));
    // An existing directory is accepted.
    EXPECT_NO_THROW(checkout.executor());
}

TEST(BootstrapExecutor, NeverCreatesThePlatformDirectoryThroughALinkOutOfTheRoot) {
    Checkout checkout;
    fs::create_directories(checkout.dir / "elsewhere");
    // The link stands at .tavrin, one level above the directory to be created. A plain
    // create_directories would follow it and make .platform in "elsewhere", hence the check on the
    // disk as well as on the exception.
    fs::create_directory_symlink(checkout.dir / "elsewhere", checkout.root / ".tavrin");
    EXPECT_THROW(checkout.executor(), std::runtime_error);
    EXPECT_FALSE(fs::exists(checkout.dir / "elsewhere" / ".platform"));
}

// The paths a tool may use, against Python's os.path.realpath of the same join: accepted
// exactly when the real path stays inside the root, and then resolved to it.
TEST(BootstrapExecutor, ResolutionFollowsLinksLeftToRightAsRealpathDoes) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    Checkout checkout;
    write_file(checkout.root / "src" / "main.c", "");
    write_file(checkout.dir / "other" / "x", "");
    fs::create_directory_symlink(checkout.dir / "other", checkout.root / "out");
    fs::create_directory_symlink(".", checkout.root / "toroot");
    fs::create_directory_symlink("src", checkout.root / "inner");
    // The target is missing but lies inside the root, so "dangling/x" is accepted and resolves to
    // nowhere/x under the root. Being inside is what counts, not existing.
    fs::create_symlink(checkout.root / "nowhere", checkout.root / "dangling");
    // This link leads to the parent of the root. "up" alone is therefore refused, while
    // "up/demo/src" leaves and comes back in, and resolves to src.
    fs::create_directory_symlink("..", checkout.root / "up");
    // The order of steps decides several rows. In "inner/../x" the link is followed first, so ".."
    // goes up from src and gives x in the root; one more ".." leaves it. In "missing/../out/x" the
    // missing folder cancels out, and "out" still leads outside.
    const std::vector<std::string> paths = {
        "src/main.c",
        "src//main.c",
        "./src/",
        "",
        "out",
        "out/x",
        "toroot",
        "toroot/src/main.c",
        "inner/main.c",
        "inner/../x",
        "inner/../../x",
        "dangling",
        "dangling/x",
        "missing/../out/x",
        "missing/../src",
        "../demo-old/x",
        "/etc/hosts",
        "src/../../x",
        "up",
        "up/demo/src",
        checkout.root.native() + "/src",
        checkout.root.native() + "/../other/x",
    };
    std::string input;
    // A newline ends each path, so the empty path becomes an empty line. The script drops just the
    // piece after the last newline, which keeps the answers in step with the paths.
    for (const auto& path : paths) input += path + "\n";
    const auto expected = test::output_lines(
        test::run_python("import os, sys\nroot = '" + checkout.root.native() +
                             "'\n"
                             "for line in sys.stdin.read().split('\\n')[:-1]:\n"
                             "    print(os.path.realpath(os.path.join(root, line)))\n",
                         input));
    // This must stop the test on a mismatch, as the loop below indexes both lists with the same i.
    ASSERT_EQ(expected.size(), paths.size());
    const auto executor = checkout.executor();
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string& real = expected[i];
        // The slash matters: "../demo-old/x" has a real path that begins with the root's own text,
        // and a bare prefix test would take it for inside.
        const bool inside =
            real == checkout.root.native() || real.starts_with(checkout.root.native() + "/");
        if (inside) {
            EXPECT_EQ(executor.resolve_path(paths[i]).native(), real) << paths[i];
        } else {
            // The exception is caught by hand because its message is compared too: it must quote
            // the path as given, not the resolved one. Another exception type would escape and
            // fail the test.
            try {
                executor.resolve_path(paths[i]);
                ADD_FAILURE() << paths[i] << " was accepted; realpath gives " << real;
            } catch (const std::invalid_argument& error) {
                EXPECT_EQ(std::string(error.what()), "Path traversal rejected: " + paths[i]);
            }
        }
    }
}

TEST(BootstrapExecutor, ALoopOfLinksFailsWithASystemError) {
    Checkout checkout;
    // Both targets are relative, so a leads to b and b back to a, and "a/x" has no real path.
    fs::create_symlink("b", checkout.root / "a");
    fs::create_symlink("a", checkout.root / "b");
    EXPECT_THROW(checkout.executor().resolve_path("a/x"), std::system_error);
    // The explicit length 3 keeps the NUL byte and the "b" in the string. Without it the string
    // would end at "a", which is one of the looping links.
    EXPECT_THROW(checkout.executor().resolve_path(std::string("a\0b", 3)), std::invalid_argument);
}

// The repository's own name in front of a path is taken off when the checkout bears it out.
TEST(BootstrapExecutor, TheRootsNameInFrontIsTakenOffWhenOnlyTheShorterPathExists) {
    Checkout checkout;
    const auto& root = checkout.root;
    write_file(root / "src" / "main.c", "");
    // This file outside the root makes the shorter path "../x" exist. That is why "demo/../x"
    // loses its first part in the table below and is then refused under the name "../x".
    write_file(checkout.dir / "x", "");
    const auto executor = checkout.executor();
    struct Case {
        std::string path;
        fs::path resolved;  // empty: rejected
        std::string rejected_as;
    };
    // "demo/src/gone.c" exists neither with nor without the prefix and so stays whole. "demo"
    // alone leaves nothing behind the prefix and means the root. "Demo" differs in case and is not
    // taken for the root's name.
    const std::vector<Case> without_nested = {
        {"demo/src/main.c", root / "src/main.c", ""},
        {"./demo/src/main.c", root / "src/main.c", ""},
        {"demo/src/gone.c", root / "demo/src/gone.c", ""},
        {"demo", root, ""},
        {"demo/", root, ""},
        {".", root, ""},
        {"", root, ""},
        {"Demo/src/main.c", root / "Demo/src/main.c", ""},
        {"demo/../x", {}, "../x"},
        {"../other", {}, "../other"},
    };
    for (const auto& c : without_nested) {
        if (c.resolved.empty()) {
            try {
                executor.resolve_path(c.path);
                ADD_FAILURE() << c.path;
            } catch (const std::invalid_argument& error) {
                EXPECT_EQ(std::string(error.what()), "Path traversal rejected: " + c.rejected_as);
            }
        } else {
            EXPECT_EQ(executor.resolve_path(c.path), c.resolved) << c.path;
        }
    }
    // Both exist: the unchanged path wins. Neither "../x" exists: unchanged, and inside.
    write_file(root / "demo" / "src" / "main.c", "");
    EXPECT_EQ(executor.resolve_path("demo/src/main.c"), root / "demo/src/main.c");
    // This has to come after the table, whose "demo/../x" row needs the outer x to exist.
    fs::remove(checkout.dir / "x");
    fs::remove_all(root / "demo");
    EXPECT_EQ(executor.resolve_path("demo/../x"), root / "x");
}

TEST(BootstrapExecutor, PruneSetAndExclusions) {
    Checkout checkout;
    write_file(checkout.root / ".gitignore", "*.log\nsecrets/\n");
    write_file(checkout.root / ".tavrinignore", "!keep.log\n");
    const auto executor = checkout.executor();
    // The function judges one bare folder name, case-sensitively; a path that ends in such a name
    // does not match.
    EXPECT_TRUE(BootstrapToolExecutor::should_prune_dir("node_modules"));
    EXPECT_FALSE(BootstrapToolExecutor::should_prune_dir("Node_Modules"));
    EXPECT_FALSE(BootstrapToolExecutor::should_prune_dir("src/node_modules"));
    // Passing the names through a set drops duplicates, so 34 is the number of distinct names.
    EXPECT_EQ(std::set<std::string_view>(ALWAYS_PRUNE_DIRS.begin(), ALWAYS_PRUNE_DIRS.end()).size(),
              34u);
    struct Case {
        std::string path;
        bool ignored;
    };
    // A trailing slash says that the path is a folder. The ".tavrin" rows turn on it: a file of
    // that name is closed, but the folder is not, so that the state file below it stays reachable.
    const std::vector<Case> cases = {
        {"a.log", true},
        {"keep.log", false},
        {"src/main.c", false},
        {"secrets/", true},
        {"secrets/key.pem", true},
        {"secrets", false},  // a file of that name
        // Never open, whatever the ignore files say: pruned folders, environment files and
        // the repository-local configuration.
        {".git/config", true},
        {"a/node_modules/x.js", true},
        {"build", false},  // a file may bear a pruned folder's name
        {"build/", true},
        {".env", true},
        {"config/.env.production", true},
        {".env.d/x", true},
        {".envrc", false},
        {".tavrin/.platform/config.yaml", true},
        {".tavrin/config.yaml", true},
        {".tavrin/config.json", true},
        {".tavrin", true},
        {".tavrin/", false},
        {".tavrin/.platform/tavrinstate.yaml", false},
    };
    for (const auto& c : cases) EXPECT_EQ(executor.is_ignored(c.path), c.ignored) << c.path;
    // The same "a.log" is open where no ignore file was written, so the first row above rests on
    // the .gitignore rule.
    Checkout bare;
    EXPECT_FALSE(bare.executor().is_ignored("a.log"));
}

TEST(BootstrapExecutor, DispatcherTexts) {
    Checkout checkout;
    write_file(checkout.root / "a.txt", "hello");
    const auto executor = checkout.executor();
    struct Case {
        std::string name;
        Value args;
        std::string expected;
    };
    // The name is judged before the arguments: "run_command" with a list is unknown, not badly
    // typed. A null max_results fails only once a file matches, so "*.txt" finds a.txt and fails,
    // while "*.md" never reaches the comparison. The .tavrin/ folder in the listing comes from
    // building the executor.
    const std::vector<Case> cases = {
        {"read_file", Map{}, "Missing required argument 'file_path' for tool 'read_file'"},
        {"write_map", Map{{"other", 1}},
         "Missing required argument 'content' for tool 'write_map'"},
        {"Read_File", Map{}, "Unknown tool: Read_File"},
        {"run_command", Value(List{}), "Unknown tool: run_command"},
        {"", Map{}, "Unknown tool: "},
        {"read_file", Map{{"file_path", "a.txt"}, {"extra", true}}, "hello"},
        {"list_directory", Map{}, "Contents of '.':\n  .tavrin/\n  a.txt (5 bytes)"},
        {"write_state", Map{{"content", 5}},
         "Tool 'write_state' failed: content must be text, not int"},
        {"search_files", Map{{"pattern", "*.txt"}, {"max_results", nullptr}},
         "Tool 'search_files' failed: '>=' not supported between instances of 'int' and "
         "'NoneType'"},
        {"search_files", Map{{"pattern", "*.md"}, {"max_results", nullptr}},
         "No files matching '*.md'"},
        {"read_file", Value("not an object"),
         "Tool 'read_file' failed: arguments must be an object, not str"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(executor.execute_tool(c.name, c.args), c.expected) << c.name;
}

}  // namespace
}  // namespace tavrin::checkout_tools
