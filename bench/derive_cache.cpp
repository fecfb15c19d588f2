// Writes the derived files of a repository's cached map, rules and state as a sync leaves them
// in the user's folder under HOME, for the shell benchmarks whose caches are generated
// (bench/state_cache.py) rather than synced. A bench helper, not a measurement.
//
//   derive_cache <repository root>

#include <cstdio>
#include <filesystem>
#include <string_view>

#include "tavrin/services/context_cache/cached_documents.hpp"
#include "tavrin/services/context_cache/derived_document.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/bounded_file.hpp"

namespace fs = std::filesystem;
using namespace tavrin;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: derive_cache <repository root>\n");
        return 2;
    }
    const fs::path root = fs::absolute(argv[1]);
    for (std::string_view name : {paths::MAP_FILE, paths::RULES_FILE, paths::STATE_FILE}) {
        const fs::path document = paths::resolve(root, name);
        const auto text = bounded_file::read(document, bounded_file::CACHE_MAX_BYTES);
        if (!text) continue;
        if (const auto mapping = context_cache::cached_map_of(*text))
            context_cache::write_derived(document, *text, *mapping);
    }
    return 0;
}
