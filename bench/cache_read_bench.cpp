// Time of the cache reads that answer the desktop app's polling and the hooks: one category of
// the cached state document through read_state_category (one read, one parse), and a hydration
// that its one-minute marker suppresses (one small file read, no network). Prints the median and
// the fastest of several runs; bench/cache-read-bench.sh puts the Python loader beside it.
//
//   cache_read_bench <repository root with .tavrin/.platform/tavrinstate.yaml> <category> [runs]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tavrin/core/local_config.hpp"
#include "tavrin/services/context_cache/cache_readers.hpp"
#include "tavrin/services/context_cache/hydrate.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/time.hpp"

namespace fs = std::filesystem;
using namespace tavrin;

namespace {

// Median and fastest wall time of `runs` calls, in milliseconds.
std::pair<double, double> timed(int runs, const std::function<void()>& call) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        call();
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::ranges::sort(times);
    return {times[times.size() / 2], times.front()};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <repository root> <category> [runs]\n", argv[0]);
        return 2;
    }
    const fs::path root = argv[1];
    const std::string category = argv[2];
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 10;

    bool present = false;
    // The files are made inside each run, as the command that reads the state makes them.
    const auto [median, fastest] = timed(runs, [&] {
        present =
            context_cache::read_state_category(repository_files::RepositoryFiles(root), category)
                .value.truthy();
    });
    if (!present) {
        std::fprintf(stderr, "no category %s in the cached state of %s\n", category.c_str(),
                     root.c_str());
        return 1;
    }
    std::printf("read_state_category   median %8.2f ms   fastest %8.2f ms   (%d runs)\n", median,
                fastest, runs);

    // A fresh stamp for the key, so that every call below is suppressed before any request.
    const repository_files::RepositoryFiles files(root);
    context_cache::detail::write_hydrate_attempts(
        files, Map{{"declarative:tavrinstate", time::utc_stamp_now()}});
    bool fetched = true;
    const local_config::LocalConfig config = local_config::load_local_config(root);
    const auto [hydrate_median, hydrate_fastest] = timed(runs * 100, [&] {
        fetched = context_cache::hydrate_declarative_cache(files, config, "tavrinstate");
    });
    context_cache::clear_all_hydrate_attempts(files);
    if (fetched) {
        std::fprintf(stderr, "the hydration was not suppressed\n");
        return 1;
    }
    std::printf("suppressed hydration  median %8.3f ms   fastest %8.3f ms   (%d runs)\n",
                hydrate_median, hydrate_fastest, runs * 100);
    return 0;
}
