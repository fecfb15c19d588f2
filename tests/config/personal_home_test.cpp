/*
 * Checks how the personal tree under `.tavrin` is located and how an older `context` tree is moved
 * into `user`. The fixture lays out files in a temporary home, runs the resolution once with
 * stderr captured, and compares the returned path, the warnings and the files left on disk. A full
 * migration takes the lock, backs up the old tree, salvages a leftover stage, moves files through
 * a new stage and compares manifests before `user` appears; once `user` exists, a later call only
 * drains what has turned up in `context` again. The last group calls the helpers behind these
 * steps directly.
 */
#include "tavrin/config/personal_home.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "support/temp.hpp"
#include "tavrin/utils/regex.hpp"
#include "tavrin/utils/sha256.hpp"

namespace tavrin::personal_home {
namespace {

using test::read_file;
using test::write_file;

// Relative path to content of every regular file below `root` (links to directories not entered).
std::map<std::string, std::string> files_under(const fs::path& root) {
    // A missing root gives an empty map, so a test can compare it like any other tree. A link to a
    // file is listed with its target's content, while a dangling link is left out.
    std::map<std::string, std::string> files;
    if (!fs::is_directory(root)) return files;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it)
        if (it->is_regular_file())
            files[it->path().lexically_relative(root).generic_string()] = read_file(it->path());
    return files;
}

// Direct children only, dot names included. They are sorted because directory iteration has no
// fixed order.
std::vector<fs::path> entries_of(const fs::path& directory) {
    std::vector<fs::path> entries;
    if (!fs::is_directory(directory)) return entries;
    for (const auto& entry : fs::directory_iterator(directory)) entries.push_back(entry.path());
    std::sort(entries.begin(), entries.end());
    return entries;
}

std::string utc_text(std::chrono::system_clock::time_point time, const char* format) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    // The buffer must hold the whole text: `strftime` returns 0 when it does not fit, which would
    // give an empty string. The one format used below needs 15 characters and the terminator.
    char text[32];
    return std::string(text, std::strftime(text, sizeof text, format, &parts));
}

// The pattern must be valid, because the compiled result is dereferenced directly. The whole text
// has to match, so no anchors are needed.
bool fully_matches(std::string_view text, std::string_view pattern) {
    auto found = regex::Regex::compile(pattern)->full_match(text);
    return found && *found;
}

class PersonalTreeResolution : public ::testing::Test {
  protected:
    fs::path config() const { return home_.path() / ".tavrin"; }
    fs::path legacy() const { return config() / "context"; }
    fs::path user() const { return config() / "user"; }
    fs::path staging() const { return config() / "user.migrating"; }
    fs::path lock() const { return config() / "user.migrating.lock"; }
    // Residue is filed under the current date, worked out at each call.
    fs::path trash() const { return config() / ".trash" / date_str(); }
    std::vector<fs::path> backups() const { return entries_of(config() / ".backup"); }

    // What one resolution gave: the path handed to callers, and all it wrote to stderr, so an
    // empty text means it was silent.
    struct Outcome {
        fs::path path;
        std::string warnings;
    };
    // Capturing starts just before the call and ends just after it. No path is passed in: the home
    // comes from the environment, which lets a test point it elsewhere with `HOME`.
    static Outcome resolve() {
        ::testing::internal::CaptureStderr();
        fs::path path = resolve_user_dir();
        return {path, ::testing::internal::GetCapturedStderr()};
    }

  private:
    test::TempHome home_;
};

// ---- Resolution and migration ----

TEST_F(PersonalTreeResolution, WithNeitherTreeTheNewPathIsReturnedAndNothingCreated) {
    const Outcome outcome = resolve();
    EXPECT_EQ(outcome.path, user());
    EXPECT_EQ(outcome.warnings, "");
    // Asking for the path creates nothing, not even `.tavrin`.
    EXPECT_FALSE(fs::exists(config()));
}

