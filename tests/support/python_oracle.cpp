/*
 * Answers questions for tests by running the system Python as a child process. One function probes
 * once whether the interpreter and its modules load, one runs a script and turns each kind of
 * failure into an exception, and one cuts a script's output into lines.
 */
#include "support/python_oracle.hpp"

#include <chrono>
#include <stdexcept>

#include "tavrin/utils/subprocess.hpp"

namespace tavrin::test {

bool python_oracle_available() {
    // A function-local static: the probe's interpreter starts at most once per process, and later
    // calls return the stored answer.
    static const bool available = [] {
        const auto probe = subprocess::run({SYSTEM_PYTHON, "-c", "import yaml, jsonschema"},
                                           {.timeout = std::chrono::seconds(30)});
        return probe && probe->ok();
    }();
    return available;
}

std::string run_python(const std::string& script, const std::string& input) {
    subprocess::Options options;
    options.input = input;
    options.timeout = std::chrono::seconds(60);
    // Keep the interpreter's own streams in UTF-8 whatever the test environment's locale.
    options.env = {{"PYTHONIOENCODING", "utf-8"}, {"PYTHONUTF8", "1"}};
    const auto result = subprocess::run({SYSTEM_PYTHON, "-c", script}, options);
    // An empty result has no fields to read, so this check comes first.
    if (!result) throw std::runtime_error("cannot start " + std::string(SYSTEM_PYTHON));
    if (result->timed_out) throw std::runtime_error("python did not finish within 60 seconds");
    if (!result->ok()) throw std::runtime_error("python failed: " + result->err);
    return result->out;
}

std::vector<std::string> output_lines(const std::string& output) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // "a\n\nb" gives "a" and "", and the unfinished "b" is left out.
    for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(output.substr(start, end - start));
    return lines;
}

}  // namespace tavrin::test
