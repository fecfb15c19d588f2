// What an agent waits for at every session start: `tavrin sync --session-start` in a linked
// repository against a loopback service that answers every artifact with 304, and the session
// summary alone over a 5 MB state document and a 10,000-line attestation log, and what the
// spec-folder migration adds to it with 500 change specs already in the current layout.
//
//   session_start_bench <tavrin binary> [runs, default 10]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_timing.hpp"
#include "binary_bench.hpp"
#include "loopback_service.hpp"
#include "tavrin/services/session_summary.hpp"
#include "tavrin/services/spec_folder_migration.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/subprocess.hpp"

namespace fs = std::filesystem;
using namespace tavrin;

namespace {

void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

bool run(const std::vector<std::string>& argv, const fs::path& cwd,
         const std::vector<std::pair<std::string, std::optional<std::string>>>& env = {}) {
    const auto ran = subprocess::run(argv, {.cwd = cwd, .env = env});
    return ran && ran->ok();
}

// 10,000 unsynced records of full commit ids, as the capture writes them.
std::string attestation_log() {
    std::string log;
    char id[41];
    for (int i = 0; i < 10000; ++i) {
        std::snprintf(id, sizeof id, "%040x", i + 1);
        log += R"({"commit": ")" + std::string(id) +
               R"(", "event": "commit_unattested", "agent": "unknown", "branch": "main"})"
               "\n";
    }
    return log;
}

}  // namespace

int main(int argc, char** argv) {
    const auto setup = bench::binary_bench(argc, argv, 10, "session-bench");
    if (!setup) return 2;
    const auto& [tavrin, runs, work, repo] = *setup;
    bench::Service service;
    const std::vector<std::pair<std::string, std::optional<std::string>>> env{
        {"HOME", work.string()},
        {"TAVRIN_API_KEY", "key"},
        {"TAVRIN_API_URL", service.url()},
        {"TAVRIN_SKIP_PLATFORM_SKILLS", "1"},
        {"GIT_CONFIG_NOSYSTEM", "1"}};
    bool ok = bench::make_linked_repository(repo);
    const auto session_start = [&] {
        ok = run({tavrin, "sync", "--session-start"}, repo, env) && ok;
    };
    session_start();  // the first one fills the cache and stores every entity tag
    const double start_time = bench::time_runs(runs, session_start).wall_median;

    for (int i = 0; i < 500; ++i)
        write(paths::changes_dir(repo) / ("change-" + std::to_string(i)) / "deltas" / "rules.md",
              "## ADDED\n");
    const double migration_time = bench::time_runs(runs, [&] {
                                      spec_folder_migration::auto_migrate_specs_to_deltas(repo);
                                  }).wall_median;
    const double start_with_specs_time = bench::time_runs(runs, session_start).wall_median;

    write(paths::state_yaml(repo), bench::state_document(5 * 1024 * 1024));
    write(paths::log_jsonl(repo), attestation_log());
    std::string summary;
    const double summary_time = bench::time_runs(runs, [&] {
                                    summary = session_summary::generate_session_summary(
                                        repository_files::RepositoryFiles(repo), 12, "claude-code");
                                }).wall_median;
    fs::remove_all(work);
    if (!ok) {
        std::fprintf(stderr, "a session start failed\n");
        return 1;
    }
    std::printf("sync --session-start, all 304          median %8.2f ms   (%d runs)\n", start_time,
                runs);
    std::printf("spec migration, 500 current specs      median %8.2f ms\n", migration_time);
    std::printf("sync --session-start, 500 change specs median %8.2f ms\n", start_with_specs_time);
    std::printf("session summary, 5 MB state, 10k log   median %8.2f ms\n%s\n", summary_time,
                summary.c_str());
    return 0;
}
