// A session start whose service answers past the hooks' answer bound: an 8 MB state document
// and a 6 MB rules document, each with an entity tag. `tavrin sync --session-start` drops both,
// answers the agent within its budget and leaves a sync running in the background to take them;
// the session start that follows ("a minute later": once that sync has ended) sees the fresh
// cache, every artifact confirmed by a 304. Each line gives the median and slowest wall time of
// the first session start, of the background sync after it, and of the next session start; the
// run fails when a session start passes its budget or the next one does not see a fresh cache.
// A measurement, not a test; build a release tree first:
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BENCHMARKS=ON
//   cmake --build build/release --target tavrin dropped_answer_bench
//   build/release/bench/dropped_answer_bench build/release/tavrin [runs, default 5]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_timing.hpp"
#include "binary_bench.hpp"
#include "loopback_service.hpp"
#include "tavrin/services/detached_sync.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/subprocess.hpp"

namespace fs = std::filesystem;
using namespace tavrin;

namespace {

constexpr std::size_t MEGABYTE = std::size_t{1} << 20;
// The session start's own network budget and, over it, what its local work may add.
constexpr double SESSION_START_BUDGET_MS = 5000 + 1500;

// A rules document of about `bytes`: principles and constraints, each with its text.
std::string rules_document(std::size_t bytes) {
    std::string text = "principles:\n";
    for (int i = 0; text.size() < bytes / 2; ++i)
        text += "  principle-" + std::to_string(i) +
                ":\n    title: Keep the ledger append-only\n    description: Every record of the "
                "commit queue is written once and never rewritten in place.\n";
    text += "constraints:\n";
    for (int i = 0; text.size() < bytes; ++i)
        text += "  constraint-" + std::to_string(i) +
                ":\n    title: No file over 800 lines\n    pattern: '^.{0,120}$'\n";
    return text;
}

// The session start's summary, or none when it did not exit 0.
std::optional<std::string> session_start(const std::string& tavrin, const fs::path& repo) {
    const auto ran = subprocess::run({tavrin, "sync", "--session-start"}, {.cwd = repo});
    if (!ran || !ran->ok()) return std::nullopt;
    return ran->out;
}

bool contains(const std::optional<std::string>& text, const char* part) {
    return text && text->find(part) != std::string::npos;
}

// Until the background sync has written the state and let the repository's sync lock go,
// within a minute.
bool background_sync_ended(const fs::path& repo) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!fs::exists(paths::state_yaml(repo)) || detached_sync::background_running(repo)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The repository as before its first sync: no cache, no stored entity tags.
void forget_the_cache(const fs::path& repo) {
    fs::remove_all(paths::platform_dir(repo));
    bench::make_linked_repository(repo);
}

}  // namespace

int main(int argc, char** argv) {
    const auto setup = bench::binary_bench(argc, argv, 5, "dropped-answer-bench");
    if (!setup) return 2;
    const auto& [tavrin, runs, work, repo] = *setup;
    bench::sign_in(*setup);
    // Every artifact and the specs batch tagged and answered with 304 to their tag; the state
    // and rules documents past the hooks' bound.
    const bench::ServiceProcess service([] {
        return std::make_unique<bench::Service>(bench::state_document(8 * MEGABYTE),
                                                rules_document(6 * MEGABYTE));
    });
    setenv("TAVRIN_API_URL", service.url().c_str(), 1);
    bool ok = !service.url().empty() && bench::make_linked_repository(repo);

    std::vector<double> first, background, next;
    for (int run = 0; run < runs && ok; ++run) {
        forget_the_cache(repo);
        std::optional<std::string> summary;
        auto start = std::chrono::steady_clock::now();
        summary = session_start(tavrin, repo);
        first.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
        ok = ok && contains(summary, "  cache: refreshing") &&
             first.back() <= SESSION_START_BUDGET_MS;

        start = std::chrono::steady_clock::now();
        ok = ok && background_sync_ended(repo);
        background.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());

        start = std::chrono::steady_clock::now();
        summary = session_start(tavrin, repo);
        next.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
        ok = ok && contains(summary, "  cache: fresh") && next.back() <= SESSION_START_BUDGET_MS;
        if (!ok && summary) std::fprintf(stderr, "%s", summary->c_str());
    }

    const auto line = [](const char* what, std::vector<double> walls) {
        if (walls.empty()) return;
        std::sort(walls.begin(), walls.end());
        std::printf("%-52s %10.1f %10.1f\n", what, walls[walls.size() / 2], walls.back());
    };
    std::printf("%-52s %10s %10s\n", "8 MB state, 6 MB rules", "median ms", "slowest ms");
    line("sync --session-start (drops both, starts the sync)", first);
    line("the background sync, to its end", background);
    line("the next sync --session-start (fresh cache, 304s)", next);
    std::printf("session start budget: %.0f ms\n", SESSION_START_BUDGET_MS);
    fs::remove_all(work);
    if (!ok) {
        std::fprintf(stderr, "a session start passed its budget or did not see a fresh cache\n");
        return 1;
    }
    return 0;
}
