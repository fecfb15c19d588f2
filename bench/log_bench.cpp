// What `tavrin log` spends beyond its request: the timeline of a large change-history answer in
// compact and verbose mode, and the indented JSON output of a large answer. The answer is served
// by a loopback server so that the request (and its parse) is timed apart. Run through
// bench/log-bench.sh, which generates the answers and times Python's json.dumps beside it.
//
//   log_bench <timeline answer.json> <large answer.json> [runs]

#include <cstdio>
#include <string>

#include "bench_timing.hpp"
#include "loopback_service.hpp"
#include "tavrin/commands/log/timeline.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/protocol/api_client.hpp"
#include "tavrin/utils/json.hpp"

namespace {

using namespace tavrin;

std::string read_whole(const char* path) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) throw std::runtime_error(std::string("cannot open ") + path);
    std::string text;
    char buffer[1 << 16];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        text.append(buffer, n);
    std::fclose(file);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <timeline answer.json> <large answer.json> [runs]\n",
                     argv[0]);
        return 2;
    }
    const int runs = argc > 3 ? std::stoi(argv[3]) : 10;
    const std::string body = read_whole(argv[1]);
    const bench::GetServer service([&](const httplib::Request&, httplib::Response& response) {
        response.set_content(body, "application/json");
    });
    std::FILE* sink = std::fopen("/dev/null", "w");
    output::console() = output::Console(sink, {.force_terminal = false});

    Value answer;
    const bench::Figures request = bench::time_runs(runs, [&] {
        answer = api_client::get_changes(42, {"key", service.url()}, {.include_findings = true});
    });
    bench::report("request and parse", request,
                  std::to_string(log_cmd::changes(answer).size()) + " changes, " +
                      std::to_string(log_cmd::runs(answer).size()) + " runs");
    bench::report("timeline, compact",
                  bench::time_runs(runs, [&] { log_cmd::render(answer, 42, "web-app", {}); }),
                  "to /dev/null");
    bench::report("timeline, verbose",
                  bench::time_runs(runs,
                                   [&] {
                                       log_cmd::render(answer, 42, "web-app", {true, true, true});
                                   }),
                  "to /dev/null");

    const Value large = json::parse_allowing_non_finite(read_whole(argv[2]));
    std::size_t written = 0;
    const bench::Figures output = bench::time_runs(runs, [&] {
        const std::string text = json::dump(large, {.layout = json::Layout::indented}) + "\n";
        written = std::fwrite(text.data(), 1, text.size(), sink);
    });
    bench::report("--json output", output, std::to_string(written / 1024) + " KiB written");
    std::fclose(sink);
    return 0;
}