TEST_F(PersonalTreeResolution, LegacyTreeMigratesWithBackupAndTrashedResidue) {
    // `memories/5.json` has a residue name but lies below the root, so it must be kept.
    // `12_tree.txt` and `34.json` lie at the root and go to the trash.
    const std::map<std::string, std::string> legacy_files{{"memories/a.md", "memory a\n"},
                                                          {"rules.yaml", "principles: {}\n"},
                                                          {"memories/5.json", "{\"kept\": true}"},
                                                          {"12_tree.txt", "dead tree"},
                                                          {"34.json", "{}"}};
    for (const auto& [rel, content] : legacy_files) write_file(legacy() / rel, content);

    const Outcome outcome = resolve();
    EXPECT_EQ(outcome.path, user());
    EXPECT_EQ(outcome.warnings, "");
    EXPECT_EQ(files_under(user()),
              (std::map<std::string, std::string>{{"memory/a.md", "memory a\n"},
                                                  {"memory/5.json", "{\"kept\": true}"},
                                                  {"rules.yaml", "principles: {}\n"}}));
    EXPECT_EQ(files_under(trash()), (std::map<std::string, std::string>{
                                        {"12_tree.txt", "dead tree"}, {"34.json", "{}"}}));
    EXPECT_FALSE(fs::exists(legacy()));
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_FALSE(fs::exists(lock()));
    ASSERT_EQ(backups().size(), 1u);
    // The backup holds all five files under their old names, residue included, so it can restore
    // the tree exactly.
    EXPECT_EQ(files_under(backups()[0]), legacy_files);

    // Migrated stays migrated: the next resolution touches nothing.
    EXPECT_EQ(resolve().path, user());
    EXPECT_EQ(backups().size(), 1u);
}

TEST_F(PersonalTreeResolution, EmptyLegacyTreeBecomesAnEmptyNewTree) {
    fs::create_directories(legacy());
    EXPECT_EQ(resolve().path, user());
    EXPECT_TRUE(fs::is_directory(user()));
    EXPECT_TRUE(fs::is_empty(user()));
    EXPECT_FALSE(fs::exists(legacy()));
    // An empty tree is backed up too; the migration has no shortcut for it.
    ASSERT_EQ(backups().size(), 1u);
    EXPECT_TRUE(fs::is_empty(backups()[0]));
}

TEST_F(PersonalTreeResolution, HeldLockLeavesEverythingAloneSilently) {
    write_file(legacy() / "memories" / "a.md", "a");
    // The lock is a directory, and its mere presence means that someone holds it. This one has
    // just been made, so it is far too young to be taken over.
    fs::create_directories(lock());
    for (int call = 0; call < 2; ++call) {
        const Outcome outcome = resolve();
        // The caller is sent to the legacy tree, because that is where the files still are while
        // another process holds the lock.
        EXPECT_EQ(outcome.path, legacy());
        EXPECT_EQ(outcome.warnings, "");
    }
    EXPECT_EQ(files_under(legacy()), (std::map<std::string, std::string>{{"memories/a.md", "a"}}));
    EXPECT_FALSE(fs::exists(user()));
    EXPECT_TRUE(backups().empty());
    EXPECT_TRUE(fs::exists(lock()));  // a live migration's lock is never broken
}

TEST_F(PersonalTreeResolution, LockLeftByADeadProcessIsTakenOverAfterAnHour) {
    write_file(legacy() / "memories" / "a.md", "a");
    fs::create_directories(lock());
    // Age is judged by the lock's modification time, so setting that back stands in for waiting.
    // The 50 and 70 minutes used below lie on either side of the one-hour limit.
    const auto set_age = [&](std::chrono::minutes age) {
        fs::last_write_time(lock(), fs::file_time_type::clock::now() - age);
    };
    set_age(std::chrono::minutes(50));
    EXPECT_EQ(resolve().path, legacy());
    EXPECT_TRUE(fs::exists(lock()));

    set_age(std::chrono::minutes(70));
    const Outcome outcome = resolve();
    EXPECT_EQ(outcome.path, user());
    EXPECT_EQ(outcome.warnings, "");
    EXPECT_EQ(files_under(user()), (std::map<std::string, std::string>{{"memory/a.md", "a"}}));
    // Neither the lock nor the abandoned one renamed aside is left.
    EXPECT_EQ(entries_of(config()), (std::vector<fs::path>{config() / ".backup", user()}));
}

