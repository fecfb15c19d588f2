// The bootstrap's walks over a generated checkout (the directory tree, the content search and
// the path search): a source tree of nested folders and a large
// git-ignored build folder, 100,000 files in all, with a .gitignore of the usual kind (folder,
// extension and negation rules). Prints the wall time of each walk in milliseconds, best of
// three, and the size of what it produced.
//
//   bootstrap_bench [files, default 100000]

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tavrin/bootstrap/checkout_tools.hpp"
#include "tavrin/bootstrap/directory_tree.hpp"

using namespace tavrin;
namespace fs = std::filesystem;

namespace {

double best_of_three_ms(const std::function<void()>& work) {
    double best = 1e300;
    for (int run = 0; run < 3; ++run) {
        const auto start = std::chrono::steady_clock::now();
        work();
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

void touch(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Half the files in src/ (ten folders of ten folders of ten folders), half in the ignored
// generated/ folder.
void generate(const fs::path& root, long files) {
    touch(root / ".gitignore",
          "# build output\ngenerated/\n*.o\n*.tmp\n/coverage-report/\n**/cache/\n"
          "!src/keep.o\n.DS_Store\n*.pyc\nsecrets/\n");
    const long source_files = files / 2;
    for (long i = 0; i < source_files; ++i) {
        const fs::path folder = root / "src" / ("m" + std::to_string(i % 10)) /
                                ("p" + std::to_string(i / 10 % 10)) /
                                ("q" + std::to_string(i / 100 % 10));
        if (i < 1000) fs::create_directories(folder);
        touch(folder / ("file" + std::to_string(i) + (i % 7 == 0 ? ".o" : ".c")),
              "int value_" + std::to_string(i) + " = 1;\n");
    }
    for (long i = 0; i < files - source_files; ++i) {
        const fs::path folder = root / "generated" / ("g" + std::to_string(i % 50));
        if (i < 50) fs::create_directories(folder);
        touch(folder / ("obj" + std::to_string(i) + ".c"), "generated\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    const long files = argc > 1 ? std::atol(argv[1]) : 100'000;
    const fs::path root =
        fs::temp_directory_path() / ("bootstrap-bench-" + std::to_string(::getpid()));
    fs::create_directories(root);
    generate(root, files);

    std::size_t tree_bytes = 0;
    const double tree_ms = best_of_three_ms(
        [&] { tree_bytes = directory_tree::generate_directory_tree(root, 4).size(); });
    std::size_t deep_bytes = 0;
    const double deep_ms = best_of_three_ms(
        [&] { deep_bytes = directory_tree::generate_directory_tree(root, 64).size(); });
    const checkout_tools::BootstrapToolExecutor executor(root);
    std::string grep_answer;
    const double grep_ms = best_of_three_ms([&] {
        grep_answer = executor.grep_search(Value("value_4999[0-9] ="), Value("*.c"), Value(100));
    });
    std::string search_answer;
    const double search_ms = best_of_three_ms(
        [&] { search_answer = executor.search_files(Value("*file4999*"), Value(50)); });
    std::printf("files: %ld\n", files);
    std::printf("directory tree, depth 4:  %8.1f ms  (%zu bytes)\n", tree_ms, tree_bytes);
    std::printf("directory tree, depth 64: %8.1f ms  (%zu bytes)\n", deep_ms, deep_bytes);
    std::printf("grep_search, whole tree:  %8.1f ms  (%s)\n", grep_ms,
                grep_answer.substr(0, grep_answer.find('\n')).c_str());
    std::printf("search_files, whole tree: %8.1f ms  (%s)\n", search_ms,
                search_answer.substr(0, search_answer.find('\n')).c_str());
    fs::remove_all(root);
    return 0;
}
