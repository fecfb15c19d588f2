// The attestation log: line format, the locked appender and rewriters, the scanner and the
// classifying reader.

#include "tavrin/services/commits/attestation_log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <set>
#include <unordered_set>
#include <vector>

#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/atomic_file.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/unique_fd.hpp"

namespace tavrin::commits {
namespace {

// The logs whose lock this process holds through a LogLockHold.
std::set<fs::path>& held_logs() {
    static std::set<fs::path> held;
    return held;
}

using repository_files::RepositoryFiles;

fs::path log_of(const RepositoryFiles& files) { return paths::log_jsonl(files.root()); }

fs::path held_key(const fs::path& log_path) { return fs::absolute(log_path).lexically_normal(); }

// Runs `block(acquired)` under the log's lock, or at once when this process already holds it.
template <class Block>
decltype(auto) with_log_lock(const fs::path& log_path, Block&& block) {
    if (held_logs().contains(held_key(log_path))) return block(true);
    return sidecar_lock::locked(log_path, std::forward<Block>(block));
}

// The whole log as stored; none when it cannot be opened or read. One line that is not UTF-8
// (an old shell fallback wrote raw branch names) must not hide the others: readers skip such a
// line and the rewriters keep it as it is.
std::optional<std::string> read_log_text(const RepositoryFiles& files) {
    auto content = files.read(log_of(files), bounded_file::LOG_MAX_BYTES);
    if (!content || !*content) return std::nullopt;
    return std::move(**content);
}

// The line's object; none for a line that is not UTF-8, not JSON or not an object.
std::optional<Map> parse_object(std::string_view line) {
    if (!text::is_valid_utf8(line)) return std::nullopt;
    auto parsed = json::try_parse(line);
    if (!parsed || !parsed->is_map()) return std::nullopt;
    return std::move(parsed->as_map());
}

bool commit_is(const Map& entry, std::string_view commit) {
    const Value* value = entry.find("commit");
    return value && value->is_string() && value->as_string() == commit;
}

// The first line of `text` held for exactly `commit`, parsed. Most lines are other commits':
// only a line holding the id's text can hold the id, so the scan looks for the text and parses
// just the lines around what it finds.
std::optional<Map> entry_in_text(std::string_view text_view, std::string_view commit) {
    if (commit.empty()) return std::nullopt;
    for (std::size_t at = text_view.find(commit); at != std::string_view::npos;) {
        const std::size_t before = text_view.find_last_of("\r\n", at);
        const std::size_t start = before == std::string_view::npos ? 0 : before + 1;
        const std::size_t end = std::min(text_view.find_first_of("\r\n", at), text_view.size());
        auto entry = parse_object(text::strip(text_view.substr(start, end - start)));
        if (entry && commit_is(*entry, commit)) return entry;
        at = text_view.find(commit, end);
    }
    return std::nullopt;
}

// The file a rewrite replaces, held open from before it is read to after the new file has
// taken its place, with the number of bytes that were read from it.
struct ReplacedLog {
    bounded_file::RegularFile file;
    std::string text;
};

std::optional<ReplacedLog> read_for_rewrite(const RepositoryFiles& files) {
    auto file = files.open(log_of(files));
    if (!file || !*file) return std::nullopt;
    auto text = (*file)->read_whole(bounded_file::LOG_MAX_BYTES);
    if (!text) return std::nullopt;
    return ReplacedLog{std::move(**file), std::move(*text)};
}

// Appends whole lines or nothing: a failed write (a full disk) is cut back, and the failure,
// with its own cause, goes to the caller so that the commit is kept another way.
void write_all(int fd, std::string_view bytes, const fs::path& log_path) {
    if (auto appended = atomic_file::append_whole(fd, bytes); !appended)
        throw fs::filesystem_error("cannot append to the attestation log", log_path,
                                   appended.error());
}

class AppendFile {
  public:
    explicit AppendFile(const RepositoryFiles& files) {
        auto opened = files.open_for_append(log_of(files), fs::perms(0666));
        if (!opened)
            throw fs::filesystem_error("cannot append to the attestation log", log_of(files),
                                       opened.error());
        fd_ = std::move(*opened);
    }
    int descriptor() const { return fd_.get(); }

