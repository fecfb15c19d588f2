#pragma once
// What the benchmarks that run the tavrin binary share: their command line (the binary, then how
// many runs) and a repository linked to project 12, the one the loopback services answer for, in
// a throw-away folder.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/subprocess.hpp"

namespace bench {

struct BinaryBench {
    std::string tavrin;  // the binary, as an absolute path
    int runs = 1;
    std::filesystem::path work;  // the throw-away folder, named for the benchmark and this process
    std::filesystem::path repo;  // work/repo, not made yet
};

// The benchmark's command line `<tavrin binary> [runs]`; none, after the usage line, without a
// binary.
inline std::optional<BinaryBench> binary_bench(int argc, char** argv, int default_runs,
                                               const std::string& name) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <tavrin binary> [runs]\n", argv[0]);
        return std::nullopt;
    }
    BinaryBench bench{
        .tavrin = std::filesystem::absolute(argv[1]).string(),
        .runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : default_runs,
        .work = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))};
    bench.repo = bench.work / "repo";
    return bench;
}

// The environment of the commands a benchmark runs against its loopback service: a home of
// their own in the throw-away folder, an API key, no platform skills install and no system git
// configuration.
inline void sign_in(const BinaryBench& bench) {
    setenv("HOME", bench.work.c_str(), 1);
    setenv("TAVRIN_API_KEY", "key", 1);
    setenv("TAVRIN_SKIP_PLATFORM_SKILLS", "1", 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
}

// A git repository at `repo` with one empty commit and the local configuration linking project
// 12; false when git failed.
inline bool make_linked_repository(const std::filesystem::path& repo) {
    std::filesystem::create_directories(repo);
    const auto git = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "git");
        const auto ran = tavrin::subprocess::run(args, {.cwd = repo});
        return ran && ran->ok();
    };
    const bool made = git({"init", "-q"}) && git({"-c", "user.name=b", "-c", "user.email=b@x",
                                                  "commit", "-q", "--allow-empty", "-m", "start"});
    std::filesystem::create_directories(tavrin::paths::config_yaml(repo).parent_path());
    std::ofstream(tavrin::paths::config_yaml(repo)) << "project_id: 12\n";
    return made;
}

}  // namespace bench
