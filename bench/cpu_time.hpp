#pragma once
// CPU time of the benchmark process, user and system: on a loaded machine the fairer figure
// beside the wall time.

#include <sys/resource.h>

namespace tavrin::bench {

inline double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace tavrin::bench