TEST_F(PersonalTreeResolution, NonDirectoryEntriesAtTheTreePaths) {
    // A file at the new path: the lock is taken and released, nothing migrates.
    write_file(user(), "not a directory");
    write_file(legacy() / "rules.yaml", "r");
    Outcome outcome = resolve();
    EXPECT_EQ(outcome.path, user());
    EXPECT_EQ(outcome.warnings, "");
    EXPECT_FALSE(fs::exists(lock()));
    EXPECT_TRUE(backups().empty());
    EXPECT_EQ(read_file(legacy() / "rules.yaml"), "r");

    // A file at the legacy path counts as no legacy tree.
    fs::remove(user());
    // The directory has to go first, since a file is about to take its name.
    fs::remove_all(legacy());
    write_file(legacy(), "not a directory");
    outcome = resolve();
    EXPECT_EQ(outcome.path, user());
    // The result is the same as with neither tree: the new path is returned but not created.
    EXPECT_FALSE(fs::exists(user()));
    EXPECT_FALSE(fs::exists(lock()));
}

TEST_F(PersonalTreeResolution, LeftoverStageIsSalvagedBeforeMigratingAfresh) {
    // The legacy tree uses the old name `memories` and the stage the new name `memory`, so both
    // `a.md` files stand for the same file.
    write_file(legacy() / "memories" / "a.md", "legacy a");
    write_file(staging() / "memory" / "a.md", "staged a");
    write_file(staging() / "memory" / "b.md", "staged b");
    write_file(staging() / "rules.yaml", "staged rules");

    const Outcome outcome = resolve();
    EXPECT_EQ(outcome.path, user());
    EXPECT_EQ(outcome.warnings, "");
    // The legacy copy of `a.md` wins over the staged one. `b.md` and `rules.yaml` exist only in
    // the stage and would be lost if it were simply deleted.
    EXPECT_EQ(files_under(user()),
              (std::map<std::string, std::string>{{"memory/a.md", "legacy a"},
                                                  {"memory/b.md", "staged b"},
                                                  {"rules.yaml", "staged rules"}}));
    EXPECT_FALSE(fs::exists(staging()));
    // The backup is taken before the salvage.
    ASSERT_EQ(backups().size(), 1u);
    EXPECT_EQ(files_under(backups()[0]),
              (std::map<std::string, std::string>{{"memories/a.md", "legacy a"}}));
}

TEST_F(PersonalTreeResolution, ManifestMismatchRestoresTheLegacyTreeFromTheBackup) {
    write_file(legacy() / "memories" / "a.md", "content");
    // A link into the renamed folder arrives dangling in the stage, so the staged tree lacks it.
    fs::create_symlink("memories/a.md", legacy() / "link.md");

    const Outcome outcome = resolve();
    EXPECT_EQ(outcome.path, legacy());
    EXPECT_EQ(outcome.warnings,
              "tavrin: personal-tree migration manifest mismatch — restoring from backup and "
              "keeping the legacy tree. Investigate ~/.tavrin/.backup/ before retrying.\n");
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_FALSE(fs::exists(lock()));
    EXPECT_FALSE(fs::exists(user()));
    ASSERT_EQ(backups().size(), 1u);
    // The backup followed the link and stored `link.md` as a plain file. The restored tree equals
    // the backup, so it holds a copy where the link used to be.
    EXPECT_EQ(files_under(legacy()), files_under(backups()[0]));
    EXPECT_EQ(files_under(legacy()), (std::map<std::string, std::string>{
                                         {"link.md", "content"}, {"memories/a.md", "content"}}));

    // The restored tree holds plain copies, so the next call migrates with a new backup.
    const Outcome retry = resolve();
    EXPECT_EQ(retry.path, user());
    EXPECT_EQ(retry.warnings, "");
    // Both runs may fall within the same second; the second backup then gets a counter in its name
    // instead of failing.
    EXPECT_EQ(backups().size(), 2u);
}

