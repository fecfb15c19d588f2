/*
 * Checks the functions that map a repository root to the tool's files and folders, and the one
 * that maps such a file back to its root. The fixed locations are compared with literal relative
 * paths, so moving one has to be done here as well. Locations built from a name are checked twice:
 * a plain name lands directly in its directory, and a name that could lead elsewhere throws.
 */
#include "tavrin/settings/paths.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "support/temp.hpp"

namespace tavrin::paths {
namespace {

using test::TempDir;

TEST(Paths, EveryLocationLiesWhereTheRestOfTheToolLooksForIt) {
    TempDir root;
    // The member name serves only as the failure message, since a function cannot print its own
    // name.
    const struct {
        const char* member;
        std::function<fs::path(const fs::path&)> resolve;
        const char* relative;
    } cases[] = {
        {"repo_dir", repo_dir, ".tavrin"},
        {"legacy_dir", legacy_dir, ".tavrin"},
        {"platform_dir", platform_dir, ".tavrin/.platform"},
        {"config_yaml", config_yaml, ".tavrin/.platform/config.yaml"},
        {"changes_dir", changes_dir, ".tavrin/changes"},
        {"specs_dir", specs_dir, ".tavrin/specs"},
        {"canonical_docs_dir", canonical_docs_dir, ".tavrin/docs"},
        {"guidance_dir", guidance_dir, ".tavrin/.platform/docs"},
        {"skills_dir", skills_dir, ".tavrin/.platform/skills"},
        {"rules_yaml", rules_yaml, ".tavrin/.platform/tavrinrules.yaml"},
        {"state_yaml", state_yaml, ".tavrin/.platform/tavrinstate.yaml"},
        {"diagram_yaml", diagram_yaml, ".tavrin/.platform/tavrindiagram.yaml"},
        {"memories_file", memories_file, ".tavrin/.platform/memories.json"},
        {"hydrate_attempts_yaml", hydrate_attempts_yaml, ".tavrin/.platform/hydrate-attempts.yaml"},
        {"attention_jsonl", attention_jsonl, ".tavrin/state/attention.jsonl"},
        {"attestations_dir", attestations_dir, ".tavrin/.platform/attestations"},
        {"example_attestation", example_attestation, ".tavrin/example-attestation.yaml"},
        {"commit_attestation", commit_attestation, ".tavrin/.commit-attestation.yaml"},
        {"log_jsonl", log_jsonl, ".tavrin/.platform/log.jsonl"},
        {"ledger_dir", ledger_dir, ".tavrin/.platform/ledgers"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.resolve(root.path()), root / c.relative) << c.member;
    // All the functions above have run on this fresh directory by now, so it is still empty only
    // if none of them made a folder.
    EXPECT_TRUE(fs::is_empty(root.path())) << "the resolver must create nothing";
}

TEST(Paths, NamedFilesLieDirectlyInTheirDirectory) {
    const fs::path root = "/work/repo";
    EXPECT_EQ(ledger_jsonl(root, "add-login"), ledger_dir(root) / "add-login.jsonl");
    // The pointer shares the directory with the ledgers; the leading ".active-" and the .yaml
    // ending keep it apart from a ledger of the same name.
    EXPECT_EQ(ledger_pointer(root, "claude-code-ab-12"),
              ledger_dir(root) / ".active-claude-code-ab-12.yaml");
    EXPECT_EQ(archived_ledger(root, "0123abc"), attestations_dir(root) / "0123abc.ledger.jsonl");
    EXPECT_EQ(resolve(root, "tavrinstate.yaml"), state_yaml(root));
}

TEST(Paths, ANameThatWouldLeaveItsDirectoryIsRefused) {
    const fs::path root = "/work/repo";
    // The backslash is refused along with the slash, although POSIX allows it in a file name.
    for (const char* name : {"", ".", "..", "../escape", "a/b", "a\\b"}) {
        EXPECT_THROW(ledger_jsonl(root, name), std::invalid_argument) << name;
        EXPECT_THROW(ledger_pointer(root, name), std::invalid_argument) << name;
        EXPECT_THROW(archived_ledger(root, name), std::invalid_argument) << name;
        EXPECT_THROW(resolve(root, name), std::invalid_argument) << name;
    }
    // The length is given because a plain C string would end at the NUL and arrive as the harmless
    // name "a".
    EXPECT_THROW(resolve(root, std::string_view("a\0b", 3)), std::invalid_argument);
}

// The repository of a tool file is the folder holding its last tool-folder step, and a path
// without one belongs to no repository: its own folder is never taken for the root.
TEST(Paths, AToolFileBelongsToTheFolderHoldingItsToolFolderAndNoOtherPathToAny) {
    EXPECT_EQ(repository_root_of(log_jsonl("/work/repo")), "/work/repo");
    EXPECT_EQ(repository_root_of(specs_dir("/work/repo") / "auth/spec.md"), "/work/repo");
    // Two tool folders are on this path and the last one counts; stopping at the first would give
    // "/home/me".
    EXPECT_EQ(repository_root_of("/home/me/.tavrin/work/repo/.tavrin/.platform/x.yaml"),
              "/home/me/.tavrin/work/repo");
    // The last path does have a tool folder, but it is relative and names no folder in front of
    // it, so there is no root to return.
    for (const char* path : {"/work/repo/notes.yaml", "/work/repo", ".tavrin/.platform/x.yaml"})
        EXPECT_THROW(repository_root_of(path), std::invalid_argument) << path;
}

}  // namespace
}  // namespace tavrin::paths
