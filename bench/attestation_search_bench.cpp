// What the filing of a pending attestation costs in large repositories: generated histories of
// 40,000 and 120,000 files (25 commits of a few changed files each on top of the first, an index
// of every file), and the filing timed in process, as the roads run it:
//
//   waiting, first    the first filing of an attestation no commit made so far is the one of:
//                     every recent commit's patch hashed (one diff-tree stream)
//   waiting, again    each later one (a session start, a sync by hand): the hashes kept in the
//                     user's cache; the target is at most 100 ms on 120,000 files
//   new commit        the filing after a commit the gate did not let through: that commit's
//                     patch alone hashed; the target is at most 300 ms on 40,000 files
//   gate's commit     the filing of the commit the gate let through, taken from its record
//   noprefix, first   the first filing where diff.noprefix is set: each patch from a scratch
//                     index; "again", each later one
//
//   attestation_search_bench [runs, default 5]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_timing.hpp"
#include "tavrin/hooks/hook_scripts.hpp"
#include "tavrin/services/commits/filing.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/subprocess.hpp"

namespace fs = std::filesystem;
using namespace tavrin;

namespace {

constexpr int HISTORY = 25;
constexpr int DIRECTORY_FILES = 120;

void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

std::string git(const fs::path& repo, const std::vector<std::string>& args,
                const std::string& input = "") {
    std::vector<std::string> argv{"git", "-C", repo.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto ran = subprocess::run(argv, {.input = input});
    if (!ran || !ran->ok()) {
        std::fprintf(stderr, "git %s failed: %s\n", args.front().c_str(),
                     ran ? ran->err.c_str() : "it did not start");
        std::exit(1);
    }
    std::string out = ran->out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string file_path(int index) {
    char path[64];
    std::snprintf(path, sizeof path, "src/d%04d/f%06d.txt", index / DIRECTORY_FILES, index);
    return path;
}

// One commit of fast-import's stream on top of the branch, each of `changed` given new content.
// A stream's later commits follow its first on their own; a stream of its own starts from what
// the branch holds (`continued`).
std::string commit_of(int number, const std::vector<int>& changed, bool continued) {
    const std::string message = "commit " + std::to_string(number) + "\n";
    std::string stream = "commit refs/heads/main\ncommitter Bench <bench@example.com> " +
                         std::to_string(1700000000 + number) + " +0000\ndata " +
                         std::to_string(message.size()) + "\n" + message;
    if (continued) stream += "from refs/heads/main^0\n";
    for (int index : changed) {
        const std::string content =
            "file " + std::to_string(index) + " as of commit " + std::to_string(number) + "\n";
        stream += "M 100644 inline " + file_path(index) + "\ndata " +
                  std::to_string(content.size()) + "\n" + content + "\n";
    }
    return stream;
}

// A repository of `files` files and HISTORY commits after the first, with an index of them all.
fs::path generated_repository(const fs::path& folder, int files) {
    const fs::path repo = folder / ("repo-" + std::to_string(files));
    fs::create_directories(repo);
    git(repo, {"init", "-q", "-b", "main"});
    std::vector<int> all(static_cast<std::size_t>(files));
    for (int index = 0; index < files; ++index) all[static_cast<std::size_t>(index)] = index;
    std::string stream = commit_of(0, all, false);
    for (int number = 1; number <= HISTORY; ++number)
        stream += commit_of(
            number, {number * 7 % files, number * 131 % files, number * 977 % files}, false);
    git(repo, {"fast-import", "--quiet"}, stream);
    git(repo, {"read-tree", "HEAD"});
    return repo;
}

int commits_made = HISTORY;

// A new commit of one changed file on top of HEAD; its id.
std::string new_commit(const fs::path& repo, int files) {
    ++commits_made;
    git(repo, {"fast-import", "--quiet"}, commit_of(commits_made, {commits_made % files}, true));
    return git(repo, {"rev-parse", "HEAD"});
}

void pend(const fs::path& repo, const std::string& hash) {
    write(paths::commit_attestation(repo), "staged_diff_hash: " + hash + "\nsummary: bench\n");
}

std::string outcome(const commits::AttestationResult& result) {
    if (result.matched_commit) return "filed under " + result.matched_commit->substr(0, 12);
    return result.waits_for_commit() ? "waits" : "not filed";
}

// The figures of `runs` runs of `work`, each after `prepare` (not timed) of its run number.
template <class Prepare, class Work>
bench::Figures time_prepared(int runs, Prepare&& prepare, Work&& work) {
    std::vector<double> walls;
    std::vector<double> cpus;
    for (int run = 0; run < runs; ++run) {
        prepare(run);
        const bench::Figures one = bench::time_runs(1, work);
        walls.push_back(one.wall_median);
        cpus.push_back(one.cpu_median);
    }
    std::sort(walls.begin(), walls.end());
    std::sort(cpus.begin(), cpus.end());
    return {walls[walls.size() / 2], walls.back(), cpus[cpus.size() / 2]};
}

void bench_repository(const fs::path& folder, int files, int runs) {
    std::printf("%d files\n", files);
    const fs::path repo = generated_repository(folder, files);
    const repository_files::RepositoryFiles repo_files(repo);
    const std::string waiting(64, 'e');  // no commit's patch hashes to it
    std::string said;
    const auto filing = [&] { said = outcome(commits::process_pending_attestation(repo_files)); };
    const auto cold_cache = [](int) { fs::remove(paths::diff_hash_cache()); };
    const auto nothing = [](int) {};

    pend(repo, waiting);
    bench::report("  waiting, first", time_prepared(runs, cold_cache, filing), said);
    bench::report("  waiting, again", time_prepared(runs, nothing, filing), said);
    bench::report("  new commit",
                  time_prepared(
                      runs, [&](int) { new_commit(repo, files); }, filing),
                  said);

    std::string made;
    const auto gate_let_through = [&](int run) {
        const std::string parent = git(repo, {"rev-parse", "HEAD"});
        made = new_commit(repo, files);
        const std::string verified(64, static_cast<char>('a' + run % 6));
        pend(repo, verified);
        write(repo / ".git" / hook_scripts::GATE_RECORD_NAME,
              "staged_diff_hash: " + verified +
                  "\ntree: " + git(repo, {"rev-parse", "HEAD^{tree}"}) + "\nhead: " + parent +
                  "\ntime: " + std::to_string(std::time(nullptr)) +
                  "\ngit_process: " + std::to_string(::getppid()) + "\n");
    };
    bench::report(
        "  gate's commit",
        time_prepared(
            runs, gate_let_through,
            [&] { said = outcome(commits::file_for_commit_just_made(repo_files, made)); }),
        said);

    pend(repo, waiting);
    git(repo, {"config", "diff.noprefix", "true"});
    bench::report("  noprefix, first", time_prepared(runs, cold_cache, filing), said);
    bench::report("  noprefix, again", time_prepared(runs, nothing, filing), said);
    git(repo, {"config", "--unset", "diff.noprefix"});
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const fs::path folder =
        fs::temp_directory_path() / ("attestation-search-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder / "home");
    ::setenv("HOME", (folder / "home").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    for (int files : {40000, 120000}) bench_repository(folder, files, runs);
    fs::remove_all(folder);
    return 0;
}
