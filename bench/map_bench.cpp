// Reading and building large maps: a JSON object and a YAML mapping of many keys (as a cache,
// a transcript line or a hostile file can hold), and the map's own inserts and lookups. Prints
// the best of three runs in milliseconds by user CPU time.
//
//   map_bench [keys, default 200000]

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "tavrin/utils/json.hpp"
#include "tavrin/utils/value.hpp"
#include "tavrin/utils/yaml.hpp"

using namespace tavrin;

namespace {

double cpu_milliseconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec) * 1e3 +
           static_cast<double>(usage.ru_utime.tv_usec) * 1e-3;
}

double best_of_three(const std::function<void()>& work) {
    double best = 1e300;
    for (int run = 0; run < 3; ++run) {
        const double start = cpu_milliseconds();
        work();
        best = std::min(best, cpu_milliseconds() - start);
    }
    return best;
}

std::string key(long i) {
    return "key-" + std::to_string(i * 7919 % 1000003) + "-" + std::to_string(i);
}

}  // namespace

int main(int argc, char** argv) {
    const long keys = argc > 1 ? std::atol(argv[1]) : 200'000;
    Map map;
    for (long i = 0; i < keys; ++i) map.set(key(i), i);
    const std::string json_text = json::dump(Value(map));
    const std::string yaml_text = yaml::dump(Value(map), {.sort_keys = false});

    const double set_ms = best_of_three([&] {
        Map built;
        for (long i = 0; i < keys; ++i) built.set(key(i), i);
    });
    const double find_ms = best_of_three([&] {
        long found = 0;
        for (long i = 0; i < keys; ++i) found += map.find(key(i)) != nullptr;
        if (found != keys) std::abort();
    });
    const double json_ms = best_of_three([&] {
        if (json::parse(json_text).as_map().size() != static_cast<std::size_t>(keys)) std::abort();
    });
    const double yaml_ms = best_of_three([&] {
        if (yaml::load(yaml_text).as_map().size() != static_cast<std::size_t>(keys)) std::abort();
    });
    std::printf(
        "%ld keys: Map::set %.0f ms, Map::find %.0f ms, JSON read %.0f ms (%.1f MB), "
        "YAML read %.0f ms (%.1f MB)\n",
        keys, set_ms, find_ms, json_ms, json_text.size() / 1e6, yaml_ms, yaml_text.size() / 1e6);
    return 0;
}
