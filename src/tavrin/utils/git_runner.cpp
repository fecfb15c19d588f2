#include "tavrin/utils/git_runner.hpp"

namespace tavrin::git_runner {

Outcome run(const Request& request) {
    std::vector<std::string> argv{"git"};
    subprocess::Options options{.input = request.input, .timeout = request.limit};
    if (request.root) {
        argv.insert(argv.end(), {"-C", request.root->string()});
        for (std::string_view name : REPOSITORY_LOCATION_VARIABLES)
            options.env.emplace_back(std::string(name), std::nullopt);
    }
    argv.insert(argv.end(), request.args.begin(), request.args.end());
    options.env.insert(options.env.end(), request.env.begin(), request.env.end());
    return subprocess::run(argv, options);
}

std::optional<std::string> output(const Request& request) {
    auto outcome = run(request);
    if (!outcome || !outcome->ok()) return std::nullopt;
    return std::move(outcome->out);
}

std::string command_line(const std::vector<std::string>& args) {
    std::string line = "git";
    for (const auto& arg : args) line += " " + arg;
    return line;
}

}  // namespace tavrin::git_runner
