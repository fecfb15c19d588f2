// The commit capture behind Claude Code's user-level post-tool row. It runs after every shell
// call of the agent, so the filters run cheapest first: the payload's shape and the command
// before any file access, the set-up test before any git process, the freshness of HEAD before
// the capture, and the network only after a record was newly written.

#include <charconv>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>

#include "tavrin/commands/attest/attest_cmd.hpp"
#include "tavrin/commands/common/hook_output.hpp"
#include "tavrin/core/git_identity.hpp"
#include "tavrin/core/invocation_context.hpp"
#include "tavrin/core/local_config.hpp"
#include "tavrin/core/repository_root.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/services/commits/capture.hpp"
#include "tavrin/services/commits/commits.hpp"
#include "tavrin/services/detached_sync.hpp"
#include "tavrin/services/full_sync.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/regex.hpp"

namespace tavrin::attest_cmd {
namespace {

const regex::Regex& git_commit_pattern() {
    static const regex::Regex pattern = *regex::Regex::compile(R"(\bgit\b.*\bcommit\b)");
    return pattern;
}

bool is_nonzero_integer(const Value* value) {
    return value && ((value->is_int() && value->as_int() != 0) || value->is_big_int());
}

// Whether the payload is a Bash call that ran a git commit and completed cleanly.
bool is_successful_commit_call(const Map& payload) {
    if (payload.text("tool_name") != "Bash") return false;
    const Map* input = payload.find_map("tool_input");
    const std::optional<std::string> command = input ? input->text("command") : std::nullopt;
    return command && detail::is_git_commit(*command) && !detail::tool_failed(payload);
}

std::optional<fs::path> repository_of(const Map& payload) {
    const std::optional<std::string> cwd = payload.text("cwd");
    return repository_root::find_repo_root(cwd && !cwd->empty() ? fs::path(*cwd)
                                                                : fs::current_path());
}

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Every pending record goes up, as after a post-commit hook; an unlinked repository costs no
// request: its records wait for the next sync. Whether an answer was too long for the hook.
bool upload(const fs::path& root) {
    bool dropped = false;
    best_effort::run("attestation upload from the commit hook",
                     [&] {
                         dropped = full_sync::sync_repository(
                                       full_sync::Road::POST_TOOL_HOOK,
                                       invocation_context::resolve_session(false, root))
                                       .answer_dropped;
                     },
                     {.audible = false});
    return dropped;
}

// The one line the agent reads: how to attach an attestation to the commit it just made.
void nudge(const std::string& sha) {
    const std::string short_sha = sha.substr(0, 7);
    const std::string text =
        "tavrin recorded commit " + short_sha +
        " without an attestation. Write .tavrin/.commit-attestation.yaml for it (format: "
        "`tavrin attest --example`), then run `tavrin attest add --commit " +
        short_sha + "` to attach it. Skip if this commit was intentionally unattested.";
    const auto document = hook_output::render_hook_context("claude-code", "PostToolUse", text);
    if (document) std::cout << json::dump(Value(*document)) << "\n" << std::flush;
}

void capture(const std::optional<std::string>& agent) {
    const std::optional<Map> payload = git_identity::read_hook_payload();
    if (!payload || !is_successful_commit_call(*payload)) return;
    const std::optional<fs::path> root = repository_of(*payload);
    if (!root || !local_config::local_config_exists(*root)) return;
    if (!detail::head_is_fresh(*root, now_seconds())) return;
    const commits::BackfillResult result =
        commits::capture_commit(repository_files::RepositoryFiles(*root), "HEAD",
                                {.session_id = payload->text("session_id"), .agent = agent});
    // Only a newly written record goes on: whichever trigger saw the commit first already
    // uploaded and nudged for it.
    if (!result.written) return;
    const bool dropped = upload(*root);
    if (!result.attested) nudge(result.commit);
    // Once the agent has its answer: what the hook could not take, a sync of its own takes.
    if (dropped) detached_sync::start(*root);
}

}  // namespace

void add_from_hook(const std::optional<std::string>& agent) {
    output::use_standard_error_for_console();
    // The agent's shell call already succeeded: a capture that breaks must not fail it, but the
    // commit then has no record, so the user hears of it on standard error.
    best_effort::run("the commit record from the agent's shell call", [&] { capture(agent); });
}

namespace detail {

bool is_git_commit(std::string_view command) {
    const auto found = git_commit_pattern().search(command);
    return found && found->has_value();
}

bool tool_failed(const Map& payload) {
    const Map* response = payload.find_map("tool_response");
    if (response == nullptr) return false;
    const Value* interrupted = response->find("interrupted");
    if (interrupted && interrupted->is_bool() && interrupted->as_bool()) return true;
    return is_nonzero_integer(response->find("exit_code")) ||
           is_nonzero_integer(response->find("exitCode"));
}

bool head_is_fresh(const fs::path& repo_root, double now) {
    const std::string committed = commits::git(repo_root, {"log", "-1", "--format=%ct", "HEAD"});
    std::int64_t seconds = 0;
    const char* end = committed.data() + committed.size();
    const auto [stop, error] = std::from_chars(committed.data(), end, seconds);
    if (committed.empty() || error != std::errc() || stop != end) return false;
    const double age = now - static_cast<double>(seconds);
    return age >= 0 && age <= FRESH_HEAD_SECONDS;
}

}  // namespace detail
}  // namespace tavrin::attest_cmd
