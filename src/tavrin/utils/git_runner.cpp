#include "tavrin/utils/git_runner.hpp"

namespace tavrin::git_runner {

namespace fs = std::filesystem;

namespace {

// `git -C <root>`, and unless the caller searches from there, the repository's git folder and
// work tree named: git asks nothing of the folders it would otherwise search.
void name_repository(std::vector<std::string>& argv, const Request& request) {
    std::error_code error;
    fs::path root = fs::absolute(*request.root, error);
    if (error) root = *request.root;
    argv.insert(argv.end(), {"-C", root.string()});
    if (request.search_upwards) return;
    argv.push_back("--git-dir=" + (root / ".git").string());
    argv.push_back("--work-tree=" + root.string());
}

}  // namespace

Outcome run(const Request& request) {
    std::vector<std::string> argv{"git", "-c", std::string(SAFE_BARE_REPOSITORY)};
    subprocess::Options options{.input = request.input, .timeout = request.limit};
    if (request.root) {
        name_repository(argv, request);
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
