// Time of the context refresh that the git post-commit hook runs (`mutate_workspace` false)
// against a loopback service that answers every artifact with 304, a 2 MB state document
// cached: first the local work with instant answers, then with the six pooled fetches each
// held back by the server for the same time, the pool's share of the refresh against its
// slowest fetch (about 1.0 when the six overlap, about 6 when they run one after another).
//
//   refresh_bench [runs, default 10] [fetch delay in ms, default 200]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_timing.hpp"
#include "loopback_service.hpp"
#include "tavrin/core/local_config.hpp"
#include "tavrin/protocol/api_client.hpp"
#include "tavrin/services/context_refresh/context_refresh.hpp"

namespace fs = std::filesystem;
using namespace tavrin;
using Clock = std::chrono::steady_clock;

namespace {}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const int delay = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
    const fs::path repo =
        fs::temp_directory_path() / ("refresh-bench-" + std::to_string(::getpid()));
    fs::create_directories(repo);
    bench::Service service;
    bool ok = true;
    const repository_files::RepositoryFiles files(repo);
    // Each refresh starts from the configuration as the last one left it (its entity tags).
    const auto refresh = [&] {
        ok = ok && context_refresh::refresh_context_cache({"key", service.url()}, files,
                                                          local_config::load_local_config(repo), 12,
                                                          {.mutate_workspace = false});
    };
    refresh();  // fills the cache: the 2 MB state document and every entity tag

    const double local = bench::time_runs(runs, refresh).wall_median;
    service.delay_ms = delay;
    const double delayed = bench::time_runs(runs, refresh).wall_median;
    // Each pooled fetch alone, as the refresh makes it (stored tags, so every artifact is 304).
    const api_client::Endpoint endpoint{"key", service.url()};
    const api_client::EntityTags tags{{"tavrinstate", "\"declarative-1\""},
                                      {"tavrinmap", "\"map-1\""},
                                      {"tavrinrules", "\"rules-1\""},
                                      {"tavrindiagram", "\"diagram-1\""}};
    const std::vector<std::function<void()>> fetches{
        [&] { api_client::fetch_declarative_state_detailed(12, endpoint, {.etags = tags}); },
        [&] { api_client::fetch_all_specs(endpoint, 12, {.etag = "\"specs-1\""}); },
        [&] { api_client::fetch_guardrails(12, endpoint); },
        [&] { api_client::fetch_skills(12, endpoint); },
        [&] { api_client::fetch_custom_docs(12, endpoint); }};
    double slowest = 0;
    for (const auto& fetch : fetches)
        slowest = std::max(slowest, bench::time_runs(runs, fetch).wall_median);
    fs::remove_all(repo);
    if (!ok) {
        std::fprintf(stderr, "a refresh failed\n");
        return 1;
    }
    std::printf("refresh, all 304, 2 MB state cached   median %8.2f ms   (%d runs)\n", local, runs);
    std::printf("refresh, six fetches of %d ms each     median %8.2f ms\n", delay, delayed);
    std::printf("slowest single fetch                   median %8.2f ms\n", slowest);
    std::printf("pool time / slowest fetch              %8.2f\n", (delayed - local) / slowest);
    return 0;
}
