#include "tavrin/core/git_identity.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "tavrin/utils/json.hpp"
#include "tavrin/utils/sha256.hpp"
#include "tavrin/utils/subprocess.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::git_identity {
namespace {

constexpr std::chrono::seconds AUTHOR_QUERY_LIMIT{5};
// These run inside commit hooks: a git stuck on a lock or a huge index must not hold the
// commit forever. A staged diff of any reasonable size is done well within this.
constexpr std::chrono::seconds HOOK_GIT_LIMIT{30};

subprocess::Result run_git(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = subprocess::run(argv, {.timeout = HOOK_GIT_LIMIT});
    if (!result) throw GitUnavailable("git " + std::string(subprocess::describe(result.error())));
    if (result->timed_out)
        throw GitUnavailable(fmt::format("git {} did not finish within {} seconds", args.front(),
                                         HOOK_GIT_LIMIT.count()));
    return *result;
}

std::string trimmed_text(std::string_view bytes) {
    return std::string(text::strip(text::decode_replacing(bytes)));
}

// A git configuration value in `repo_root`: the trimmed text, "" when unset, none when git
// could not run there or ran out of time.
std::optional<std::string> config_value(const std::filesystem::path& repo_root,
                                        const std::string& key) {
    auto result =
        subprocess::run({"git", "config", key}, {.cwd = repo_root, .timeout = AUTHOR_QUERY_LIMIT});
    if (!result || result->timed_out) return std::nullopt;
    return trimmed_text(result->out);
}

std::string environment_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::string read_all_standard_input() {
    std::string data;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n > 0) {
            data.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            return data;
        }
    }
}

}  // namespace

std::string diff_hash(std::string_view diff) {
    Sha256 digest;
    std::size_t start = 0;
    for (std::size_t i = 0; i + 1 < diff.size(); ++i) {
        if (diff[i] == '\r' && diff[i + 1] == '\n') {
            digest.update(diff.substr(start, i - start));
            start = i + 1;
        }
    }
    digest.update(diff.substr(start));
    return digest.hex_digest();
}

std::string get_staged_diff_hash() { return diff_hash(run_git({"diff", "--staged"}).out); }

std::string get_git_user_name() {
    const std::string name = trimmed_text(run_git({"config", "user.name"}).out);
    return name.empty() ? "unknown" : name;
}

std::optional<Map> detect_git_author(const std::filesystem::path& repo_root) {
    auto name = config_value(repo_root, "user.name");
    if (!name) return std::nullopt;
    auto email = config_value(repo_root, "user.email");
    if (!email) return std::nullopt;
    if (name->empty()) name = environment_or_empty("GIT_AUTHOR_NAME");
    if (email->empty()) email = environment_or_empty("GIT_AUTHOR_EMAIL");
    if (name->empty() && email->empty()) return std::nullopt;
    Map author;
    if (!name->empty()) author.set("git_author_name", *name);
    if (!email->empty()) author.set("git_author_email", *email);
    return author;
}

std::optional<Map> read_hook_payload() {
    if (::isatty(STDIN_FILENO)) return std::nullopt;
    const std::string input = read_all_standard_input();
    if (!text::is_valid_utf8(input) || text::strip(input).empty()) return std::nullopt;
    auto payload = json::try_parse(input);
    if (!payload || !payload->is_map()) return std::nullopt;
    return payload->as_map();
}

}  // namespace tavrin::git_identity
