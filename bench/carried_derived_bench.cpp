// What the file lookups cost in a cloned repository that carries a derived file of its own: a
// 40 MB map of comment lines (and one element) committed beside a derived map of 60 million
// nulls stamped as the map's own, as an earlier version of the tool left derived files beside
// their documents; as a git pack the two are a few hundred KiB. `state lookup -f`,
// `state context -f` and `state impact --json` must answer from the YAML.
// Target: each within 1 s and 200 MB of peak memory (median wall time and largest resident set
// of the runs, measured by /usr/bin/time).
//
//   carried_derived_bench [tavrin binary, default ../tavrin beside this program] [runs, default 5]

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/utils/sha256.hpp"
#include "tavrin/utils/subprocess.hpp"
#include "tavrin/utils/value_binary.hpp"

namespace fs = std::filesystem;
using namespace tavrin;

namespace {

constexpr std::size_t MAP_BYTES = 40'000'000;
constexpr std::size_t NULLS = 60'000'000;

void write(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::string run_or_exit(
    const std::vector<std::string>& argv, const fs::path& cwd,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& env) {
    const auto result =
        subprocess::run(argv, {.cwd = cwd, .env = env, .timeout = std::chrono::seconds(300)});
    if (!result || !result->ok()) {
        std::fprintf(stderr, "%s failed: %s\n", argv.front().c_str(),
                     result ? result->err.c_str() : "could not start");
        std::exit(1);
    }
    return result->out + result->err;
}

// The map: one element for src/a.py, then comment lines up to MAP_BYTES.
std::string map_text() {
    std::string text = "architecture.api:\n- src/a.py\n";
    const std::string comment = "# " + std::string(77, 'c') + "\n";
    while (text.size() + comment.size() <= MAP_BYTES) text += comment;
    return text;
}

// A derived file in the layout earlier versions wrote beside the map, stamped as the map's own,
// holding {architecture.api: [null x NULLS]}; the nulls are left to a sparse file.
void write_carried_derived(const fs::path& path, std::string_view text) {
    std::string payload = value_binary::encode(Map{{"architecture.api", List{}}});
    payload.pop_back();  // the empty list's count
    for (std::size_t n = NULLS; n > 0; n >>= 7)
        payload += static_cast<char>((n & 0x7F) | (n >= 0x80 ? 0x80 : 0));
    const std::string whole = payload + std::string(NULLS, '\0');
    const std::string head =
        fmt::format("tavrin derived document {} 1 {} {} {:016x}\n", TAVRIN_VERSION, text.size(),
                    sha256_hex(text), std::hash<std::string_view>{}(whole));
    write(path, head + payload);
    fs::resize_file(path, head.size() + whole.size());
}

struct Run {
    double seconds = 0;
    long peak_kilobytes = 0;
    std::string out;
};

Run timed(const std::vector<std::string>& args, const fs::path& repo,
          const std::vector<std::pair<std::string, std::optional<std::string>>>& env) {
    std::vector<std::string> argv{"/usr/bin/time", "-f", "@@ %e %M"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result =
        subprocess::run(argv, {.cwd = repo, .env = env, .timeout = std::chrono::seconds(300)});
    if (!result || !result->ok()) {
        std::fprintf(stderr, "%s failed\n", args[1].c_str());
        std::exit(1);
    }
    Run run{.out = result->out};
    std::istringstream figures(result->err.substr(result->err.rfind("@@ ") + 3));
    figures >> run.seconds >> run.peak_kilobytes;
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path tool = argc > 1 ? fs::absolute(argv[1])
                                   : fs::absolute(argv[0]).parent_path().parent_path() / "tavrin";
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    char pattern[] = "/tmp/carried-derived-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    const fs::path work(pattern);
    const fs::path repo = work / "repo";
    const std::vector<std::pair<std::string, std::optional<std::string>>> env{
        {"HOME", (work / "home").string()}};
    fs::create_directories(work / "home");

    run_or_exit({"git", "init", "-q", repo.string()}, work, env);
    write(repo / "src/a.py", "print('a')\n");
    const std::string text = map_text();
    write(repo / ".tavrin/.platform/tavrinmap.yaml", text);
    write_carried_derived(repo / ".tavrin/.platform/derived/tavrinmap.yaml.bin", text);
    run_or_exit({"git", "add", "."}, repo, env);
    run_or_exit({"git", "-c", "user.name=b", "-c", "user.email=b@example.com", "commit", "-q", "-m",
                 "a cache with its derived file"},
                repo, env);
    run_or_exit({"git", "gc", "-q"}, repo, env);
    const std::string objects = run_or_exit({"git", "count-objects", "-v"}, repo, env);
    const std::size_t pack = objects.find("size-pack: ");
    std::printf("the two files as a git pack: %s KiB\n",
                pack == std::string::npos
                    ? "?"
                    : objects.substr(pack + 11, objects.find('\n', pack) - pack - 11).c_str());
    write(repo / "src/a.py", "print('changed')\n");

    const std::vector<std::vector<std::string>> commands{
        {tool.string(), "state", "lookup", "-f", "src/a.py"},
        {tool.string(), "state", "context", "-f", "src/a.py"},
        {tool.string(), "state", "impact", "--json"}};
    for (const std::vector<std::string>& command : commands) {
        std::vector<double> seconds;
        long peak = 0;
        std::string answer;
        for (int n = 0; n < runs; ++n) {
            const Run run = timed(command, repo, env);
            seconds.push_back(run.seconds);
            peak = std::max(peak, run.peak_kilobytes);
            answer = run.out;
        }
        std::sort(seconds.begin(), seconds.end());
        const bool from_yaml = answer.find("architecture.api") != std::string::npos;
        std::printf("state %-8s wall median %6.2f s, peak %6.1f MB  (%s)\n", command[2].c_str(),
                    seconds[seconds.size() / 2], static_cast<double>(peak) / 1024.0,
                    from_yaml ? "answered from the YAML" : "WRONG ANSWER");
    }
    fs::remove_all(work);
    return 0;
}
