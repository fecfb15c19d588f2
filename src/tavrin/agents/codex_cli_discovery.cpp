#include "tavrin/agents/codex_cli_discovery.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <system_error>
#include <utility>

#include "tavrin/agents/adapter.hpp"
#include "tavrin/settings/settings.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/file_status.hpp"
#include "tavrin/utils/fnmatch.hpp"
#include "tavrin/utils/json_lines.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/unique_fd.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::codex_cli {
namespace {

static_assert(bounded_file::LineReader::PADDING >= json_lines::Decoder::PADDING);

using RolloutVisitor = std::function<bool(const Rollout&)>;

constexpr std::size_t REJECTED_ID_SHOWN = 50;  // characters of a rejected id that are logged
constexpr std::string_view SESSION_META = "session_meta";

std::string with_separator(const std::string& path) {
    return path + char(fs::path::preferred_separator);
}

struct FolderCloser {
    void operator()(DIR* folder) const { ::closedir(folder); }
};
using Folder = std::unique_ptr<DIR, FolderCloser>;

// Opens the folder `name` inside the folder `parent` (a descriptor, or AT_FDCWD for a path)
// without following a link in its place. A folder that may not be read, or that vanished or
// became something else since it was listed, holds nothing; any other failure is the caller's
// to see.
Folder open_folder(int parent, const char* name, const fs::path& path) {
    unique_fd::UniqueFd descriptor(
        ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!descriptor) {
        if (errno == EACCES || errno == ENOENT || errno == ENOTDIR || errno == ELOOP)
            return nullptr;
        throw fs::filesystem_error("cannot list", path,
                                   std::error_code(errno, std::generic_category()));
    }
    DIR* folder = ::fdopendir(descriptor.get());
    if (folder == nullptr)
        throw fs::filesystem_error("cannot list", path,
                                   std::error_code(errno, std::generic_category()));
    descriptor.release();  // the listing owns it now
    return Folder(folder);
}

double seconds_of(const struct stat& status) {
    return static_cast<double>(status.st_mtim.tv_sec) +
           static_cast<double>(status.st_mtim.tv_nsec) / 1e9;
}

// A walked entry that is a rollout: a regular file, or a link to one whose real location lies
// inside the tree (plain entries of the folders the walk enters lie inside it by construction).
// Its modification time when asked for and readable (links followed).
struct Found {
    bool rollout = false;
    std::optional<double> modified;
};

Found examine(int folder, const char* name, unsigned char type, const fs::path& path,
              const std::string& inside_root, bool want_time) {
    if (type != DT_REG && type != DT_LNK) return {};
    if (type == DT_REG && !want_time) return {.rollout = true};
    struct stat status {};
    if (::fstatat(folder, name, &status, 0) != 0) return {};  // vanished, or a dangling link
    if (!S_ISREG(status.st_mode)) return {};
    if (type == DT_LNK) {
        std::error_code error;
        const fs::path real = fs::canonical(path, error);
        if (error || !real.string().starts_with(inside_root)) return {};
    }
    return {.rollout = true, .modified = seconds_of(status)};
}

// Walks the open folder at `dir` as for_each_rollout does, reading each rollout's modification
// time through the folder's descriptor when `want_time`; false once `visit` asked to stop.
bool walk_folder(DIR* folder, const fs::path& dir, const fnmatch::Pattern& pattern,
                 const std::string& inside_root, bool want_time, const RolloutVisitor& visit) {
    const int descriptor = ::dirfd(folder);
    std::vector<std::string> subfolders;
    std::vector<Rollout> matches;
    while (true) {
        errno = 0;
        const dirent* entry = ::readdir(folder);
        if (entry == nullptr) break;
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            struct stat status {};
            if (::fstatat(descriptor, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = static_cast<unsigned char>(IFTODT(status.st_mode));
        }
        if (type == DT_DIR) {
            subfolders.emplace_back(name);
        } else if (pattern.matches(name)) {
            const fs::path path = dir / name;
            const Found found =
                examine(descriptor, entry->d_name, type, path, inside_root, want_time);
            if (found.rollout && (found.modified || !want_time))
                matches.push_back({found.modified.value_or(0.0), path});
        }
    }
    if (errno != 0)
        throw fs::filesystem_error("cannot list", dir,
                                   std::error_code(errno, std::generic_category()));
    for (const Rollout& match : matches)
        if (!visit(match)) return false;
    for (const std::string& name : subfolders) {
        const fs::path subfolder = dir / name;
        const Folder opened = open_folder(descriptor, name.c_str(), subfolder);
        if (opened && !walk_folder(opened.get(), subfolder, pattern, inside_root, want_time, visit))
            return false;
    }
    return true;
}

// Walks the sessions tree; nothing when it is missing.
void walk_rollouts(std::string_view pattern, bool want_time, const RolloutVisitor& visit) {
    const fs::path root = sessions_dir();
    if (!file_status::directory_at(root)) return;
    std::error_code error;
    const fs::path real_root = fs::canonical(root, error);
    if (error) return;
    // The sessions directory itself may be a link; the walk starts at its target.
    const Folder opened = open_folder(AT_FDCWD, real_root.c_str(), root);
    if (opened)
        walk_folder(opened.get(), root, fnmatch::Pattern(pattern),
                    with_separator(real_root.string()), want_time, visit);
}

// Rollouts found by id earlier in this process, by sessions directory and id: the commit
// capture asks for the current session and then for its telemetry, and the second question
// should not list the tree again.
std::map<std::pair<std::string, std::string>, fs::path>& remembered() {
    static std::map<std::pair<std::string, std::string>, fs::path> rollouts;
    return rollouts;
}

void remember(const std::string& session_id, const fs::path& path) {
    remembered()[{sessions_dir().string(), session_id}] = path;
}

// The remembered rollout of `session_id` while it is still a rollout of the tree.
std::optional<fs::path> remembered_rollout(const std::string& session_id) {
    const fs::path root = sessions_dir();
    const auto found = remembered().find({root.string(), session_id});
    if (found == remembered().end()) return std::nullopt;
    std::error_code error;
    const fs::path real_root = fs::canonical(root, error);
    if (error || !fs::is_regular_file(found->second, error)) return std::nullopt;
    const fs::path real = fs::canonical(found->second, error);
    if (error || !real.string().starts_with(with_separator(real_root.string())))
        return std::nullopt;
    return found->second;
}

// The names of the rollouts of one session.
std::string id_pattern(std::string_view session_id) {
    return "rollout-*-" + std::string(session_id) + ".jsonl";
}

// Two spellings of one directory: exactly equal, or on Windows equal but for the drive letter's
// case and the kind of separator.
bool same_directory(std::string_view a, std::string_view b, host_system::Family family) {
    if (family != host_system::Family::windows) return a == b;
    auto is_separator = [](char c) { return c == '\\' || c == '/'; };
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const bool drive = i == 0 && a.size() > 1 && a[1] == ':';
        if (is_separator(a[i]) && is_separator(b[i])) continue;
        if (drive ? std::tolower(static_cast<unsigned char>(a[i])) !=
                        std::tolower(static_cast<unsigned char>(b[i]))
                  : a[i] != b[i])
            return false;
    }
    return true;
}

// Reads lines of the rollout until `take` answers, handing it each line that decodes to a JSON
// object. Returns take's answer, or none at the end; `read_failed` tells whether the file could
// not be opened or read.
template <class Take>
std::optional<std::string> first_answer(const fs::path& path, std::string_view must_contain,
                                        bool& read_failed, Take&& take) {
    bounded_file::LineReader lines(path, adapter::MAX_TRANSCRIPT_LINE_BYTES);
    json_lines::Decoder decoder;
    while (const auto raw = lines.next()) {
        const std::string_view line = text::strip(*raw);
        if (line.empty() || line.find(must_contain) == std::string_view::npos) continue;
        const auto value = decoder.decode_padded(line);
        if (!value || !value->is_map()) continue;
        if (auto answer = take(*value)) return answer;
    }
    read_failed = lines.failed();
    return std::nullopt;
}

// The identity record's payload: the "payload" member, an empty map when absent; none when the
// record is not the identity record or its payload is not a map.
std::optional<Value> identity_payload(const Value& record) {
    const Value& type = record["type"];
    if (!type.is_string() || type.as_string() != SESSION_META) return std::nullopt;
    const Value* payload = record.get("payload");
    if (payload == nullptr) return Value(Map{});
    if (!payload->is_map()) return std::nullopt;
    return *payload;
}

}  // namespace

