// The time `tavrin sync --record-commit` adds to a real `git commit`, measured as a user meets
// it: the post-commit script in the repository's git hook, the built tool on the search path,
// a Claude Code session running (CLAUDECODE=1) whose transcript is the newest of many.
//
// Set-up, under a throw-away directory: 500 other session transcripts in the project's Claude
// Code folder, the current session's transcript of each size asked for, and an attestation log
// of 10,000 lines of other commits. Each round makes one commit with the hook and one without;
// the median of each and their difference are printed, then the median time of the recording
// alone and its ratio to that at the first size.
//
//   record_commit_bench [tavrin binary, default ../tavrin beside this program]
//                       [MB of the current transcript, default "5,50"] [rounds, default 9]
//                       [other sessions, default 500] [log lines, default 10000]
//                       [shape of the current transcript: "long" tool outputs, the default,
//                        or "short" lines of a few hundred bytes, many more responses a MB]
//
// Running it again with 0 other sessions and 0 log lines shows whether the figures are flat in
// both. Every figure stands on the cost of starting a program on the machine, printed last.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "claude_transcript_generator.hpp"
#include "tavrin/hooks/hook_scripts.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/subprocess.hpp"

namespace fs = std::filesystem;
using namespace tavrin;

namespace {

void write(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

void git(const fs::path& repo, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"git", "-C", repo.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = subprocess::run(argv, {.timeout = std::chrono::seconds(60)});
    if (!result || !result->ok()) {
        std::fprintf(stderr, "git %s failed\n", args.front().c_str());
        std::exit(1);
    }
}

std::string random_commit(std::mt19937& random) {
    std::string sha;
    for (int digit = 0; digit < 40; ++digit) sha += "0123456789abcdef"[random() % 16];
    return sha;
}

// Lines of other commits, as the record writer writes them.
void write_log(const fs::path& repo, int lines) {
    std::mt19937 random(11);
    std::string log;
    for (int i = 0; i < lines; ++i)
        log += "{\"commit\": \"" + random_commit(random) +
               "\", \"branch\": \"main\", \"timestamp\": \"2025-07-14T10:00:00+00:00\", "
               "\"agent\": \"claude-code\", \"summary\": \"an earlier change\", \"synced\": " +
               (i % 3 ? "true" : "false") + ", \"event\": \"commit_unattested\"}\n";
    write(repo / ".tavrin/.platform/log.jsonl", log);
}

void write_transcript(const fs::path& path, int n, const fs::path& repo, double megabytes,
                      int seconds_old, const bench::Shape& shape = bench::LONG_OUTPUTS) {
    bench::Generator generator(bench::session_id(n), repo.string(), static_cast<unsigned>(n),
                               shape);
    std::ofstream out(path, std::ios::binary);
    for (double written = 0; written < megabytes * 1e6;) {
        const std::string turn = generator.turn();
        out << turn;
        written += static_cast<double>(turn.size());
    }
    out.close();
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_old));
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string first;
    in >> first;
    return first.empty() ? "unknown" : first;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Environment {
    std::vector<std::pair<std::string, std::optional<std::string>>> variables;
};

double timed_commit(const fs::path& repo, const Environment& env, bool with_hook, int n) {
    write(repo / "work.txt", "change " + std::to_string(n) + "\n");
    git(repo, {"add", "work.txt"});
    std::vector<std::string> argv{"git", "-C", repo.string()};
    if (!with_hook) argv.insert(argv.end(), {"-c", "core.hooksPath=/dev/null/none"});
    argv.insert(argv.end(), {"commit", "-q", "-m", "change " + std::to_string(n)});
    const auto start = std::chrono::steady_clock::now();
    const auto result =
        subprocess::run(argv, {.env = env.variables, .timeout = std::chrono::seconds(120)});
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!result || !result->ok()) {
        std::fprintf(stderr, "git commit failed: %s\n", result ? result->err.c_str() : "spawn");
        std::exit(1);
    }
    return seconds;
}

// What the last commit was recorded with, so a figure is never taken from a record that
// missed the session: "claude-code, 1234 output tokens" or what went wrong.
std::string last_record(const fs::path& repo) {
    std::ifstream log(repo / ".tavrin/.platform/log.jsonl");
    std::string line, last;
    while (std::getline(log, line))
        if (!line.empty()) last = line;
    const auto entry = json::try_parse(last);
    if (!entry) return "no record";
    const Value& tokens = (*entry)["telemetry"]["tokens"];
    return (*entry)["agent"].string_or("?") + ", " +
           (tokens.is_map() ? std::to_string(tokens["output"].int_or(0)) + " output tokens"
                            : std::string("no telemetry"));
}

double children_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct ToolTime {
    double wall = 0;
    double cpu = 0;  // the tool's and its git runs' user and system time
};

// The recording alone, run by hand right after a commit made without the hook.
ToolTime timed_record(const fs::path& repo, const Environment& env, const fs::path& tool, int n) {
    timed_commit(repo, env, false, n);
    const double cpu_before = children_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    const auto result = subprocess::run({tool.string(), "sync", "--record-commit", "unattested"},
                                        {.cwd = repo, .env = env.variables});
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!result || !result->ok()) {
        std::fprintf(stderr, "tavrin sync --record-commit failed\n");
        std::exit(1);
    }
    return {wall, children_cpu_seconds() - cpu_before};
}

