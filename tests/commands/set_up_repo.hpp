#pragma once
// A fresh repository set up as a new user sets it up: a CLAUDE.md, an origin remote and
// `tavrin setup </dev/null`, with the built binary on the search path so that the installed git
// hooks find it, in a temporary HOME signed in to the loopback service.

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/cli_runner.hpp"
#include "support/fake_service.hpp"
#include "support/in_process_cli.hpp"
#include "support/piped_process.hpp"
#include "support/temp.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/subprocess.hpp"

namespace tavrin::test {

struct GitRun {
    int exit_code = -1;
    std::string output;  // standard output, then standard error (where hooks print)
};

class SetUpRepo {
  public:
    static constexpr const char* API_KEY = "key-e2e";
    static constexpr const char* ORIGIN = "https://git.example.com/acme/api.git";

    SetUpRepo() : repo_(/*with_initial_commit=*/false) {
        fs::create_symlink(tavrin_binary(), bin_ / "tavrin");
        repo_.write("CLAUDE.md", "# Project notes\n");
        repo_.git({"remote", "add", "origin", ORIGIN});
        setup_run_ = tavrin({"setup"});
    }

    const TempRepo& repo() const { return repo_; }
    const fs::path& root() const { return repo_.path(); }
    fs::path operator/(const fs::path& relative) const { return repo_ / relative; }
    const TempHome& home() const { return home_; }
    const FakeService& service() const { return service_; }
    FakeService& service() { return service_; }
    // What `tavrin setup` printed when the repository was set up.
    const CliResult& setup_run() const { return setup_run_; }

    Env env(Env extra = {}) const {
        Env all = home_.env();
        all.emplace_back("PATH", bin_.path().string() + ":/usr/bin:/bin");
        all.emplace_back("TAVRIN_API_KEY", API_KEY);
        all.emplace_back("TAVRIN_API_URL", service_.url());
        all.emplace_back("COLUMNS", "400");  // wide enough that no table cell wraps
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    }
    // The built binary in the repository root, standard input not a terminal (/dev/null).
    CliResult tavrin(const std::vector<std::string>& args) const {
        return run_tavrin_in_process(args, {.cwd = root(), .env = env()});
    }
    // `tavrin attest` for what is staged, as the gate's message tells a person to run it, with
    // the staged diff's hash worked out as the gate works it out (a CR that ends a line dropped).
    CliResult attest(const std::string& summary) const { return tavrin(attest_args(summary)); }
    // The arguments of that `tavrin attest`, for a test that runs it in a process of its own.
    std::vector<std::string> attest_args(const std::string& summary) const {
        const GitRun hash =
            shell("git diff --staged | LC_ALL=C sed $'s/\\r$//' | shasum -a 256 | cut -d' ' -f1");
        const std::string staged_hash = hash.output.substr(0, hash.output.find('\n'));
        return {"attest",
                "--staged-diff-hash",
                staged_hash,
                "--model",
                "claude-opus-4-6",
                "--summary",
                summary,
                "--provenance",
                R"({"type": "ad-hoc"})",
                "--rules",
                R"({"checked": true, "applicable": []})",
                "--arch-changes",
                R"({"architecture": {"changed": false}, "data_model": {"changed": false},
                 "data_flows": {"changed": false}, "rules": {"changed": false},
                 "capabilities": {"changed": false}, "surface_area": {"changed": false},
                 "external_services": {"changed": false}, "tech_stack": {"changed": false}})"};
    }
    // The MCP server's `sync` tool called once, from a server of its own as an agent runs it;
    // what the server wrote, its standard error last, and its exit status.
    CliResult sync_through_mcp() const {
        const Map initialize{{"jsonrpc", "2.0"},
                             {"id", 1},
                             {"method", "initialize"},
                             {"params", Map{{"protocolVersion", "2025-06-18"}}}};
        const Map initialized{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
        const Map sync{{"jsonrpc", "2.0"},
                       {"id", 2},
                       {"method", "tools/call"},
                       {"params", Map{{"name", "sync"}, {"arguments", Map{}}}}};
        // Its standard error is kept in a file; the input ends only once the sync has answered,
        // since a call still running then is stopped unanswered.
        const TempDir kept;
        const fs::path said = kept / "mcp-serve.err";
        PipedProcess server({"/bin/sh", "-c", "exec \"$0\" mcp serve 2>\"$1\"",
                             tavrin_binary().string(), said.string()},
                            root(), env());
        for (const Map& message : {initialize, initialized, sync})
            server.write(json::dump(Value(message), {.layout = json::Layout::compact}) + "\n");
        CliResult result;
        while (const auto line = server.read_line(std::chrono::minutes(2))) {
            result.out += *line + "\n";
            if (json::parse(*line)["id"] == Value(2)) break;
        }
        server.close_input();
        result.exit_code = server.wait_for_exit(std::chrono::seconds(10)).value_or(-1);
        result.err = read_file(said);
        return result;
    }
    GitRun shell(const std::string& command) const {
        auto result = subprocess::run({"bash", "-c", command}, {.cwd = root()});
        if (!result || !result->ok()) throw std::runtime_error(command + " failed");
        return {result->exit_code, result->out};
    }
    // `git <args>` as the user types it, through the installed hooks.
    GitRun git(const std::vector<std::string>& args, Env extra = {}) const {
        std::vector<std::string> argv{"git"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto result = subprocess::run(
            argv,
            {.cwd = root(), .env = env(std::move(extra)), .timeout = std::chrono::seconds(60)});
        if (!result || result->timed_out) throw std::runtime_error("git did not finish");
        return {result->exit_code, result->out + result->err};
    }

  private:
    TempHome home_;
    TempRepo repo_;
    TempDir bin_;
    FakeService service_;
    CliResult setup_run_;
};

}  // namespace tavrin::test
