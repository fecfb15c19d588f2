// Throughput of the two Claude Code transcript readers that run inside git hooks: the walk of
// one session transcript (commit capture walks the current session's transcript) and the
// commit-mention scan over many transcripts (the catch-up). Generates transcripts in the real
// line shapes under a throw-away HOME, then prints MB/s by wall time and by user CPU time (the
// fairer figure on a loaded machine).
//
//   claude_walk_bench [megabytes of the walked transcript, default 50] [transcripts scanned,
//   default 300]

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tavrin/agents/claude_code_discovery.hpp"
#include "tavrin/agents/claude_code_mentions.hpp"
#include "tavrin/agents/claude_code_transcript.hpp"
#include "tavrin/utils/json.hpp"

namespace fs = std::filesystem;
using namespace tavrin;

namespace {

constexpr json::DumpOptions LINE{.layout = json::Layout::compact, .ensure_ascii = false};

// Writes one session's lines in the shapes Claude Code writes: prompts, responses split into a
// line per content block (each repeating the usage), tool calls and their results, whose
// outputs make up most of the bytes.
class Generator {
  public:
    Generator(std::string session_id, std::string cwd, unsigned seed)
        : session_id_(std::move(session_id)), cwd_(std::move(cwd)), random_(seed) {}

    // One prompt, one response of two content blocks, and the tool's result; `output_head`
    // opens the result (a commit id the command printed, say).
    std::string turn(const std::string& extra_command = "", const std::string& output_head = "") {
        std::string out = line(
            "user",
            Map{{"role", "user"}, {"content", "Please continue with the next step of the task."}});
        const std::string id = "toolu_" + std::to_string(++counter_);
        const std::string command = extra_command.empty() ? pick_command() : extra_command;
        const Map usage{
            {"input_tokens", 4},
            {"cache_creation_input_tokens", static_cast<long long>(random_() % 5000)},
            {"cache_read_input_tokens", static_cast<long long>(20000 + random_() % 80000)},
            {"output_tokens", static_cast<long long>(random_() % 900)},
            {"service_tier", "standard"}};
        const std::string message_id = "msg_01" + std::to_string(counter_);
        const std::string request_id = "req_011C" + std::to_string(counter_);
        const List blocks{
            Map{{"type", "text"}, {"text", "I'll run the next command and look at its output."}},
            pick_tool(id, command)};
        for (const Value& block : blocks) {
            out += line("assistant",
                        Map{{"id", message_id},
                            {"type", "message"},
                            {"role", "assistant"},
                            {"model", "claude-sonnet-4-20250514"},
                            {"content", List{block}},
                            {"stop_reason", nullptr},
                            {"usage", usage}},
                        request_id);
        }
        Map result{{"tool_use_id", id},
                   {"type", "tool_result"},
                   {"content", output_head + output(2000 + random_() % 18000)},
                   {"is_error", random_() % 10 == 0}};
        out += line("user", Map{{"role", "user"}, {"content", List{Value(std::move(result))}}});
        return out;
    }

  private:
    std::string line(const std::string& type, Map message, const std::string& request_id = "") {
        Map entry{{"parentUuid", nullptr}, {"isSidechain", false},         {"userType", "external"},
                  {"cwd", cwd_},           {"sessionId", session_id_},     {"version", "1.0.51"},
                  {"gitBranch", "main"},   {"message", std::move(message)}};
        if (!request_id.empty()) entry.set("requestId", request_id);
        entry.set("type", type);
        entry.set("uuid", "2b1c1f34-0000-4000-8000-" + std::to_string(100000000000 + counter_));
        entry.set("timestamp", "2025-07-14T10:00:00.000Z");
        return json::dump(entry, LINE) + "\n";
    }

    std::string pick_command() {
        static const std::vector<std::string> commands{
            "npm test", "git status", "ls -la src", "make -j8", "grep -rn TODO src", "cargo build"};
        return commands[random_() % commands.size()];
    }

    Value pick_tool(const std::string& id, const std::string& command) {
        switch (random_() % 4) {
            case 0:
                return Map{
                    {"type", "tool_use"},
                    {"id", id},
                    {"name", "Read"},
                    {"input", Map{{"file_path", cwd_ + "/src/module" +
                                                    std::to_string(random_() % 50) + ".cpp"}}}};
            case 1:
                return Map{{"type", "tool_use"},
                           {"id", id},
                           {"name", "Edit"},
                           {"input", Map{{"file_path", cwd_ + "/src/module" +
                                                           std::to_string(random_() % 50) + ".cpp"},
                                         {"old_string", output(300)},
                                         {"new_string", output(320)}}}};
            default:
                return Map{{"type", "tool_use"},
                           {"id", id},
                           {"name", "Bash"},
                           {"input", Map{{"command", command}, {"description", "Run it"}}}};
        }
    }

