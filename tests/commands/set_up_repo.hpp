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
#include "support/temp.hpp"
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
    CliResult attest(const std::string& summary) const {
        const GitRun hash =
            shell("git diff --staged | LC_ALL=C sed $'s/\\r$//' | shasum -a 256 | cut -d' ' -f1");
        const std::string staged_hash = hash.output.substr(0, hash.output.find('\n'));
        return tavrin({"attest", "--staged-diff-hash", staged_hash, "--model", "claude-opus-4-6",
                       "--summary", summary, "--provenance", R"({"type": "ad-hoc"})", "--rules",
                       R"({"checked": true, "applicable": []})", "--arch-changes",
                       R"({"architecture": {"changed": false}, "data_model": {"changed": false},
                 "data_flows": {"changed": false}, "rules": {"changed": false},
                 "capabilities": {"changed": false}, "surface_area": {"changed": false},
                 "external_services": {"changed": false}, "tech_stack": {"changed": false}})"});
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