TEST_F(PersonalTreeResolution, BackupFailureKeepsTheLegacyTreeAndWarns) {
    write_file(legacy() / "memories" / "a.md", "a");
    // The backup copies what a link points at, so a link without a target makes the copy fail
    // before any file has been moved.
    fs::create_symlink("missing-target", legacy() / "dangling");

    const Outcome outcome = resolve();
    EXPECT_EQ(outcome.path, legacy());
    // The middle of the message comes from the underlying error, so only its fixed start and end
    // and the name of the culprit are checked.
    EXPECT_TRUE(outcome.warnings.starts_with("tavrin: personal-tree migration failed ("))
        << outcome.warnings;
    EXPECT_TRUE(outcome.warnings.ends_with("); using legacy path\n")) << outcome.warnings;
    EXPECT_NE(outcome.warnings.find("dangling"), std::string::npos);
    EXPECT_EQ(read_file(legacy() / "memories" / "a.md"), "a");
    EXPECT_FALSE(fs::exists(user()));
    EXPECT_FALSE(fs::exists(lock()));
    // The partial backup is removed, so failing runs do not pile them up.
    EXPECT_TRUE(backups().empty());
    EXPECT_TRUE(resolve().warnings.starts_with("tavrin: personal-tree migration failed ("));
    EXPECT_TRUE(backups().empty());
}

TEST_F(PersonalTreeResolution, FailureWhileMovingLeavesAStageTheNextRunSalvages) {
    // Files are visited in name order, so `0a.md` reaches the stage before `99.json` needs the
    // trash. It is not residue itself, because a letter follows the digit.
    write_file(legacy() / "0a.md", "first");
    write_file(legacy() / "99.json", "residue");
    // A plain file here makes it impossible to create the dated folder below it, so the run fails
    // halfway.
    write_file(config() / ".trash", "a file where the trash folder belongs");

    const Outcome failed = resolve();
    EXPECT_EQ(failed.path, legacy());
    EXPECT_TRUE(failed.warnings.starts_with("tavrin: personal-tree migration failed ("))
        << failed.warnings;
    // The stage is kept after the failure, because it now holds the only moved copy of `0a.md`.
    // The lock is still released, or the next call would have to wait for it to age.
    EXPECT_EQ(files_under(staging()), (std::map<std::string, std::string>{{"0a.md", "first"}}));
    EXPECT_FALSE(fs::exists(lock()));

    fs::remove(config() / ".trash");
    // With the obstacle gone, the salvage brings `0a.md` back to the legacy tree, and the
    // migration then runs from the start.
    const Outcome retry = resolve();
    EXPECT_EQ(retry.path, user());
    EXPECT_EQ(retry.warnings, "");
    EXPECT_EQ(files_under(user()), (std::map<std::string, std::string>{{"0a.md", "first"}}));
    EXPECT_EQ(files_under(trash()), (std::map<std::string, std::string>{{"99.json", "residue"}}));
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_FALSE(fs::exists(legacy()));
}

TEST_F(PersonalTreeResolution, LockThatCannotBeCreatedWarnsAndTouchesNothing) {
    // A configuration directory whose path leaves room for the legacy tree's name but not
    // for the lock's: creating the lock fails with "file name too long", not "exists".
    test::TempDir base;
    std::string home = base.path().string();
    // The length wanted for the home is 4072, so that `/.tavrin` ends at 4080. Linux allows 4095
    // characters in a path: `/context/r` ends at 4090 and fits, `/user.migrating.lock` ends at
    // 4100 and does not.
    std::size_t target = 4080 - std::string("/.tavrin").size();
    while (target - home.size() > 201) home += "/" + std::string(200, 'd');
    // The last component needs a slash and at least one character. With 0 or 1 left, the target
    // grows by two, which still leaves room for `/context/r` at 4092.
    if (target - home.size() < 2) target += 2;
    // At most 201 characters remain, so this name is no longer than 200 and stays below the usual
    // limit of 255 for one component.
    home += "/" + std::string(target - home.size() - 1, 'h');
    // Replaces the fixture's home for this test, so the fixture's own path helpers must not be
    // used below.
    test::ScopedEnv long_home("HOME", home);
    const fs::path config_dir = fs::path(home) / ".tavrin";
    write_file(config_dir / "context" / "r", "r");  // short names: the whole path must fit

    const Outcome outcome = resolve();
    EXPECT_EQ(outcome.path, config_dir / "context");
    EXPECT_TRUE(
        outcome.warnings.starts_with("tavrin: could not acquire personal-tree migration lock: "))
        << outcome.warnings;
    EXPECT_TRUE(outcome.warnings.ends_with("; using legacy path\n"));
    EXPECT_EQ(read_file(config_dir / "context" / "r"), "r");
    // No backup either: nothing is copied before the lock is held.
    EXPECT_FALSE(fs::exists(config_dir / ".backup"));
    EXPECT_FALSE(fs::exists(config_dir / "user"));
}

