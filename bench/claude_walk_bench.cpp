// Throughput of the two Claude Code transcript readers that run inside git hooks: the walk of
// one session transcript (commit capture walks the current session's transcript) and the
// commit-mention scan over many transcripts (the catch-up), beside `cat` over the same files.
// Generates transcripts in the real line shapes under a throw-away HOME, in two shapes (long
// tool outputs; many short lines), then prints MB/s by wall time and by CPU time, user and system
// (the fairer figure on a loaded machine).
//
//   claude_walk_bench [megabytes of the walked transcript, default 50] [transcripts scanned,
//   default 300]

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "claude_transcript_generator.hpp"
#include "tavrin/agents/claude_code_discovery.hpp"
#include "tavrin/agents/claude_code_mentions.hpp"
#include "tavrin/agents/claude_code_transcript.hpp"
#include "tavrin/utils/json.hpp"

namespace fs = std::filesystem;
using namespace tavrin;
using bench::Generator;
using bench::session_id;

namespace {

// CPU seconds (user and system) of this process, or of its finished children (`cat`).
double cpu_seconds(int who = RUSAGE_SELF) {
    rusage usage{};
    getrusage(who, &usage);
    const auto seconds = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Timing {
    double wall = 0;
    double cpu = 0;
};

template <class Work>
Timing best_of(int runs, Work&& work, int who = RUSAGE_SELF) {
    Timing best{1e9, 1e9};
    for (int i = 0; i < runs; ++i) {
        const double cpu_start = cpu_seconds(who);
        const auto wall_start = std::chrono::steady_clock::now();
        work();
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
        best.wall = std::min(best.wall, wall);
        best.cpu = std::min(best.cpu, cpu_seconds(who) - cpu_start);
    }
    return best;
}

void report(const std::string& what, double megabytes, const Timing& timing) {
    std::printf("%-44s %8.1f MB  wall %7.3f s (%7.1f MB/s)  cpu %7.3f s (%7.1f MB/s)\n",
                what.c_str(), megabytes, timing.wall, megabytes / timing.wall, timing.cpu,
                megabytes / std::max(timing.cpu, 1e-6));
}

// The same bytes read by `cat` into /dev/null: what reading the files alone costs.
Timing cat_timing(const std::string& files) {
    const std::string command = "cat " + files + " > /dev/null";
    return best_of(
        3, [&] { (void)std::system(command.c_str()); }, RUSAGE_CHILDREN);
}

double megabytes_of(const fs::path& file) { return static_cast<double>(fs::file_size(file)) / 1e6; }

struct Corpus {
    const char* name;
    bench::Shape shape;
    int turns_per_scanned_transcript;  // about half a megabyte each
};

// Generates one shape's transcripts under a throw-away HOME, then times the walk of one
// transcript, the scan of many, and `cat` over each.
void run(const Corpus& corpus, double walk_megabytes, int scanned) {
    char home_template[] = "/tmp/claude-walk-bench-XXXXXX";
    const fs::path home = mkdtemp(home_template);
    setenv("HOME", home.c_str(), 1);
    const fs::path repo = home / "work" / "repo";
    fs::create_directories(repo / ".git");
    std::string folder = repo.string();
    for (char& c : folder) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
    const fs::path project = home / ".claude" / "projects" / folder;
    fs::create_directories(project);
    std::printf("%s\n", corpus.name);

    // One transcript just under the walk's size limit, outside the scanned folder.
    const fs::path walked = home / (session_id(0) + ".jsonl");
    {
        Generator generator(session_id(0), repo.string(), 1, corpus.shape);
        std::ofstream out(walked, std::ios::binary);
        const double limit = std::min(walk_megabytes * 1e6,
                                      static_cast<double>(claude_code::MAX_SESSION_BYTES) - 1e5);
        for (std::size_t written = 0; written < limit;) {
            const std::string turn = generator.turn();
            out << turn;
            written += turn.size();
        }
    }
    std::size_t calls = 0;
    report("  walk of one transcript", megabytes_of(walked),
           best_of(3, [&] { calls = claude_code::walk_session(walked)->totals.api_calls; }));
    report("  cat of the same file", megabytes_of(walked), cat_timing(walked.string()));
    std::printf("    (%zu API calls counted)\n", calls);

    // Many smaller transcripts for the commit-mention scan; every fiftieth commits and prints
    // the new commit's id.
    std::mt19937 random(7);
    std::vector<std::string> shas;
    adapter::CommitTimes commit_times;
    for (int i = 0; i < 20; ++i) {
        std::string sha;
        for (int digit = 0; digit < 40; ++digit) sha += "0123456789abcdef"[random() % 16];
        // The first a minute after the generated lines' time stamp, the others much later.
        commit_times[sha] = 1752487260.0 + 1000.0 * i;
        shas.push_back(std::move(sha));
    }
    double scanned_mb = 0;
    for (int n = 1; n <= scanned; ++n) {
        Generator generator(session_id(n), repo.string(), static_cast<unsigned>(n), corpus.shape);
        const fs::path path = project / (session_id(n) + ".jsonl");
        std::ofstream out(path, std::ios::binary);
        for (int turn = 0; turn < corpus.turns_per_scanned_transcript; ++turn) {
            const bool commits = n % 50 == 0 && turn == 20;
            out << (commits ? generator.turn(
                                  "git commit -m 'Fix the build' && git log -1 --format=%H",
                                  shas[static_cast<std::size_t>(n / 50) % shas.size()] + "\n")
                            : generator.turn());
        }
        out.close();
        scanned_mb += megabytes_of(path);
    }
    adapter::ShaSessions found;
    report("  commit-mention scan", scanned_mb, best_of(3, [&] {
               found =
                   claude_code::scan_sessions_mentioning(repo, shas, std::nullopt, commit_times);
           }));
    report("  cat of the same files", scanned_mb, cat_timing((project / "*.jsonl").string()));
    std::printf("    (%d transcripts, %zu commits attributed)\n", scanned, found.size());

    fs::remove_all(home);
}

}  // namespace

int main(int argc, char** argv) {
    const double walk_megabytes = argc > 1 ? std::atof(argv[1]) : 50.0;
    const int scanned = argc > 2 ? std::atoi(argv[2]) : 300;
    const Corpus corpora[] = {
        {"long tool outputs", bench::LONG_OUTPUTS, 40},
        {"short lines of a few hundred bytes", bench::SHORT_LINES, 200},
    };
    for (const Corpus& corpus : corpora) run(corpus, walk_megabytes, scanned);
    return 0;
}
