#pragma once
// Timing of repeated calls for the benchmarks: the median and slowest wall time of several runs,
// and the median CPU time (user and system) of the process, the fairer figure on a loaded
// machine.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

inline double cpu_milliseconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

struct Figures {
    double wall_median = 0;
    double wall_slowest = 0;
    double cpu_median = 0;
};

template <class Work>
Figures time_runs(int runs, Work&& work) {
    std::vector<double> walls;
    std::vector<double> cpus;
    for (int i = 0; i < runs; ++i) {
        const double cpu_start = cpu_milliseconds();
        const auto start = std::chrono::steady_clock::now();
        work();
        walls.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
        cpus.push_back(cpu_milliseconds() - cpu_start);
    }
    std::sort(walls.begin(), walls.end());
    std::sort(cpus.begin(), cpus.end());
    return {walls[walls.size() / 2], walls.back(), cpus[cpus.size() / 2]};
}

// One line: what was timed, its figures in milliseconds, and what the call gave.
inline void report(const char* what, const Figures& figures, const std::string& result) {
    std::printf("%-34s wall median %8.3f ms, slowest %8.3f ms; CPU median %8.3f ms  (%s)\n", what,
                figures.wall_median, figures.wall_slowest, figures.cpu_median, result.c_str());
}

}  // namespace bench