TEST_F(PersonalTreeResolution, TwoLegacyFilesForOneNewNameKeepBoth) {
    // A caller handed the legacy path wrote the new layout's name beside the legacy one.
    write_file(legacy() / "memories" / "x.md", "older");
    // `memories/x.md` is renamed to `memory/x.md` on the way, so both files aim at the same place.
    write_file(legacy() / "memory" / "x.md", "newer");

    const Outcome outcome = resolve();
    EXPECT_EQ(outcome.path, user());
    EXPECT_EQ(outcome.warnings, "");
    // The file that already had the new name takes the place. The other stays in the legacy tree,
    // which therefore outlives a successful migration.
    EXPECT_EQ(files_under(user()), (std::map<std::string, std::string>{{"memory/x.md", "newer"}}));
    EXPECT_EQ(files_under(legacy()),
              (std::map<std::string, std::string>{{"memories/x.md", "older"}}));

    // The one left behind is reported by every later drain.
    EXPECT_NE(resolve().warnings.find("collides"), std::string::npos);
}

// ---- Drain of a re-created legacy tree ----

TEST_F(PersonalTreeResolution, DrainMovesNewFilesAndKeepsCollidingOnes) {
    // Since `user` already exists as a directory, the call drains the legacy tree instead of
    // migrating it.
    write_file(user() / "memory" / "a.md", "new tree");
    write_file(legacy() / "memories" / "a.md", "old client");
    write_file(legacy() / "memories" / "b.md", "only legacy");
    write_file(legacy() / "7.json", "residue");
    const std::string warning =
        "tavrin: legacy file '" + (legacy() / "memories" / "a.md").string() + "' collides with '" +
        (user() / "memory" / "a.md").string() +
        "' — keeping the legacy copy in place (drain skipped for this file).\n";

    const Outcome outcome = resolve();
    EXPECT_EQ(outcome.path, user());
    EXPECT_EQ(outcome.warnings, warning);
    EXPECT_EQ(files_under(user()),
              (std::map<std::string, std::string>{{"memory/a.md", "new tree"},
                                                  {"memory/b.md", "only legacy"}}));
    EXPECT_EQ(files_under(legacy()),
              (std::map<std::string, std::string>{{"memories/a.md", "old client"}}));
    // A drain sends root residue to the trash just as a migration does, but it takes no backup.
    EXPECT_EQ(files_under(trash()), (std::map<std::string, std::string>{{"7.json", "residue"}}));
    EXPECT_TRUE(backups().empty());

    // Only the colliding file is left, so a second drain moves nothing and repeats exactly the
    // same warning.
    EXPECT_EQ(resolve().warnings, warning);
}

TEST_F(PersonalTreeResolution, DrainOfOnlyResidueRemovesTheLegacyTree) {
    fs::create_directories(user());
    write_file(legacy() / "42.json", "{}");
    // Nested empty folders do not count as content and must not keep the legacy tree alive.
    fs::create_directories(legacy() / "memories" / ".disabled");
    const Outcome outcome = resolve();
    EXPECT_EQ(outcome.path, user());
    EXPECT_EQ(outcome.warnings, "");
    EXPECT_FALSE(fs::exists(legacy()));
    EXPECT_TRUE(fs::exists(trash() / "42.json"));
}

