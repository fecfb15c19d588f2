// The command gate over long commands and many cached patterns, and the plan-path deduplication
// over slash-heavy paths: the inputs that once grew with the square of their size. Each line
// gives the size, the time and what the call answered. Run by hand
// (build/<tree>/bench/command_gate_bench); ctest never runs it.

#include <set>
#include <string>

#include "bench_timing.hpp"
#include "tavrin/commands/rules/rules_cmd.hpp"
#include "tavrin/services/architecture_index/architecture_index.hpp"

using namespace tavrin;

namespace {

std::string repeated(const std::string& piece, std::size_t times) {
    std::string text;
    text.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

std::string answer(const std::optional<Map>& document) {
    return document ? "a decision" : "no decision";
}

void gate(const char* what, const std::string& command, const Map* cache) {
    const Map no_config;
    std::optional<Map> document;
    const auto figures = bench::time_runs(3, [&] {
        document = rules_cmd::enforcement_payload(command, cache, no_config, "claude-code");
    });
    bench::report(what, figures,
                  std::to_string(command.size() / 1024) + " KB, " + answer(document));
}

}  // namespace

int main() {
    for (std::size_t kilobytes : {20, 160, 340, 4096}) {
        const std::string command = repeated("git ", kilobytes * 256) + "; git commit --no-verify";
        gate("git words, then --no-verify", command, nullptr);
    }
    std::string heredoc = "cat <<EOF\n";
    for (int i = 0; i < 8'000; ++i) heredoc += "git log | grep line " + std::to_string(i) + "\n";
    gate("heredoc of git lines", heredoc + "EOF\ngit commit --no-verify", nullptr);

    Map process;
    for (int i = 0; i < 10'000; ++i)
        process.set("runaway-" + std::to_string(i),
                    Map{{"enforcement", "block"}, {"command_pattern", "^(a+)+$"}});
    const Map cache{{"process", process}};
    gate("10,000 runaway patterns", repeated("a", 40) + "!", &cache);

    for (std::size_t slashes : {32'000, 100'000, 2'000'000}) {
        const std::string deep = repeated("a/", slashes) + "x.py";
        const std::set<std::string> paths{deep, "a/x.py", "x.py"};
        std::size_t kept = 0;
        const auto figures = bench::time_runs(
            3, [&] { kept = architecture_index::detail::deduplicate_paths(paths).size(); });
        bench::report(
            "plan path of many slashes", figures,
            std::to_string(deep.size() / 1024) + " KB, " + std::to_string(kept) + " kept");
    }
}
