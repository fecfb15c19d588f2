#include "tavrin/agents/claude_code_discovery.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>

#include "tavrin/agents/adapter.hpp"
#include "tavrin/agents/claude_code_transcript.hpp"
#include "tavrin/settings/settings.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/codepoint.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/regex.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::claude_code {
namespace {

constexpr std::string_view TRANSCRIPT_SUFFIX = ".jsonl";
constexpr std::size_t REJECTED_ID_SHOWN = 50;  // characters of a rejected id that are logged

// What `path` names with links followed. A missing entry, a dangling link or a link loop reads
// as not_found; any other failure throws std::filesystem::filesystem_error.
fs::file_type entry_type(const fs::path& path) {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (!error) return status.type();
    if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory ||
        error == std::errc::too_many_symbolic_link_levels ||
        error == std::errc::bad_file_descriptor)
        return fs::file_type::not_found;
    throw fs::filesystem_error("cannot examine", path, error);
}

// Whether `entry_type` is `type`, for one entry among many: a failure skips that entry alone.
bool entry_is(const fs::path& path, fs::file_type type) {
    try {
        return entry_type(path) == type;
    } catch (const fs::filesystem_error& error) {
        best_effort::report("Examining a Claude Code project entry", error, {.audible = false});
        return false;
    }
}

bool is_directory_entry(const fs::path& path) { return entry_is(path, fs::file_type::directory); }

// A transcript is a regular file: a FIFO would stall its reader and a directory or a device
// holds no session, so such an entry is skipped like one that cannot be examined.
bool is_regular_entry(const fs::path& path) { return entry_is(path, fs::file_type::regular); }

// The names in `dir` in listing order, or none when it cannot be listed.
std::optional<std::vector<std::string>> directory_names(const fs::path& dir) {
    std::error_code error;
    fs::directory_iterator it(dir, error);
    std::vector<std::string> names;
    for (; !error && it != fs::directory_iterator(); it.increment(error))
        names.push_back(it->path().filename().string());
    if (error) return std::nullopt;
    return names;
}

std::string with_separator(const std::string& path) {
    return path + char(fs::path::preferred_separator);
}

bool is_transcript_name(std::string_view name) {
    return name.ends_with(TRANSCRIPT_SUFFIX) &&
           is_session_uuid(name.substr(0, name.size() - TRANSCRIPT_SUFFIX.size()));
}

// The transcript `session_id` in `dir`; a folder that cannot be examined holds none, so that it
// hides no other folder's transcript.
std::optional<fs::path> transcript_in(const fs::path& dir, const std::string& session_id) {
    fs::path candidate = dir / (session_id + std::string(TRANSCRIPT_SUFFIX));
    if (is_regular_entry(candidate)) return candidate;
    return std::nullopt;
}

std::optional<fs::path> current_session_file(const fs::path& repo_root) {
    const std::vector<fs::path> candidates = candidate_project_dirs(repo_root);
    if (candidates.empty()) return std::nullopt;
    const auto real_repo = adapter::resolved_text(repo_root);
    if (!real_repo) return std::nullopt;
    const std::vector<SessionFile> sessions = session_files_in(candidates, std::nullopt);
    const std::size_t verified = std::min(sessions.size(), MAX_SESSIONS_VERIFIED);
    for (std::size_t index = 0; index < verified; ++index) {
        if (transcript_belongs(sessions[index].path, *real_repo)) return sessions[index].path;
    }
    if (sessions.size() > MAX_SESSIONS_VERIFIED)
        log::debug("No session verified in the " + std::to_string(MAX_SESSIONS_VERIFIED) +
                   " newest of " + std::to_string(sessions.size()) + " candidates for " +
                   repo_root.string());
    return std::nullopt;
}

}  // namespace

bool is_session_uuid(std::string_view text) {
    static const regex::Regex uuid = regex::Regex::compile(UUID_RE, {.ignore_case = true}).value();
    const auto matched = uuid.match(text);
    return matched && matched->has_value();
}

std::optional<double> modified_seconds(const fs::path& path) {
    std::error_code error;
    const auto written = fs::last_write_time(path, error);
    if (error) return std::nullopt;
    const auto since_epoch = std::chrono::file_clock::to_sys(written).time_since_epoch();
    return std::chrono::duration<double>(since_epoch).count();
}

fs::path projects_root() { return settings::home_directory() / ".claude" / "projects"; }

std::string detail::project_key(std::string_view text) {
    std::string key;
    key.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t code_point = codepoint::next(text, pos);
        const bool kept = (code_point >= U'a' && code_point <= U'z') ||
                          (code_point >= U'A' && code_point <= U'Z') ||
                          (code_point >= U'0' && code_point <= U'9');
        key += kept ? static_cast<char>(code_point) : '-';
    }
    return key;
}