    std::string output(std::size_t size) {
        static const std::string text =
            "    for (const auto& entry : entries) {\n        if (entry.valid()) total += "
            "entry.size();\n    }\n"
            "src/module.cpp:42: warning: unused variable 'x' [-Wunused-variable]\n\t\"quoted\" \\ "
            "path\n";
        std::string out;
        while (out.size() < size) out += text;
        out.resize(size);
        return out;
    }

    std::string session_id_;
    std::string cwd_;
    std::mt19937 random_;
    long counter_ = 0;
};

double user_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec) / 1e6;
}

struct Timing {
    double wall = 0;
    double user = 0;
};

template <class Work>
Timing best_of(int runs, Work&& work) {
    Timing best{1e9, 1e9};
    for (int i = 0; i < runs; ++i) {
        const double user_start = user_seconds();
        const auto wall_start = std::chrono::steady_clock::now();
        work();
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
        best.wall = std::min(best.wall, wall);
        best.user = std::min(best.user, user_seconds() - user_start);
    }
    return best;
}

void report(const char* what, double megabytes, const Timing& timing) {
    std::printf("%-40s %8.1f MB  wall %7.3f s (%7.1f MB/s)  user %7.3f s (%7.1f MB/s)\n", what,
                megabytes, timing.wall, megabytes / timing.wall, timing.user,
                megabytes / std::max(timing.user, 1e-6));
}

std::string session_id(int n) {
    char id[40];
    std::snprintf(id, sizeof id, "5e551011-aaaa-4bbb-8ccc-%012d", n);
    return id;
}

}  // namespace

int main(int argc, char** argv) {
    const double walk_megabytes = argc > 1 ? std::atof(argv[1]) : 50.0;
    const int scanned = argc > 2 ? std::atoi(argv[2]) : 300;

    char home_template[] = "/tmp/claude-walk-bench-XXXXXX";
    const fs::path home = mkdtemp(home_template);
    setenv("HOME", home.c_str(), 1);
    const fs::path repo = home / "work" / "repo";
    fs::create_directories(repo / ".git");
    std::string folder = repo.string();
    for (char& c : folder) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
    const fs::path project = home / ".claude" / "projects" / folder;
    fs::create_directories(project);

    // One transcript just under the walk's size limit.
    const fs::path walked = project / (session_id(0) + ".jsonl");
    {
        Generator generator(session_id(0), repo.string(), 1);
        std::ofstream out(walked, std::ios::binary);
        const double limit = std::min(walk_megabytes * 1e6,
                                      static_cast<double>(claude_code::MAX_SESSION_BYTES) - 1e5);
        for (std::size_t written = 0; written < limit;) {
            const std::string turn = generator.turn();
            out << turn;
            written += turn.size();
        }
    }
    const double walked_mb = static_cast<double>(fs::file_size(walked)) / 1e6;
    std::size_t calls = 0;
    report("walk of one transcript", walked_mb,
           best_of(3, [&] { calls = claude_code::walk_session(walked)->totals.api_calls; }));
    std::printf("  (%zu API calls counted)\n", calls);

    // Many smaller transcripts for the commit-mention scan; every fiftieth commits and prints the
    // new commit's id.
    std::mt19937 random(7);
    std::vector<std::string> shas;
    adapter::CommitTimes commit_times;
    for (int i = 0; i < 20; ++i) {
        std::string sha;
        for (int digit = 0; digit < 40; ++digit) sha += "0123456789abcdef"[random() % 16];
        // The first a minute after the generated lines' time stamp, the others much later.
        commit_times[sha] = 1752487260.0 + 1000.0 * i;
        shas.push_back(std::move(sha));
    }
    double scanned_mb = 0;
    for (int n = 1; n <= scanned; ++n) {
        Generator generator(session_id(n), repo.string(), static_cast<unsigned>(n));
        std::ofstream out(project / (session_id(n) + ".jsonl"), std::ios::binary);
        for (int turn = 0; turn < 40; ++turn) {
            const bool commits = n % 50 == 0 && turn == 20;
            out << (commits ? generator.turn(
                                  "git commit -m 'Fix the build' && git log -1 --format=%H",
                                  shas[static_cast<std::size_t>(n / 50) % shas.size()] + "\n")
                            : generator.turn());
        }
        out.flush();
        scanned_mb += static_cast<double>(out.tellp()) / 1e6;
    }
    adapter::ShaSessions found;
    report("commit-mention scan", scanned_mb, best_of(3, [&] {
               found =
                   claude_code::scan_sessions_mentioning(repo, shas, std::nullopt, commit_times);
           }));
    std::printf("  (%d transcripts, %zu commits attributed)\n", scanned, found.size());

    fs::remove_all(home);
    return 0;
}
