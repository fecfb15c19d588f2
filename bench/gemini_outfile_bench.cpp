// What reading the session id from Gemini CLI's telemetry outfile costs on the commit path, at
// the 50 MB ceiling: a well-formed outfile whose only id is in its last record, one whose last
// record is cut off (no id anywhere), and one of garbage full of unclosed brackets and quotes.
// Generates each under a throw-away HOME and prints wall and CPU time and MB/s.
//
//   gemini_outfile_bench [megabytes, default 50]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench_timing.hpp"
#include "tavrin/agents/adapter_registry.hpp"
#include "tavrin/agents/gemini_cli.hpp"
#include "tavrin/utils/json.hpp"

namespace fs = std::filesystem;
using namespace tavrin;

namespace {

// One telemetry record as Gemini CLI writes it, pretty-printed.
std::string record(int n, bool with_id) {
    // The 600-character request text gives each record most of its bulk, while the nested maps
    // supply the brackets a reader has to match.
    Map attributes{{"installation.id", "2088a15e-a31a-4faa-b346-76f999e6b47a"},
                   {"interactive", false},
                   {"event.name", "gemini_cli.api_request"},
                   {"event.timestamp", "2026-12-17T05:54:30.233Z"},
                   {"model", "gemini-2.5-pro"},
                   {"prompt_id", "f4806b18########" + std::to_string(n)},
                   {"request_text", std::string(600, 'x')}};
    if (with_id) attributes.set("session.id", "f4806b18-8630-4820-a0c7-4504e1e3b775");
    const Map resource{
        {"_rawAttributes", List{List{"host.name", "vm"}, List{"service.name", "gemini-cli"}}},
        {"_asyncAttributesPending", false}};
    // Records are indented over many lines and simply follow one another, with no enclosing array,
    // so a line break does not mark the end of a record.
    return json::dump(Map{{"resource", resource},
                          {"instrumentationScope", Map{{"name", "gemini-cli"}}},
                          {"attributes", attributes},
                          {"_hrTime", List{1765950870, 233000000}}},
                      {.layout = json::Layout::indented, .indent = 2}) +
           "\n";
}

std::string well_formed(std::size_t bytes, bool id_last) {
    std::string text;
    // Stops about 4096 bytes short to leave room for the last record, so the file stays within the
    // requested size. Adding to the size, rather than subtracting from `bytes`, keeps a request
    // under 4096 from wrapping around; such a file holds just the last record.
    for (int n = 0; text.size() + 4096 < bytes; ++n) text += record(n, false);
    const std::string last = record(-1, id_last);
    // Half a record ends with its outer braces still open. It was also made without an id, so no
    // part of the file has one to find.
    text += id_last ? last : last.substr(0, last.size() / 2);
    return text;
}

std::string garbage(std::size_t bytes) {
    // No piece contains a session id key, and the lone quotes, escaped quotes and openers leave
    // strings and brackets unbalanced at unpredictable places.
    static constexpr std::string_view PIECES[] = {
        "{", "[", "\"", "{\"a\": [", "\\\"", "x", " ", "\n", "1", ":", ",", "{\"k\": \"v"};
    // A fixed seed, so every run of the benchmark reads the same bytes.
    std::mt19937 random(11);
    std::string text;
    while (text.size() < bytes) text += PIECES[random() % std::size(PIECES)];
    // The last piece may overshoot by a few bytes; this cuts the text to the exact size.
    text.resize(bytes);
    return text;
}

// `outfile` must be the path main() put in GEMINI_TELEMETRY_OUTFILE, since the adapter is not
// handed it here.
void measure(const char* what, const fs::path& outfile, const std::string& content) {
    // The temporary stream is flushed and closed at the end of this statement, before the first
    // timed read. Each call overwrites the previous case.
    std::ofstream(outfile, std::ios::binary) << content;
    const adapter::AgentAdapter& gemini = *adapter_registry::get_adapter_by_name("gemini-cli");
    const double megabytes = static_cast<double>(content.size()) / 1e6;
    double best_wall = 1e9;
    double best_cpu = 1e9;
    std::optional<std::string> id;
    // The best of three is kept, separately for wall and CPU time, so a run disturbed by other
    // work does not count.
    for (int run = 0; run < 3; ++run) {
        const double cpu_start = ::bench::cpu_milliseconds() / 1e3;
        const auto wall_start = std::chrono::steady_clock::now();
        id = gemini.get_session_id(fs::path());
        best_wall = std::min(
            best_wall,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count());
        best_cpu = std::min(best_cpu, ::bench::cpu_milliseconds() / 1e3 - cpu_start);
    }
    // Times are held in seconds and printed in milliseconds: 50 MB in 0.1 s shows as 100 ms and
    // 500 MB/s.
    std::printf("%-34s %6.1f MB  wall %7.1f ms (%6.0f MB/s)  cpu %7.1f ms  id %s\n", what,
                megabytes, best_wall * 1e3, megabytes / best_wall, best_cpu * 1e3,
                id ? id->c_str() : "none");
}

}  // namespace

int main(int argc, char** argv) {
    const double megabytes = argc > 1 ? std::atof(argv[1]) : 50.0;
    // A megabyte is 1e6 bytes here, so the default asks for 50000000; a larger argument is cut to
    // the adapter's own file limit.
    const auto bytes = std::min<std::size_t>(static_cast<std::size_t>(megabytes * 1e6),
                                             gemini_cli::MAX_FILE_BYTES);
    char home_template[] = "/tmp/gemini-outfile-bench-XXXXXX";
    const fs::path home = mkdtemp(home_template);
    setenv("HOME", home.c_str(), 1);
    const fs::path outfile = home / "telemetry.log";
    setenv("GEMINI_TELEMETRY_OUTFILE", outfile.c_str(), 1);

    measure("last record cut off, no id", outfile, well_formed(bytes, false));
    measure("id in the last record", outfile, well_formed(bytes, true));
    measure("garbage, unclosed brackets", outfile, garbage(bytes));

    fs::remove_all(home);
    return 0;
}
