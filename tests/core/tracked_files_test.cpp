#include "tavrin/core/tracked_files.hpp"

#include <gtest/gtest.h>

#include <set>

#include "support/temp.hpp"

namespace tavrin::tracked_files {
namespace {

using test::TempDir;
using test::TempRepo;
using test::write_file;

// Only what git tracks counts, under each folder or file asked about, in one listing; a file
// merely present, or ignored, is this machine's.
TEST(TrackedFiles, NameWhatGitTracksUnderThePathsAskedAbout) {
    const TempRepo repo;
    write_file(repo / ".tavrin/.platform/log.jsonl", "{}\n");
    write_file(repo / ".tavrin/.platform/attestations/a.yaml", "summary: a\n");
    write_file(repo / ".tavrin/.platform/attestations/b.yaml", "summary: b\n");
    write_file(repo / ".tavrin/.commit-attestation.yaml", "summary: c\n");
    repo.git(
        {"add", "-f", ".tavrin/.platform/attestations/a.yaml", ".tavrin/.commit-attestation.yaml"});
    repo.git({"commit", "-q", "-m", "carried"});

    EXPECT_EQ(tracked_under(repo.path(), {repo / ".tavrin/.platform"}),
              (std::set<fs::path>{repo / ".tavrin/.platform/attestations/a.yaml"}));
    EXPECT_EQ(tracked_under(repo.path(), {".tavrin/.commit-attestation.yaml"}),
              (std::set<fs::path>{repo / ".tavrin/.commit-attestation.yaml"}));
    EXPECT_TRUE(is_tracked(repo / ".tavrin/.platform/attestations/a.yaml"));
    EXPECT_FALSE(is_tracked(repo / ".tavrin/.platform/attestations/b.yaml"));
    EXPECT_FALSE(is_tracked(repo / ".tavrin/.platform/log.jsonl"));
}

TEST(TrackedFiles, OutsideARepositoryNothingIsTracked) {
    const TempDir folder;
    write_file(folder / "config.yaml", "api_key: k\n");
    EXPECT_TRUE(tracked_under(folder.path(), {folder.path()}).empty());
    EXPECT_FALSE(is_tracked(folder / "config.yaml"));
}

}  // namespace
}  // namespace tavrin::tracked_files