void detail::forget_remembered_rollouts() { remembered().clear(); }

fs::path sessions_dir() {
    const char* codex_home = std::getenv("CODEX_HOME");
    // An empty value is a variable left blank, not a request for the working directory.
    if (codex_home != nullptr && *codex_home != '\0') return fs::path(codex_home) / "sessions";
    return settings::home_directory() / ".codex" / "sessions";
}

void for_each_rollout(std::string_view pattern, const std::function<bool(const fs::path&)>& visit) {
    walk_rollouts(pattern, false, [&](const Rollout& rollout) { return visit(rollout.path); });
}

std::vector<Rollout> rollouts_newest_first() {
    std::vector<Rollout> rollouts;
    // One pass: each rollout's time is read through its folder's descriptor as it is listed.
    walk_rollouts(ROLLOUT_PATTERN, true, [&](const Rollout& rollout) {
        rollouts.push_back(rollout);
        return true;
    });
    std::stable_sort(rollouts.begin(), rollouts.end(),
                     [](const Rollout& a, const Rollout& b) { return a.modified > b.modified; });
    return rollouts;
}

std::optional<fs::path> find_session_file_by_id(std::string_view session_id) {
    const std::string id(session_id);
    if (!claude_code::is_session_uuid(id)) {
        log::debug("Rejecting non-UUID codex session_id: " +
                   repr(Value(text::first_code_points(id, REJECTED_ID_SHOWN))));
        return std::nullopt;
    }
    if (auto known = remembered_rollout(id)) return known;
    std::optional<fs::path> found;
    for_each_rollout(id_pattern(id), [&](const fs::path& path) {
        found = path;
        return false;
    });
    if (found) remember(id, *found);
    return found;
}