namespace {

// The project folders whose key is the repository's, or with `extensions` also extends it
// with "-"; links leading out of the projects root are dropped.
std::vector<fs::path> project_dirs_keyed_for(const fs::path& repo_root, bool extensions) {
    const fs::path projects = projects_root();
    if (entry_type(projects) != fs::file_type::directory) return {};
    const auto real_repo = adapter::resolved_text(repo_root);
    const auto real_projects = adapter::resolved_text(projects);
    if (!real_repo || !real_projects) return {};
    const std::string root_key = detail::project_key(*real_repo);
    const std::string inside_projects = with_separator(*real_projects);
    const auto names = directory_names(projects);
    if (!names) return {};
    std::vector<fs::path> candidates;
    for (const std::string& name : *names) {
        const std::string key = detail::project_key(name);
        if (key != root_key && !(extensions && key.starts_with(root_key + "-"))) continue;
        const fs::path dir = projects / name;
        if (!is_directory_entry(dir)) continue;
        const auto real_dir = adapter::resolved_text(dir);
        if (real_dir && real_dir->starts_with(inside_projects)) candidates.push_back(dir);
    }
    return candidates;
}

}  // namespace

std::vector<fs::path> candidate_project_dirs(const fs::path& repo_root) {
    return project_dirs_keyed_for(repo_root, true);
}

std::vector<fs::path> own_project_dirs(const fs::path& repo_root) {
    return project_dirs_keyed_for(repo_root, false);
}

std::vector<SessionFile> session_files_in(const std::vector<fs::path>& project_dirs,
                                          std::optional<double> since) {
    std::vector<SessionFile> sessions;
    for (const fs::path& dir : project_dirs) {
        const auto names = directory_names(dir);
        if (!names) continue;
        for (const std::string& name : *names) {
            if (!is_transcript_name(name)) continue;
            fs::path path = dir / name;
            if (!is_regular_entry(path)) continue;
            const auto modified = modified_seconds(path);
            if (!modified || (since && *modified < *since)) continue;
            sessions.push_back({*modified, std::move(path)});
        }
    }
    std::stable_sort(
        sessions.begin(), sessions.end(),
        [](const SessionFile& a, const SessionFile& b) { return a.modified > b.modified; });
    return sessions;
}

namespace {

// Whether `jsonl` belongs to the repository whose resolved root is `real_repo`. Its recorded
// working directory must be the root, or an existing directory below it that lies in no nested
// checkout; without a recorded directory the answer is `exact_dir` (whether the transcript's
// folder key equals the repository's key exactly).
bool session_belongs(const fs::path& jsonl, const std::string& real_repo, bool exact_dir) {
    const auto cwd = session_cwd(jsonl);
    if (!cwd) return exact_dir;
    const auto real_cwd = adapter::resolved_text(*cwd);
    if (!real_cwd) return false;
    if (*real_cwd == real_repo) return true;
    if (!real_cwd->starts_with(with_separator(real_repo))) return false;
    // A directory since removed proves nothing.
    if (!is_directory_entry(*real_cwd)) return false;
    return !detail::crosses_nested_checkout(*real_cwd, real_repo);
}

}  // namespace

bool transcript_belongs(const fs::path& jsonl, const std::string& real_repo) {
    const bool exact_dir = detail::project_key(jsonl.parent_path().filename().string()) ==
                           detail::project_key(real_repo);
    return session_belongs(jsonl, real_repo, exact_dir);
}

bool detail::crosses_nested_checkout(const std::string& real_cwd, const std::string& real_repo) {
    const fs::path stop(real_repo);
    for (fs::path probe(real_cwd); probe != stop && probe != probe.parent_path();
         probe = probe.parent_path()) {
        std::error_code error;
        const bool present = fs::exists(probe / ".git", error);
        if (present || error) return true;
    }
    return false;
}

namespace {

// The transcript named `session_id` (already a UUID) in the candidate folders, then in every
// other folder of the projects root.
std::optional<fs::path> session_file_by_id(const fs::path& repo_root,
                                           const std::string& session_id) {
    std::set<fs::path> seen;
    for (const fs::path& dir : candidate_project_dirs(repo_root)) {
        seen.insert(dir);
        if (auto found = transcript_in(dir, session_id)) return found;
    }
    const fs::path projects = projects_root();
    const auto names = directory_names(projects);
    if (!names) return std::nullopt;
    std::vector<fs::path> others;
    for (const std::string& name : *names) {
        fs::path dir = projects / name;
        if (!seen.contains(dir) && is_directory_entry(dir)) others.push_back(std::move(dir));
    }
    for (const fs::path& dir : others) {
        if (auto found = transcript_in(dir, session_id)) return found;
    }
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> resolve_session_file(const fs::path& repo_root,
                                             const std::optional<std::string>& session_id) {
    if (!session_id) return current_session_file(repo_root);
    if (!is_session_uuid(*session_id)) {
        log::debug("Rejecting non-UUID session_id: " +
                   repr(Value(text::first_code_points(*session_id, REJECTED_ID_SHOWN))));
        return std::nullopt;
    }
    return session_file_by_id(repo_root, *session_id);
}

}  // namespace tavrin::claude_code
