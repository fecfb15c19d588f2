#include "tavrin/core/git_identity.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "tavrin/utils/git_runner.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/sha256.hpp"
#include "tavrin/utils/terminal.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::git_identity {
namespace {

constexpr std::chrono::seconds AUTHOR_QUERY_LIMIT{5};
// These run inside commit hooks: a git stuck on a lock or a huge index must not hold the
// commit forever. A staged diff of any reasonable size is done well within this.
constexpr std::chrono::seconds HOOK_GIT_LIMIT{30};

// git in the current directory with the environment as it is: the answer the user's own git
// gives there.
subprocess::Result run_git(const std::vector<std::string>& args) {
    auto result = git_runner::run({.args = args, .limit = HOOK_GIT_LIMIT});
    if (!result) throw GitUnavailable("git " + std::string(subprocess::describe(result.error())));
    if (result->timed_out)
        throw GitUnavailable(fmt::format("git {} did not finish within {} seconds", args.front(),
                                         HOOK_GIT_LIMIT.count()));
    return *result;
}

std::string trimmed_text(std::string_view bytes) {
    return std::string(text::strip(text::decode_replacing(bytes)));
}

struct ConfiguredIdentity {
    std::string name;
    std::string email;
};

// user.name and user.email as git's configuration in `repo_root` has them (the last value of a
// key set more than once, trimmed, "" when unset), asked in one run: this runs inside commit
// hooks. None when git could not run there, could not enter it or ran out of time.
std::optional<ConfiguredIdentity> configured_identity(const std::filesystem::path& repo_root) {
    auto result =
        git_runner::run({.root = repo_root,
                         .args = {"config", "-z", "--get-regexp", R"(^user\.(name|email)$)"},
                         .limit = AUTHOR_QUERY_LIMIT});
    // Status 1 is git's "no such key"; anything else (a root git cannot enter) is no answer.
    const bool answered = result && !result->timed_out && result->term_signal == 0 &&
                          (result->exit_code == 0 || result->exit_code == 1);
    if (!answered) return std::nullopt;
    ConfiguredIdentity identity;
    // Each entry is the key, a line feed and the value, ended by a NUL byte.
    for (std::string_view entry : text::split(result->out, std::string_view("\0", 1))) {
        const auto newline = entry.find('\n');
        if (newline == std::string_view::npos) continue;
        const std::string value = trimmed_text(entry.substr(newline + 1));
        if (entry.substr(0, newline) == "user.name") identity.name = value;
        if (entry.substr(0, newline) == "user.email") identity.email = value;
    }
    return identity;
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
    const auto configured = configured_identity(repo_root);
    if (!configured) return std::nullopt;
    const std::string name =
        configured->name.empty() ? environment_or_empty("GIT_AUTHOR_NAME") : configured->name;
    const std::string email =
        configured->email.empty() ? environment_or_empty("GIT_AUTHOR_EMAIL") : configured->email;
    if (name.empty() && email.empty()) return std::nullopt;
    Map author;
    if (!name.empty()) author.set("git_author_name", name);
    if (!email.empty()) author.set("git_author_email", email);
    return author;
}

std::optional<Map> read_hook_payload() {
    if (terminal::is_terminal(terminal::STANDARD_INPUT)) return std::nullopt;
    const std::string input = read_all_standard_input();
    if (!text::is_valid_utf8(input) || text::strip(input).empty()) return std::nullopt;
    auto payload = json::try_parse(input);
    if (!payload || !payload->is_map()) return std::nullopt;
    return payload->as_map();
}

}  // namespace tavrin::git_identity
