// What the Codex CLI adapter adds to a commit: with thousands of rollouts under the sessions
// directory, commit capture resolves the repository's current session and walks its rollout
// for the telemetry. Generates the tree in the real line shapes under a throw-away HOME, then
// prints the listing time, the capture time (session id and telemetry, as one process asks for
// them) and the walk's MB/s by wall and CPU time.
//
//   codex_rollout_bench [megabytes of the current rollout, default 100] [other rollouts,
//   default 5000]
//   codex_rollout_bench --write <path> <megabytes>     writes one generated rollout and exits

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_timing.hpp"
#include "codex_rollout_generator.hpp"
#include "tavrin/agents/adapter_registry.hpp"
#include "tavrin/agents/codex_cli_discovery.hpp"
#include "tavrin/agents/codex_cli_rollout.hpp"

namespace fs = std::filesystem;
using namespace tavrin;
using tavrin::bench::codex_session_id;
using tavrin::bench::CodexGenerator;

namespace {

struct Timing {
    double wall = 0;
    double cpu = 0;
};

template <class Work>
Timing best_of(int runs, Work&& work) {
    Timing best{1e9, 1e9};
    for (int i = 0; i < runs; ++i) {
        const double cpu_start = ::bench::cpu_milliseconds() / 1e3;
        const auto wall_start = std::chrono::steady_clock::now();
        work();
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
        best.wall = std::min(best.wall, wall);
        best.cpu = std::min(best.cpu, ::bench::cpu_milliseconds() / 1e3 - cpu_start);
    }
    return best;
}

// Writes a rollout of about `megabytes` launched in `cwd`; returns its size in MB.
double write_rollout(const fs::path& path, const std::string& session_id, const std::string& cwd,
                     double megabytes) {
    fs::create_directories(path.parent_path());
    CodexGenerator generator(session_id, cwd, 1);
    std::ofstream out(path, std::ios::binary);
    out << generator.identity();
    for (double written = 0; written < megabytes * 1e6;) {
        const std::string turn = generator.turn();
        out << turn;
        written += static_cast<double>(turn.size());
    }
    out.flush();
    return static_cast<double>(out.tellp()) / 1e6;
}

fs::path day_folder(const fs::path& sessions, int n) {
    char day[16];
    std::snprintf(day, sizeof day, "2025/%02d/%02d", 1 + n / 28 % 12, 1 + n % 28);
    return sessions / day;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--write") == 0) {
        const double size =
            write_rollout(argv[2], codex_session_id(0), "/work/repo", std::atof(argv[3]));
        std::printf("%s: %.1f MB\n", argv[2], size);
        return 0;
    }
    const double current_megabytes = argc > 1 ? std::atof(argv[1]) : 100.0;
    const int others = argc > 2 ? std::atoi(argv[2]) : 5000;

    char home_template[] = "/tmp/codex-rollout-bench-XXXXXX";
    const fs::path home = mkdtemp(home_template);
    setenv("HOME", home.c_str(), 1);
    unsetenv("CODEX_HOME");
    const fs::path repo = home / "work" / "repo";
    fs::create_directories(repo);
    const fs::path sessions = home / ".codex" / "sessions";

    for (int n = 1; n <= others; ++n) {
        const std::string id = codex_session_id(n);
        CodexGenerator generator(id, "/work/other" + std::to_string(n % 40),
                                 static_cast<unsigned>(n));
        const fs::path folder = day_folder(sessions, n);
        fs::create_directories(folder);
        std::ofstream(folder / ("rollout-2025-01-01T10-00-00-" + id + ".jsonl"), std::ios::binary)
            << generator.identity() << generator.turn();
    }
    const std::string current_id = codex_session_id(0);
    const fs::path current =
        sessions / "2025/12/31" / ("rollout-2025-12-31T10-00-00-" + current_id + ".jsonl");
    const double current_mb = write_rollout(current, current_id, repo.string(), current_megabytes);

    std::size_t listed = 0;
    const Timing listing = best_of(5, [&] { listed = codex_cli::rollouts_newest_first().size(); });
    std::printf("listing of %zu rollouts: wall %.1f ms, cpu %.1f ms\n", listed, listing.wall * 1e3,
                listing.cpu * 1e3);

    const Timing walk = best_of(3, [&] { (void)codex_cli::walk_session(current); });
    std::printf("walk of a %.1f MB rollout: wall %.1f ms (%.0f MB/s), cpu %.1f ms (%.0f MB/s)\n",
                current_mb, walk.wall * 1e3, current_mb / walk.wall, walk.cpu * 1e3,
                current_mb / std::max(walk.cpu, 1e-6));

    const adapter::AgentAdapter& codex = *adapter_registry::get_adapter_by_name("codex-cli");
    std::optional<std::int64_t> calls;
    const Timing capture = best_of(3, [&] {
        codex_cli::detail::forget_remembered_rollouts();
        const auto session_id = codex.get_session_id(repo);
        calls = codex.get_telemetry_for_session(repo, session_id)->api_call_count;
    });
    std::printf("capture (session id and telemetry): wall %.1f ms, cpu %.1f ms (%lld API calls)\n",
                capture.wall * 1e3, capture.cpu * 1e3, static_cast<long long>(calls.value_or(0)));

    fs::remove_all(home);
    return 0;
}