// What starting any program costs on this machine right now: the floor under every figure.
double spawn_seconds() {
    std::vector<double> times;
    for (int i = 0; i < 9; ++i) {
        const auto start = std::chrono::steady_clock::now();
        subprocess::run({"/bin/true"});
        times.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return median(times);
}

std::vector<double> sizes_from(const char* text) {
    std::vector<double> sizes;
    std::stringstream list(text);
    for (std::string item; std::getline(list, item, ',');) sizes.push_back(std::atof(item.c_str()));
    return sizes;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path tool = fs::absolute(
        argc > 1 ? fs::path(argv[1]) : fs::path(argv[0]).parent_path() / ".." / "tavrin");
    const std::vector<double> sizes = sizes_from(argc > 2 ? argv[2] : "5,50");
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 9;
    const int other_sessions = argc > 4 ? std::atoi(argv[4]) : 500;
    const int log_lines = argc > 5 ? std::atoi(argv[5]) : 10000;
    const bool short_lines = argc > 6 && std::string_view(argv[6]) == "short";
    if (!fs::exists(tool)) {
        std::fprintf(stderr, "no tavrin binary at %s\n", tool.c_str());
        return 1;
    }

    char work_template[] = "/tmp/record-commit-bench-XXXXXX";
    const fs::path work = mkdtemp(work_template);
    const fs::path home = work / "home";
    const fs::path bin = work / "bin";
    const fs::path repo = work / "repo";
    fs::create_directories(bin);
    fs::create_symlink(tool, bin / "tavrin");
    Environment env{{{"HOME", home.string()},
                     {"PATH", bin.string() + ":" + std::getenv("PATH")},
                     {"GIT_CONFIG_NOSYSTEM", "1"},
                     {"CLAUDECODE", "1"},
                     {"TAVRIN_SESSION_ID", std::nullopt},
                     {"TAVRIN_AGENT", std::nullopt}}};
    setenv("HOME", home.c_str(), 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);

    fs::create_directories(repo);
    git(repo, {"init", "-q", "-b", "main"});
    git(repo, {"config", "user.name", "Bench User"});
    git(repo, {"config", "user.email", "bench@example.com"});
    git(repo, {"config", "commit.gpgsign", "false"});
    write(repo / ".gitignore", ".tavrin/\n");
    write(repo / "scripts/tavrin-post-commit-upload.sh", hook_scripts::post_commit_upload_script());
    git(repo, {"add", "-A"});
    git(repo, {"commit", "-q", "-m", "set-up"});
    write(repo / ".git/hooks/post-commit",
          "#!/bin/sh\n# tavrin-post-commit-hook\nbash scripts/tavrin-post-commit-upload.sh\n");
    fs::permissions(repo / ".git/hooks/post-commit", fs::perms::owner_all, fs::perm_options::add);
    write_log(repo, log_lines);

    std::string folder = repo.string();
    for (char& c : folder) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
    const fs::path project = home / ".claude" / "projects" / folder;
    fs::create_directories(project);
    for (int n = 1; n <= other_sessions; ++n)
        write_transcript(project / (bench::session_id(n) + ".jsonl"), n, repo, 0.05, 3600 + n);

    std::printf("%d other sessions, a log of %d lines, %d rounds, %s\n", other_sessions, log_lines,
                rounds, short_lines ? "short lines of a few hundred bytes" : "long tool outputs");
    int commit = 0;
    double first_wall = 0;  // the recording's time at the first size
    for (const double megabytes : sizes) {
        const fs::path current = project / (bench::session_id(0) + ".jsonl");
        write_transcript(current, 0, repo, megabytes, 0,
                         short_lines ? bench::SHORT_LINES : bench::LONG_OUTPUTS);
        std::vector<double> with_hook, without_hook;
        for (int round = 0; round < rounds; ++round) {
            without_hook.push_back(timed_commit(repo, env, false, ++commit));
            with_hook.push_back(timed_commit(repo, env, true, ++commit));
        }
        const double plain = median(without_hook), hooked = median(with_hook);
        std::printf(
            "current transcript %5.1f MB: git commit %6.1f ms, with the hook %6.1f ms, "
            "added %6.1f ms\n",
            static_cast<double>(fs::file_size(current)) / 1e6, plain * 1e3, hooked * 1e3,
            (hooked - plain) * 1e3);
        std::printf("  last record: %s\n", last_record(repo).c_str());
        std::vector<double> walls, cpus;
        for (int round = 0; round < rounds; ++round) {
            const ToolTime time = timed_record(repo, env, tool, ++commit);
            walls.push_back(time.wall);
            cpus.push_back(time.cpu);
        }
        const double wall = median(walls);
        if (first_wall == 0) first_wall = wall;
        std::printf(
            "  tavrin sync --record-commit alone: wall %6.1f ms, cpu %6.1f ms, %4.2fx the first "
            "size's\n",
            wall * 1e3, median(cpus) * 1e3, wall / first_wall);
    }
    std::printf("starting /bin/true costs %.1f ms here now (load average %s)\n",
                spawn_seconds() * 1e3, load_average().c_str());
    std::ifstream log(repo / ".tavrin/.platform/log.jsonl");
    const long lines = std::count(std::istreambuf_iterator<char>(log), {}, '\n');
    std::printf("log lines after the run: %ld (expected %d)\n", lines,
                log_lines + 2 * rounds * static_cast<int>(sizes.size()));
    fs::remove_all(work);
    return 0;
}