std::optional<std::string> rollout_cwd(const fs::path& path) {
    bool read_failed = false;
    std::optional<std::string> cwd;
    first_answer(path, "", read_failed, [&](const Value& record) {
        const auto payload = identity_payload(record);
        const Value* recorded = payload ? payload->get("cwd") : nullptr;
        if (recorded != nullptr && recorded->is_string()) cwd = recorded->as_string();
        return std::optional<std::string>(std::string());  // the first object decides
    });
    if (read_failed) log::debug("Codex session JSONL read failed: " + path.string());
    return cwd;
}

std::optional<std::string> extract_session_id_from_file(const fs::path& path) {
    bool read_failed = false;
    return first_answer(path, SESSION_META, read_failed,
                        [](const Value& record) -> std::optional<std::string> {
                            const auto payload = identity_payload(record);
                            if (!payload) return std::nullopt;
                            const Value& id = (*payload)["id"];
                            if (!id.truthy()) return std::nullopt;
                            return str(id);
                        });
}

LaunchDirectory::LaunchDirectory(const fs::path& repo_root, host_system::Family family)
    : given_(repo_root.string()), resolved_(adapter::resolved_text(repo_root)), family_(family) {}

bool LaunchDirectory::matches(const std::string& recorded) const {
    if (recorded.empty()) return false;
    if (same_directory(recorded, given_, family_) ||
        (resolved_ && same_directory(recorded, *resolved_, family_)))
        return true;
    // Codex records an absolute directory; anything else would be resolved against this
    // process's working directory and prove nothing.
    if (!fs::path(recorded).is_absolute()) return false;
    const auto real = adapter::resolved_text(fs::path(recorded));
    return real && (same_directory(*real, given_, family_) ||
                    (resolved_ && same_directory(*real, *resolved_, family_)));
}

std::optional<fs::path> find_most_recent_session_file(const fs::path& repo_root) {
    const LaunchDirectory launch(repo_root);
    const std::vector<Rollout> rollouts = rollouts_newest_first();
    const std::size_t scanned = std::min(rollouts.size(), MAX_SCAN_FILES);
    for (std::size_t index = 0; index < scanned; ++index) {
        const auto cwd = rollout_cwd(rollouts[index].path);
        if (cwd && launch.matches(*cwd)) return rollouts[index].path;
    }
    return std::nullopt;
}

std::optional<fs::path> resolve_session_file(const fs::path& repo_root,
                                             const std::optional<std::string>& session_id) {
    if (session_id && !session_id->empty()) return find_session_file_by_id(*session_id);
    return find_most_recent_session_file(repo_root);
}

std::optional<std::string> current_session_id(const fs::path& repo_root) {
    const auto path = find_most_recent_session_file(repo_root);
    if (!path) return std::nullopt;
    auto session_id = extract_session_id_from_file(*path);
    // Remembered only where the lookup by id would find it too: the id is in the file's name.
    if (session_id && claude_code::is_session_uuid(*session_id) &&
        fnmatch::Pattern(id_pattern(*session_id)).matches(path->filename().string()))
        remember(*session_id, *path);
    return session_id;
}

}  // namespace tavrin::codex_cli
