// What the desktop app waits for from the `session` group, run as it runs them:
//   - `tavrin session list --json` over many changes in flight with long ledgers (every chain
//     valid), at the given record count and at twice that count, to show the cost grows with the
//     records read once rather than faster;
//   - `tavrin session context` polled for a Claude Code transcript near the walk's size limit,
//     beside the walk alone in this process and `tavrin --version` (the start-up);
//   - the shipped-commit lookup over an archive of 500 attestations, two of them the session's;
//   - `tavrin session show --json` inside that session, whose cost is the walk plus git's
//     staged-diff queries.
// Wall times are of the whole process, start-up included. Build a release tree first:
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BENCHMARKS=ON
//   cmake --build build/release --target tavrin session_bench
//   build/release/bench/session_bench build/release/tavrin [slugs, default 300]
//       [records per ledger, default 200] [transcript MB, default 50]

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_timing.hpp"
#include "claude_transcript_generator.hpp"
#include "tavrin/agents/claude_code_transcript.hpp"
#include "tavrin/commands/session/session_cmd.hpp"
#include "tavrin/services/process_ledger/process_ledger.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/subprocess.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/yaml.hpp"

namespace fs = std::filesystem;
using namespace tavrin;

namespace {

struct Workspace {
    fs::path home;
    fs::path repo;
};

subprocess::Result run(
    const Workspace& where, const std::vector<std::string>& argv,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& extra = {}) {
    subprocess::Options options;
    options.cwd = where.repo;
    options.env = {{"HOME", where.home.string()}, {"TAVRIN_SKIP_PLATFORM_SKILLS", "1"}};
    options.env.insert(options.env.end(), extra.begin(), extra.end());
    options.timeout = std::chrono::minutes(5);
    auto result = subprocess::run(argv, options);
    if (!result || !result->ok()) {
        std::fprintf(stderr, "%s failed: %s\n", argv[1].c_str(), result ? result->err.c_str() : "");
        std::exit(1);
    }
    return *result;
}

// `slugs` ledgers of `records` chained milestone records each, written as the ledger writes them.
void write_ledgers(const fs::path& repo, int slugs, int records) {
    fs::remove_all(paths::ledger_dir(repo));
    fs::create_directories(paths::ledger_dir(repo));
    for (int s = 0; s < slugs; ++s) {
        const std::string slug = "change-" + std::to_string(s);
        std::string text, previous(process_ledger::GENESIS);
        for (int seq = 1; seq <= records; ++seq) {
            Map record{{"seq", seq},
                       {"ts", "2026-01-01T00:00:00Z"},
                       {"session_id", "session-" + std::to_string(s % 7)},
                       {"agent", "claude-code"},
                       {"event", "milestone"},
                       {"data", Map{{"kind", "review-round"}, {"round", seq}}},
                       {"provenance", "self"},
                       {"prev_hash", previous}};
            previous = process_ledger::record_hash(record);
            record.set("hash", previous);
            text += process_ledger::record_line(record) + "\n";
        }
        std::ofstream(paths::ledger_jsonl(repo, slug), std::ios::binary) << text;
    }
}

void bench_list(const Workspace& where, const std::string& tavrin, int slugs, int records) {
    for (const int count : {records, 2 * records}) {
        write_ledgers(where.repo, slugs, count);
        std::size_t verified = 0;
        const ::bench::Figures figures = ::bench::time_runs(5, [&] {
            const std::string out = run(where, {tavrin, "session", "list", "--json"}).out;
            verified = 0;
            for (std::size_t at = 0;
                 (at = out.find("\"chain_verified\":true", at)) != std::string::npos; ++at)
                ++verified;
        });
        const std::string label = "session list --json, " + std::to_string(count) + " records";
        ::bench::report(label.c_str(), figures,
                        std::to_string(verified) + " of " + std::to_string(slugs) + " verified");
    }
}

void bench_context(const Workspace& where, const std::string& tavrin, double megabytes) {
    std::string folder = where.repo.string();
    for (char& c : folder) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
    const fs::path project = where.home / ".claude" / "projects" / folder;
    fs::create_directories(project);
    const std::string id = tavrin::bench::session_id(1);
    const fs::path transcript = project / (id + ".jsonl");
    {
        tavrin::bench::Generator generator(id, where.repo.string(), 1, tavrin::bench::LONG_OUTPUTS);
        std::ofstream out(transcript, std::ios::binary);
        const double limit =
            std::min(megabytes * 1e6, static_cast<double>(claude_code::MAX_SESSION_BYTES) - 1e5);
        for (double written = 0; written < limit;) {
            const std::string turn = generator.turn();
            out << turn;
            written += static_cast<double>(turn.size());
        }
    }
    const std::string size = std::to_string(fs::file_size(transcript) / 1000000) + " MB";
    ::bench::report("start-up (tavrin --version)",
                    ::bench::time_runs(5,
                                       [&] {
                                           run(where, {tavrin, "--version"});
                                       }),
                    "");
    ::bench::report("walk alone, in process",
                    ::bench::time_runs(5, [&] { claude_code::walk_session(transcript); }), size);
    std::string status;
    const ::bench::Figures polled = ::bench::time_runs(5, [&] {
        const std::string out =
            run(where, {tavrin, "session", "context", "--agent", "claude-code", "--session", id})
                .out;
        status = out.substr(0, out.find(",\"capabilities\""));
    });
    ::bench::report("session context", polled, status + "}");

    // An archive of 500 records as the record writer lays them out, two of them this session's.
    const fs::path archive = paths::attestations_dir(where.repo);
    fs::create_directories(archive);
    for (int n = 0; n < 500; ++n) {
        const bool ours = n == 100 || n == 400;
        const Map record{{"summary", "commit " + std::to_string(n)},
                         {"agent", "claude-code"},
                         {"agent_session_id", ours ? id : tavrin::bench::session_id(n + 10)},
                         {"timestamp", "2026-01-01T00:00:00Z"},
                         {"telemetry", Map{{"tokens", Map{{"input", n}, {"output", n}}}}}};
        std::ofstream(archive / (std::to_string(1000000 + n) + ".yaml"))
            << yaml::dump(record, {.sort_keys = false});
    }
    std::size_t rows = 0;
    const ::bench::Figures lookup = ::bench::time_runs(
        20, [&] { rows = session_cmd::detail::shipped_commits(where.repo, id).size(); });
    ::bench::report("shipped lookup, 500 archived", lookup, std::to_string(rows) + " rows");
    std::string available;
    const ::bench::Figures shown = ::bench::time_runs(5, [&] {
        const std::string out = run(where, {tavrin, "session", "show", "--json"},
                                    {{"CLAUDECODE", "1"}, {"TAVRIN_SESSION_ID", id}})
                                    .out;
        available = out.substr(0, out.find(",\"agent\""));
    });
    ::bench::report("session show --json", shown, available + "}}");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: session_bench TAVRIN [slugs] [records] [transcript MB]\n");
        return 2;
    }
    const std::string tavrin = fs::absolute(argv[1]).string();
    const int slugs = argc > 2 ? std::atoi(argv[2]) : 300;
    const int records = argc > 3 ? std::atoi(argv[3]) : 200;
    const double megabytes = argc > 4 ? std::atof(argv[4]) : 50.0;

    const fs::path root = fs::temp_directory_path() / ("session-bench-" + std::to_string(getpid()));
    const Workspace where{root / "home", root / "repo"};
    fs::create_directories(where.home);
    subprocess::run({"git", "init", "-q", where.repo.string()}, {});

    bench_list(where, tavrin, slugs, records);
    bench_context(where, tavrin, megabytes);
    fs::remove_all(root);
}
