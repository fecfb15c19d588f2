// `session status`: how an agent's turn ended, one line appended to a file of the agent's session
// under ~/.tavrin/user/session-status/. The session comes only from the identity the desktop app
// handed the agent when it started it (TAVRIN_SESSION_ID, TAVRIN_AGENT), never from an adapter's
// guess of the newest transcript, which can name another session: without that identity the
// line goes to a stable "unbound" file of the agent and the folder, so a status is never dropped
// and never attributed to a guessed session.

#include <algorithm>
#include <cstdlib>

#include "tavrin/agents/adapter.hpp"
#include "tavrin/agents/adapter_registry.hpp"
#include "tavrin/commands/session/session_cmd.hpp"
#include "tavrin/config/personal_tree.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/utils/atomic_file.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/codepoint.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/private_folder.hpp"
#include "tavrin/utils/sha256.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/time.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::session_cmd {
namespace {

constexpr std::string_view STATUS_FOLDER = "session-status";
constexpr std::size_t CWD_HASH_LENGTH = 12;

bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

bool is_filename_safe(char32_t cp) {
    return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') ||
           cp == '.' || cp == '_' || cp == '-';
}

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// The agent of a line without a session: the one TAVRIN_AGENT names, else the agent this process
// runs under, else "unknown".
std::string unbound_agent(const std::optional<std::string>& agent) {
    if (agent) return adapter_registry::normalize_agent_name(*agent);
    return best_effort::guarded(
        []() -> std::string {
            const adapter::AgentAdapter* detected = adapter_registry::detect_active_agent();
            return detected ? detected->name() : "unknown";
        },
        [](const std::exception& error) -> std::string {
            best_effort::report("the agent of the status line", error, {.audible = false});
            return "unknown";
        });
}

std::string status_line(const std::string& status_value, const std::optional<std::string>& note) {
    Map line{{"ts", time::utc_stamp_now()}, {"status", status_value}};
    if (const auto cleaned = detail::sanitize_note(note); cleaned && !cleaned->empty())
        line.set("note", *cleaned);
    return json::dump(Value(std::move(line)),
                      {.layout = json::Layout::compact, .ensure_ascii = true}) +
           "\n";
}

void append_line(const std::string& line) {
    const fs::path file = detail::status_file_path();
    // Owner-only, like the personal tree's own files: the notes may say what the user works on.
    private_folder::prepare(file.parent_path());
    if (auto appended = atomic_file::append_to_file(file, line, private_folder::OWNER_ONLY_FILE);
        !appended)
        throw fs::filesystem_error("cannot append to", file, appended.error());
}

[[noreturn]] void reject_status(const std::string& status_value) {
    std::string valid;
    for (std::string_view status : VALID_STATUSES)
        valid += (valid.empty() ? "" : ", ") + std::string(status);
    throw errors::CommandError(errors::FailureLine::console,
                               "invalid status " + output::escape(repr(Value(status_value))) +
                                   " \u2014 must be one of: " + valid);
}

}  // namespace

namespace detail {

std::optional<std::string> sanitize_note(const std::optional<std::string>& note) {
    if (!note) return std::nullopt;
    std::string cleaned;
    std::size_t kept = 0;
    for (std::size_t pos = 0; pos < note->size() && kept < NOTE_MAX_LEN;) {
        const std::size_t start = pos;
        if (is_control(codepoint::next(*note, pos))) continue;
        cleaned.append(*note, start, pos - start);
        ++kept;
    }
    return cleaned;
}

std::optional<std::string> sanitize_filename_part(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    const std::string_view stripped = text::strip(*value);
    std::string safe;
    for (std::size_t pos = 0; pos < stripped.size();) {
        const char32_t cp = codepoint::next(stripped, pos);
        safe += is_filename_safe(cp) ? static_cast<char>(cp) : '-';
    }
    std::string trimmed(text::strip(safe, "-"));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::string cwd_hash() {
    return sha256_hex(fs::canonical(fs::current_path()).string()).substr(0, CWD_HASH_LENGTH);
}

fs::path status_file_path() {
    const fs::path folder = personal_tree::user_dir() / STATUS_FOLDER;
    const auto session_id = sanitize_filename_part(environment("TAVRIN_SESSION_ID"));
    const auto agent = sanitize_filename_part(environment("TAVRIN_AGENT"));
    if (session_id && agent)
        return folder /
               (adapter_registry::normalize_agent_name(*agent) + "-" + *session_id + ".jsonl");
    return folder / (unbound_agent(agent) + "-unbound-" + cwd_hash() + ".jsonl");
}

}  // namespace detail

void status_cmd(const std::string& status_value, const std::optional<std::string>& note) {
    if (std::find(VALID_STATUSES.begin(), VALID_STATUSES.end(), status_value) ==
        VALID_STATUSES.end())
        reject_status(status_value);
    const std::string line = status_line(status_value, note);
    // The help promises a zero exit for everything but an invalid status: a line that cannot be
    // written is said on standard error, and the success line is left out.
    const bool recorded = best_effort::guarded(
        [&] {
            append_line(line);
            return true;
        },
        [](const std::exception& error) {
            log::error("session status not recorded: " + std::string(error.what()));
            return false;
        });
    if (recorded) output::success("status recorded: " + status_value);
}

}  // namespace tavrin::session_cmd
