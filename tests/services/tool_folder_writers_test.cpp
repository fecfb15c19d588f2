// The writers of the commit road and of the cache behind a committed link for `.tavrin/.platform`:
// each refuses, and the folder the link leads to stays as it was.

#include <gtest/gtest.h>

#include "support/temp.hpp"
#include "tavrin/core/local_config.hpp"
#include "tavrin/services/commits/capture.hpp"
#include "tavrin/services/commits/filing.hpp"
#include "tavrin/services/process_ledger/process_ledger.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/repository_files.hpp"

namespace tavrin {
namespace {

using repository_files::RepositoryFiles;

namespace fs = std::filesystem;

TEST(ToolFolderWriters, NoWriterGoesThroughALinkedPlatformFolder) {
    test::TempHome home;
    test::TempRepo repo;
    test::TempDir canary;
    // The link target holds real content, so a writer that followed the link would leave a trace:
    // the update below would turn project_id 7 into 8.
    test::write_file(canary / "config.yaml", "# mine\nproject_id: 7\n");
    // The ledger has the name used in the append below, which would add a line to it through the
    // link.
    test::write_file(canary / "ledgers/feat-x.jsonl", "");
    fs::create_directory(repo / ".tavrin");
    fs::create_directory_symlink(canary.path(), paths::platform_dir(repo.path()));
    // The pending attestation lies beside the linked folder, not in it, so filing finds something
    // to file and fails only at its destination.
    repo.write(".tavrin/.commit-attestation.yaml", "staged_diff_hash: abc\n");
    // Taken after the seeding and before the first writer, so any later difference comes from a
    // writer.
    const auto before = test::snapshot_files(canary.path());

    EXPECT_THROW(local_config::update_local_config(repo.path(), Map{{"project_id", 8}}),
                 repository_files::LeftAlone);
    EXPECT_THROW(process_ledger::append(repo.path(), "feat-x", "note", {}, {.agent = "a"}),
                 repository_files::LeftAlone);
    EXPECT_THROW(commits::process_pending_attestation(RepositoryFiles(repo.path())),
                 repository_files::LeftAlone);
    // A refused filing must keep the pending attestation, or the record would be lost.
    EXPECT_TRUE(fs::exists(repo / ".tavrin/.commit-attestation.yaml"));
    // Capturing does not throw like the others; it reports the refusal through its result.
    EXPECT_FALSE(
        commits::capture_commit(RepositoryFiles(repo.path()), "HEAD", {.source = "post_commit"})
            .written);
    EXPECT_EQ(test::snapshot_files(canary.path()), before);
}

}  // namespace
}  // namespace tavrin