TEST_F(PersonalTreeResolution, FailingDrainWarnsAndFallsBackToTheLegacyPath) {
    // `user` is a proper directory, so the drain starts, but `memory` is a file and cannot take
    // `a.md`. The warning says `resolution failed`, where a failed migration says `migration
    // failed`.
    write_file(user() / "memory", "a file where the memory folder belongs");
    write_file(legacy() / "memories" / "a.md", "a");
    const Outcome outcome = resolve();
    // The fallback is the legacy path even though `user` exists, because the undrained file is
    // still there.
    EXPECT_EQ(outcome.path, legacy());
    EXPECT_TRUE(outcome.warnings.starts_with("tavrin: personal-tree resolution failed ("))
        << outcome.warnings;
    EXPECT_TRUE(outcome.warnings.ends_with("); using legacy path\n"));
    EXPECT_EQ(read_file(legacy() / "memories" / "a.md"), "a");
}

// ---- Safety tools ----

TEST(MigrationTools, ResidueIsDigitsThenATreeOrJsonSuffixAtTheRootOnly) {
    for (const char* name : {"42.json", "7_tree.txt", "0.json"})
        EXPECT_TRUE(is_residue(name)) << name;
    // The near misses show the rule: at least one digit and nothing else before the suffix, the
    // exact letter case, and nothing after it, not even a newline.
    for (const char* name : {"42.JSON", "abc.json", "42_tree.json", ".json", "42.json.bak",
                             "tree.txt", "42.json\n", "_tree.txt", "4a.json"})
        EXPECT_FALSE(is_residue(name)) << name;
}

