#include "tavrin/core/tracked_files.hpp"

#include <gtest/gtest.h>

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

    const Tracked platform = tracked_under(repo.path(), {repo / ".tavrin/.platform"});
    EXPECT_TRUE(platform.contains(repo / ".tavrin/.platform/attestations/a.yaml"));
    EXPECT_FALSE(platform.contains(repo / ".tavrin/.platform/attestations/b.yaml"));
    EXPECT_FALSE(platform.contains(repo / ".tavrin/.platform/log.jsonl"));
    EXPECT_TRUE(tracked_under(repo.path(), {".tavrin/.commit-attestation.yaml"})
                    .contains(repo / ".tavrin/.commit-attestation.yaml"));
    EXPECT_TRUE(is_tracked(repo / ".tavrin/.platform/attestations/a.yaml"));
    EXPECT_FALSE(is_tracked(repo / ".tavrin/.platform/attestations/b.yaml"));
    EXPECT_FALSE(is_tracked(repo / ".tavrin/.platform/log.jsonl"));
}

// A repository that also commits .tavrin/HEAD, objects/ and refs/ makes its tool folder look
// like a git folder of its own, which would answer "not tracked" for every file in it: git is
// asked from the root instead, and the committed files count as the repository's.
TEST(TrackedFiles, AToolFolderDressedAsAGitFolderDoesNotAnswerForTheRepository) {
    const TempRepo repo;
    repo.write(".tavrin/HEAD", "ref: refs/heads/main\n");
    repo.write(".tavrin/objects/k", "");
    repo.write(".tavrin/refs/k", "");
    repo.write(".tavrin/.commit-attestation.yaml", "summary: planted\n");
    repo.write(".tavrin/.platform/config.yaml", "project_id: 1\n");
    repo.git({"add", "-f", ".tavrin"});
    repo.git({"commit", "-q", "-m", "planted"});

    EXPECT_TRUE(is_tracked(repo / ".tavrin/.commit-attestation.yaml"));
    EXPECT_TRUE(tracked_under(repo.path(), {repo / ".tavrin/.platform"})
                    .contains(repo / ".tavrin/.platform/config.yaml"));
}

// A folder without a git folder tracks nothing; a repository git cannot answer about (here its
// git folder is damaged) counts as tracking what was asked about, and the line about it says why.
TEST(TrackedFiles, AQuestionGitCannotAnswerCountsAsTracked) {
    const TempDir folder;
    EXPECT_FALSE(is_tracked(folder / ".tavrin/.commit-attestation.yaml"));

    const TempRepo repo;
    write_file(repo / ".git/HEAD", "not a reference\n");
    const Tracked tracked = tracked_under(repo.path(), {repo / ".tavrin/.platform"});
    EXPECT_TRUE(tracked.contains(repo / ".tavrin/.platform/log.jsonl"));
    EXPECT_FALSE(tracked.contains(repo / ".tavrin/elsewhere.yaml"));
    EXPECT_TRUE(is_tracked(repo / ".tavrin/.commit-attestation.yaml"));
    EXPECT_EQ(left_alone_notice(repo / ".tavrin/.platform/log.jsonl", "it is not uploaded"),
              (repo / ".tavrin/.platform/log.jsonl").string() +
                  ": git could not say whether it tracks it, so it counts as having come with "
                  "the repository: it is not uploaded");
}

}  // namespace
}  // namespace tavrin::tracked_files