  private:
    unique_fd::UniqueFd fd_;
};

// The bytes appended to the replaced file after it was read: an appender that found the lock
// busy writes without it, and such a line must not vanish with the old file.
std::string bytes_appended_since_read(const ReplacedLog& replaced) {
    std::string tail;
    char buffer[64 * 1024];
    for (off_t at = static_cast<off_t>(replaced.text.size());;) {
        const ssize_t got = ::pread(replaced.file.descriptor(), buffer, sizeof buffer, at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return tail;
        tail.append(buffer, static_cast<std::size_t>(got));
        at += got;
    }
}

// Puts `lines` in the log's place through a temporary file and a rename, then carries over what
// unlocked appenders added to the old file meanwhile.
void replace_log(const RepositoryFiles& files, const ReplacedLog& replaced,
                 const std::vector<std::string>& lines) {
    std::string content;
    for (const std::string& line : lines) content += line + "\n";
    files.write_or_throw(
        log_of(files), content,
        {.mode = fs::perms::owner_read | fs::perms::owner_write, .create_parents = false},
        "cannot rewrite the attestation log");
    const std::string tail = bytes_appended_since_read(replaced);
    if (tail.empty()) return;
    const AppendFile out(files);
    write_all(out.descriptor(), tail, log_of(files));
}

// Whether `log_path` still names the file behind `fd`.
bool still_in_place(int fd, const fs::path& log_path) {
    struct stat opened {};
    struct stat current {};
    if (::fstat(fd, &opened) != 0 || ::stat(log_path.c_str(), &current) != 0) return false;
    return opened.st_dev == current.st_dev && opened.st_ino == current.st_ino;
}

// The entries whose line is in neither the log's text as written nor, for a commit, in any form.
std::vector<const Map*> entries_missing_from(const RepositoryFiles& files,
                                             const std::vector<const Map*>& entries) {
    const auto content = read_log_text(files);
    if (!content) return entries;
    std::vector<const Map*> missing;
    for (const Map* entry : entries) {
        const Value* commit = entry->find("commit");
        const bool present =
            content->find(log_line(*entry) + "\n") != std::string::npos ||
            (commit && commit->is_string() && entry_in_text(*content, commit->as_string()));
        if (!present) missing.push_back(entry);
    }
    return missing;
}

std::string lines_of(const std::vector<const Map*>& entries) {
    std::string text;
    for (const Map* entry : entries) text += log_line(*entry) + "\n";
    return text;
}

// A rewrite may replace the file between an unlocked append's open and its write; the rewrite
// carries over what reached the old file before it looked, and the appender writes again
// whatever is missing from the new one. A few rounds settle even back-to-back rewrites.
constexpr int UNLOCKED_APPEND_ROUNDS = 8;

}  // namespace

LogBusy::LogBusy(const fs::path& log_path)
    : std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                        "the attestation log is busy: " + log_path.string()) {}

LogLockHold::LogLockHold(const RepositoryFiles& files, std::chrono::duration<double> timeout)
    : log_path_(held_key(log_of(files))) {
    if (held_logs().contains(log_path_)) return;
    lock_.emplace(log_of(files), timeout);
    if (lock_->acquired()) held_logs().insert(log_path_);
}

LogLockHold::~LogLockHold() {
    if (lock_ && lock_->acquired()) held_logs().erase(log_path_);
}

bool is_valid_commit_hash(std::string_view value) {
    if (value.size() != 40 && value.size() != 64) return false;
    return value.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool is_valid_commit_hash(const Value& value) {
    return value.is_string() && is_valid_commit_hash(std::string_view(value.as_string()));
}

AttestationLog read_attestation_log(const RepositoryFiles& files) {
    AttestationLog log;
    const auto content = read_log_text(files);
    if (!content) return log;
    const std::vector<std::string_view> lines = text::splitlines(*content);
    for (std::size_t index = 0; index < lines.size(); ++index) {
        const std::string_view line = text::strip(lines[index]);
        if (line.empty()) continue;
        if (!text::is_valid_utf8(line)) {
            log::warning("Skipping line " + std::to_string(index + 1) + " of " +
                         log_of(files).string() + ": it is not UTF-8 text");
            ++log.corrupt;
            continue;
        }
        auto entry = parse_object(line);
        if (!entry) {
            ++log.corrupt;
            continue;
        }
        const std::string event = (*entry)["event"].string_or("");
        if (event == "attestation_skipped")
            ++log.skipped;
        else if (event == "commit_unattested")
            ++log.unattested;
        else
            ++log.attested;
        if (is_synced(*entry)) {
            ++log.uploaded;
        } else if (!is_valid_commit_hash((*entry)["commit"])) {
            ++log.unaddressable;
        } else {
            log.pending.push_back(std::move(*entry));
        }
    }
    return log;
}

std::optional<Map> logged_entry(const RepositoryFiles& files, std::string_view commit) {
    const auto content = read_log_text(files);
    if (!content) return std::nullopt;
    return entry_in_text(*content, commit);
}

bool commit_already_logged(const RepositoryFiles& files, std::string_view commit) {
    return logged_entry(files, commit).has_value();
}

bool is_synced(const Map& entry) { return entry["synced"].truthy() || entry["uploaded"].truthy(); }

namespace {

// `take` of the text member `key` of every object line, from one pass over the log.
void for_each_logged_text(const RepositoryFiles& files, std::string_view key,
                          const std::function<void(const std::string&)>& take) {
    const auto content = read_log_text(files);
    if (!content) return;
    for (std::string_view line : text::splitlines(*content)) {
        const auto entry = parse_object(text::strip(line));
        if (!entry) continue;
        if (const Value* member = entry->find(key); member && member->is_string())
            take(member->as_string());
    }
}

}  // namespace

std::unordered_set<std::string> logged_commits(const RepositoryFiles& files) {
    std::unordered_set<std::string> commits;
    for_each_logged_text(files, "commit",
                         [&](const std::string& commit) { commits.insert(commit); });
    return commits;
}

std::vector<std::string> logged_timestamps(const RepositoryFiles& files) {
    std::vector<std::string> stamps;
    for_each_logged_text(files, "timestamp",
                         [&](const std::string& stamp) { stamps.push_back(stamp); });
    return stamps;
}

std::string log_line(const Map& entry) {
    return json::dump(entry, {.layout = json::Layout::spaced});
}

void append_log_entry(const RepositoryFiles& files, const Map& entry) {
    append_log_entries(files, {entry});
}

void append_log_entries(const RepositoryFiles& files, const std::vector<Map>& entries) {
    const fs::path log_path = log_of(files);
    if (auto made = files.make_folder(log_path.parent_path()); !made)
        throw fs::filesystem_error("cannot create the attestation log's folder",
                                   log_path.parent_path(), made.error());
    std::vector<const Map*> pending;
    for (const Map& entry : entries) pending.push_back(&entry);
    with_log_lock(log_path, [&](bool acquired) {
        for (int round = 0; !pending.empty(); ++round) {
            const AppendFile out(files);
            write_all(out.descriptor(), lines_of(pending), log_path);
            // Under the lock no rewrite can replace the file; without it one may have.
            if (acquired || round + 1 == UNLOCKED_APPEND_ROUNDS ||
                still_in_place(out.descriptor(), log_path))
                return;
            pending = entries_missing_from(files, pending);
        }
    });
}

bool replace_log_entry(const RepositoryFiles& files, const Map& entry) {
    const fs::path log_path = log_of(files);
    if (!fs::exists(log_path)) return false;
    const Value* commit = entry.find("commit");
    const std::string wanted = commit ? commit->string_or("") : "";
    return with_log_lock(log_path, [&](bool acquired) {
        if (!acquired) throw LogBusy(log_path);
        const auto old = read_for_rewrite(files);
        if (!old) return false;
        std::vector<std::string> lines;
        bool replaced = false;
        for (std::string_view line : text::splitlines(old->text)) {
            if (!replaced && line.find(wanted) != std::string_view::npos) {
                const auto parsed = parse_object(text::strip(line));
                if (parsed && commit_is(*parsed, wanted)) {
                    lines.push_back(log_line(entry));
                    replaced = true;
                    continue;
                }
            }
            lines.emplace_back(line);
        }
        if (replaced) replace_log(files, *old, lines);
        return replaced;
    });
}

bool mark_synced(const RepositoryFiles& files, const List& batch) {
    std::unordered_set<std::string> commits;
    for (const Value& element : batch) {
        const std::string commit = element["commit"].string_or("");
        if (!commit.empty()) commits.insert(commit);
    }
    if (commits.empty()) return false;
    return with_log_lock(log_of(files), [&](bool acquired) {
        if (!acquired) {
            log::debug("Marking uploaded records synced skipped: the attestation log is busy");
            return false;
        }
        const auto old = read_for_rewrite(files);
        if (!old) return false;
        std::vector<std::string> lines;
        for (std::string_view line : text::splitlines(text::strip(old->text))) {
            auto entry = parse_object(text::strip(line));
            if (!entry) {
                lines.emplace_back(line);
                continue;
            }
            const Value* commit = entry->find("commit");
            if (commit && commit->is_string() && commits.contains(commit->as_string())) {
                entry->erase("uploaded");
                entry->set("synced", true);
            }
            lines.push_back(log_line(*entry));
        }
        replace_log(files, *old, lines);
        return true;
    });
}

}  // namespace tavrin::commits