TEST(MigrationTools, OnlyTheFirstComponentIsRenamed) {
    // The first component must equal `memories` exactly. A deeper `memories` or a capital letter
    // is left alone, and an empty path stays empty.
    const struct {
        fs::path rel;
        fs::path renamed;
    } cases[] = {
        {"memories/a.md", "memory/a.md"},
        {"memories", "memory"},
        {"memory/a.md", "memory/a.md"},
        {"Memories/a.md", "Memories/a.md"},
        {"notes/memories/a.md", "notes/memories/a.md"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(remap_first_segment(c.rel), c.renamed) << c.rel;
}

TEST(MigrationTools, TimeTextsAreUtcDigits) {
    // Only the shape is checked, because the value depends on the clock.
    EXPECT_TRUE(fully_matches(timestamp(), ("\\d{8}-\\d{6}")));
    EXPECT_TRUE(fully_matches(date_str(), ("\\d{8}")));
}

TEST(MigrationTools, Sha256OfFilesIsStreamedOverLargeFiles) {
    test::TempDir dir;
    write_file(dir / "empty", "");
    EXPECT_EQ(sha256_file(dir / "empty"), sha256_hex(""));
    // 204817 bytes is no multiple of any power-of-two block, so reading in such blocks ends with a
    // short one, which must be hashed at its true length.
    std::string large(200 * 1024 + 17, 'z');
    // Every 997th byte gets a letter that depends on its position, so blocks that were dropped or
    // swapped would change the hash.
    for (std::size_t i = 0; i < large.size(); i += 997) large[i] = static_cast<char>('a' + i % 26);
    write_file(dir / "large", large);
    EXPECT_EQ(sha256_file(dir / "large"), sha256_hex(large));
    EXPECT_THROW(sha256_file(dir / "missing"), fs::filesystem_error);
}

TEST(MigrationTools, ManifestKeysFollowTheFlags) {
    test::TempDir dir;
    const fs::path root = dir / "context";
    // A root that does not exist gives an empty manifest, not an error.
    EXPECT_TRUE(manifest(root, {.remap = true, .exclude_residue = true}).empty());
    write_file(root / "memories" / "a.md", "a");
    // This file has a residue name below the root, so it stays in the manifest even when residue
    // is excluded.
    write_file(root / "memories" / "42.json", "deep");
    write_file(root / "memories" / ".disabled" / "x.md", "x");
    write_file(root / "42.json", "residue");
    write_file(root / "rules.yaml", "r");
    write_file(root / ".meta.yaml", "m");
    // Directories have no entry of their own, so an empty one leaves no trace in either manifest.
    fs::create_directories(root / "empty" / "dir");

    EXPECT_EQ(manifest(root, {.remap = true, .exclude_residue = true}),
              (Manifest{{".meta.yaml", sha256_hex("m")},
                        {"memory/.disabled/x.md", sha256_hex("x")},
                        {"memory/42.json", sha256_hex("deep")},
                        {"memory/a.md", sha256_hex("a")},
                        {"rules.yaml", sha256_hex("r")}}));
    const Manifest plain = manifest(root, {.remap = false, .exclude_residue = false});
    // The five files above and the root `42.json`, now under their original names. The two flags
    // together make the old tree comparable with a stage that has the new names and no residue.
    EXPECT_EQ(plain.size(), 6u);
    EXPECT_EQ(plain.at("42.json"), sha256_hex("residue"));
    EXPECT_TRUE(plain.contains("memories/a.md"));
}

TEST(MigrationTools, MovingWhileVisitingSeesEveryFileOnce) {
    test::TempDir dir;
    const fs::path legacy = dir / "context";
    for (const char* rel : {"b.md", "a/1.md", "a/2/3.md", "memories/42.json", "42.json"})
        write_file(legacy / rel, rel);
    std::vector<std::string> visited;
    std::vector<std::string> residue;
    // The callback renames each file away while the walk goes on, as a migration does. No entry
    // may be skipped or seen twice because of it.
    for_each_moveable(legacy, [&](const MoveableEntry& entry) {
        visited.push_back(entry.rel.generic_string());
        if (entry.is_residue) residue.push_back(entry.rel.generic_string());
        const fs::path target = dir / "moved" / entry.rel;
        fs::create_directories(target.parent_path());
        fs::rename(entry.path, target);
    });
    // The order is by path and does not depend on the file system, so a run that fails midway
    // stops at a predictable file.
    EXPECT_EQ(visited, (std::vector<std::string>{"42.json", "a/1.md", "a/2/3.md", "b.md",
                                                 "memories/42.json"}));
    EXPECT_EQ(residue, std::vector<std::string>{"42.json"});
    EXPECT_EQ(files_under(dir / "moved").size(), 5u);
}

TEST_F(PersonalTreeResolution, BackupCopiesTheTreeWithItsBitsAndTimes) {
    // With no tree to copy there is no path to return, and the backup folder is not created
    // either.
    EXPECT_EQ(backup(legacy()), std::nullopt);
    EXPECT_FALSE(fs::exists(config() / ".backup"));

    write_file(legacy() / "memories" / "a.md", "a");
    // The target lies outside the tree, so a copied link would still depend on a file that the
    // backup does not hold.
    write_file(config() / "outside.md", "through a link");
    fs::create_symlink(config() / "outside.md", legacy() / "linked.md");
    ::chmod((legacy() / "memories" / "a.md").c_str(), 0640);
    ::chmod((legacy() / "memories").c_str(), 0750);
    // Two days in the past, so a copy that merely got the current time could not pass.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(legacy() / "memories" / "a.md", old_time);
    // The folder's time is set after the file was written into it, because adding an entry updates
    // it. A copy has to follow the same order to keep it.
    fs::last_write_time(legacy() / "memories", old_time);

    const std::optional<fs::path> copy = backup(legacy());
    ASSERT_TRUE(copy);
    EXPECT_TRUE(fully_matches(copy->filename().string(), ("context-\\d{8}-\\d{6}")));
    EXPECT_EQ(files_under(*copy), (std::map<std::string, std::string>{
                                      {"linked.md", "through a link"}, {"memories/a.md", "a"}}));
    EXPECT_FALSE(fs::is_symlink(*copy / "linked.md"));
    for (const char* rel : {"memories/a.md", "memories"}) {
        struct stat original {
        }, copied{};
        ASSERT_EQ(::stat((legacy() / rel).c_str(), &original), 0);
        ASSERT_EQ(::stat((*copy / rel).c_str(), &copied), 0);
        // The mask keeps the permission bits, with setuid, setgid and sticky, and drops the file
        // type.
        EXPECT_EQ(copied.st_mode & 07777, original.st_mode & 07777) << rel;
        EXPECT_EQ(copied.st_mtim.tv_sec, original.st_mtim.tv_sec) << rel;
        EXPECT_EQ(copied.st_mtim.tv_nsec, original.st_mtim.tv_nsec) << rel;
    }
}

TEST_F(PersonalTreeResolution, BackupNameClashRetriesWithACounter) {
    write_file(legacy() / "rules.yaml", "r");
    // The names for this second and the next two are taken, so the backup meets a clash even if
    // the clock ticks on before it picks its name.
    const auto now = std::chrono::system_clock::now();
    for (int second = 0; second < 3; ++second)
        fs::create_directories(
            config() / ".backup" /
            ("context-" + utc_text(now + std::chrono::seconds(second), "%Y%m%d-%H%M%S")));
    const std::optional<fs::path> copy = backup(legacy());
    ASSERT_TRUE(copy);
    EXPECT_TRUE(fully_matches(copy->filename().string(), ("context-\\d{8}-\\d{6}-1"))) << *copy;
    EXPECT_EQ(read_file(*copy / "rules.yaml"), "r");
}

TEST_F(PersonalTreeResolution, TrashNeverReplacesAnEarlierFile) {
    // The name is already taken, so `second` gets the process id before the extension and `third`,
    // whose first alternative is now taken too, gets `-1` after the id.
    write_file(trash() / "42.json", "earlier");
    const std::string pid = std::to_string(::getpid());
    for (const char* content : {"second", "third"}) {
        write_file(legacy() / "42.json", content);
        trash_residue(legacy() / "42.json", "42.json");
        EXPECT_FALSE(fs::exists(legacy() / "42.json"));
    }
    write_file(legacy() / "7_tree.txt", "tree");
    trash_residue(legacy() / "7_tree.txt", "7_tree.txt");
    // The extension stays last in the changed names. `7_tree.txt` meets no clash and keeps its
    // name.
    EXPECT_EQ(files_under(trash()),
              (std::map<std::string, std::string>{{"42.json", "earlier"},
                                                  {"42." + pid + ".json", "second"},
                                                  {"42." + pid + "-1.json", "third"},
                                                  {"7_tree.txt", "tree"}}));
}

TEST(MigrationTools, SalvageReturnsStagedFilesUnlessTheLegacyTreeHasThem) {
    test::TempDir dir;
    write_file(dir / "stage" / "memory" / "a.md", "staged a");
    write_file(dir / "stage" / "memory" / "b.md", "staged b");
    write_file(dir / "legacy" / "memories" / "a.md", "legacy a");
    // The salvage undoes the renaming: `memory/b.md` in the stage returns as `memories/b.md`.
    // Without that, `a.md` would not be recognised as already present.
    salvage_staging(dir / "stage", dir / "legacy");
    EXPECT_EQ(files_under(dir / "legacy"),
              (std::map<std::string, std::string>{{"memories/a.md", "legacy a"},
                                                  {"memories/b.md", "staged b"}}));
    // The copy that lost stays in the stage; the salvage itself deletes nothing.
    EXPECT_EQ(files_under(dir / "stage"),
              (std::map<std::string, std::string>{{"memory/a.md", "staged a"}}));
}

TEST(MigrationTools, EmptyDirectoriesGoInOneCallAndNothingElseDoes) {
    test::TempDir dir;
    const fs::path root = dir / "context";
    fs::create_directories(root / "memories" / ".disabled" / "deeper");
    fs::create_directories(root / "a" / "b");
    // Children have to go before their parents, since a folder becomes empty only once its empty
    // subfolders are gone. The root itself goes too.
    remove_empty_dirs(root);
    EXPECT_FALSE(fs::exists(root));

    fs::create_directories(root / "a" / "b");
    fs::create_directories(root / "empty" / "nested");
    write_file(root / "keep" / "deep" / "file.md", "f");
    fs::create_directories(dir / "target");
    // The link's target is an empty directory, so following the link would delete it. The link
    // counts as content: it stays and keeps the root in place.
    fs::create_directory_symlink(dir / "target", root / "link");
    remove_empty_dirs(root);
    EXPECT_EQ(entries_of(root), (std::vector<fs::path>{root / "keep", root / "link"}));
    EXPECT_TRUE(fs::exists(root / "keep" / "deep" / "file.md"));
    EXPECT_TRUE(fs::is_directory(dir / "target"));

    remove_empty_dirs(dir / "missing");  // not a directory: nothing to do
}

}  // namespace
}  // namespace tavrin::personal_home
