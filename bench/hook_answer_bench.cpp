// What the hook roads cost when the hosted service answers large: `tavrin sync --hook` (inside
// `git commit`) and `tavrin sync --session-start` in a linked repository against a loopback
// service whose every answer (the project context, the four artifacts, the specs batch, skills,
// guardrails, memories) is one size, sent afresh each time without an entity tag: lists of many
// small records, and the skills and specs as a few large ones, each cached as a file of its own.
// The sizes: just under the hooks' answer bound (the most a hook still parses), 10 MB and 60 MB.
// Each line gives the median and slowest wall time and the largest peak resident memory of one
// run. A measurement, not a test; build a release tree first:
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BENCHMARKS=ON
//   cmake --build build/release --target tavrin hook_answer_bench
//   build/release/bench/hook_answer_bench build/release/tavrin [runs, default 5]

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_timing.hpp"
#include "binary_bench.hpp"
#include "loopback_service.hpp"
#include "tavrin/protocol/api_client.hpp"

namespace fs = std::filesystem;
using namespace tavrin;

namespace {

// A JSON answer of about `bytes`: {"<key>": [records]}, record `i` made by `record(i)`.
template <class Record>
std::string json_answer(const std::string& key, std::size_t bytes, Record record) {
    std::string text = "{\"" + key + "\": [";
    for (int i = 0; text.size() < bytes; ++i) {
        if (i > 0) text += ',';
        text += record(i);
    }
    return text + "]}";
}

// Many small records: parsed whole, cached as one file (or not at all).
std::string small_records(const std::string& key, std::size_t bytes) {
    return json_answer(key, bytes, [](int i) {
        return R"({"name": "entry-)" + std::to_string(i) +
               R"(", "ruleType": "guideline", "content": "Serves the ledger and the commit queue."})";
    });
}

// A few large records, each cached as a file of its own, as skills and specs are.
std::string large_records(const std::string& key, std::size_t bytes, const char* name_key) {
    return json_answer(key, bytes, [name_key](int i) {
        const std::string name = "item-" + std::to_string(i);
        return "{\"" + std::string(name_key) + "\": \"" + name +
               "\", \"contextType\": \"skill:" + name + "\", \"metadata\": {\"name\": \"" + name +
               "\"}, \"content\": \"# " + name + "\\n" + std::string(64 * 1024, 'x') + "\"}";
    });
}

// Every answer `bytes` long and never tagged, so that each run fetches and parses all of it.
class LargeService {
  public:
    explicit LargeService(std::size_t bytes)
        : yaml_(bench::state_document(bytes)),
          context_(small_records("architecture", bytes)),
          specs_(large_records("specs", bytes, "domain")),
          skills_(large_records("skills", bytes, "name")),
          rules_(small_records("rules", bytes)),
          memories_(small_records("memories", bytes)) {}
    std::string url() const { return server_.url(); }

  private:
    static bool is_artifact(const std::string& path) {
        return path.starts_with("/api/state/") && !path.ends_with("/specs");
    }
    static const char* content_type(const std::string& path) {
        return is_artifact(path) ? "application/yaml" : "application/json";
    }
    const std::string& answer_to(const std::string& path) const {
        if (is_artifact(path)) return yaml_;
        if (path.ends_with("/context/full")) return context_;
        if (path.ends_with("/specs")) return specs_;
        if (path.ends_with("/skills")) return skills_;
        if (path.ends_with("/govern/rules/resolved")) return rules_;
        if (path.ends_with("/custom-docs")) return no_documents_;
        return memories_;
    }

    std::string yaml_, context_, specs_, skills_, rules_, memories_;
    const std::string no_documents_ = R"({"system": [], "project": []})";
    bench::GetServer server_{[this](const httplib::Request& request, httplib::Response& response) {
        response.set_content(answer_to(request.path), content_type(request.path));
    }};
};

// Runs the command in `cwd` with this process's environment; its peak resident memory in KB
// when it exits 0, else none.
std::optional<long> run_measured(const std::vector<std::string>& argv, const fs::path& cwd) {
    std::vector<char*> words;
    for (const std::string& word : argv) words.push_back(const_cast<char*>(word.c_str()));
    words.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        const int quiet = open("/dev/null", O_RDWR);
        dup2(quiet, STDIN_FILENO);
        dup2(quiet, STDOUT_FILENO);
        dup2(quiet, STDERR_FILENO);
        if (chdir(cwd.c_str()) == 0) execv(words[0], words.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return std::nullopt;
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    const auto setup = bench::binary_bench(argc, argv, 5, "hook-answer-bench");
    if (!setup) return 2;
    const auto& [tavrin, runs, work, repo] = *setup;
    bench::sign_in(*setup);
    bool ok = bench::make_linked_repository(repo);

    const std::size_t megabyte = std::size_t{1} << 20;
    const std::size_t sizes[] = {api_client::HOOK_ANSWER_MAX_BYTES - megabyte / 8, 10 * megabyte,
                                 60 * megabyte};
    std::printf("%-36s %12s %12s %10s\n", "", "median ms", "slowest ms", "peak MB");
    for (const std::size_t bytes : sizes) {
        const bench::ServiceProcess service(
            [bytes] { return std::make_unique<LargeService>(bytes); });
        ok = ok && !service.url().empty();
        setenv("TAVRIN_API_URL", service.url().c_str(), 1);
        for (const char* road : {"--hook", "--session-start"}) {
            long peak = 0;
            const bench::Figures figures = bench::time_runs(runs, [&] {
                // Exit 1 of the hook would say a record waits; none does here.
                const std::optional<long> used = run_measured({tavrin, "sync", road}, repo);
                ok = ok && used;
                peak = std::max(peak, used.value_or(0));
            });
            char what[64];
            std::snprintf(what, sizeof what, "sync %s, %.1f MB answers", road,
                          static_cast<double>(bytes) / static_cast<double>(megabyte));
            std::printf("%-36s %12.1f %12.1f %10.1f\n", what, figures.wall_median,
                        figures.wall_slowest, static_cast<double>(peak) / 1024.0);
            std::fflush(stdout);
        }
    }
    fs::remove_all(work);
    if (!ok) {
        std::fprintf(stderr, "a hook road failed\n");
        return 1;
    }
    return 0;
}
