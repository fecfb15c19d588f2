#include "tavrin/config/personal_home.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "tavrin/settings/settings.hpp"
#include "tavrin/utils/atomic_file.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/file_status.hpp"
#include "tavrin/utils/sha256.hpp"
#include "tavrin/utils/time.hpp"

namespace tavrin::personal_home {
namespace {

// Legacy first-level names that changed in the new layout, legacy name to new name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 1> RENAMES{
    {{"memories", "memory"}}};

// No migration holds its lock this long; an older lock directory was left by a process that died.
constexpr auto ABANDONED_LOCK_AGE = std::chrono::hours(1);

constexpr std::string_view MANIFEST_MISMATCH_WARNING =
    "tavrin: personal-tree migration manifest mismatch — restoring from backup and keeping the "
    "legacy tree. Investigate ~/.tavrin/.backup/ before retrying.";

void warn(std::string_view text) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(stderr);
}

[[noreturn]] void raise_errno(const std::string& what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// The type of what `path` leads to (links followed); "not found" also for a missing parent
// or a link loop. Other errors (a permission refused) are raised.
fs::file_type type_of(const fs::path& path) {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (error) {
        const int code = error.value();
        if (code == ENOENT || code == ENOTDIR || code == ELOOP || code == EBADF)
            return fs::file_type::not_found;
        throw fs::filesystem_error("cannot read the type of", path, error);
    }
    return status.type();
}

bool is_dir(const fs::path& path) { return type_of(path) == fs::file_type::directory; }

bool is_regular(const fs::path& path) { return type_of(path) == fs::file_type::regular; }

using file_status::entry_exists;

// Moves `from` to `to` unless an entry is at `to`, which is never replaced (not even one that
// appeared after a caller's check); false then, and nothing moved.
bool move_unless_taken(const fs::path& from, const fs::path& to) {
    const auto moved = atomic_file::rename_no_replace(from, to);
    if (moved) return true;
    if (moved.error() == std::errc::file_exists) return false;
    throw fs::filesystem_error("cannot rename", from, to, moved.error());
}

void rename_entry(const fs::path& from, const fs::path& to) {
    if (!move_unless_taken(from, to))
        raise_errno("cannot rename onto an existing entry", to, EEXIST);
}

void remove_tree_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// Every entry below `root`, at any depth, sorted by path component by component. Real
// directories are entered, links to directories are listed but not entered, and a directory
// that cannot be listed is skipped with everything below it.
std::vector<fs::path> walk(const fs::path& root) {
    std::vector<fs::path> entries;
    std::vector<fs::path> pending{root};
    while (!pending.empty()) {
        fs::path directory = std::move(pending.back());
        pending.pop_back();
        std::error_code error;
        fs::directory_iterator it(directory, error);
        for (; !error && it != fs::directory_iterator(); it.increment(error)) {
            entries.push_back(it->path());
            std::error_code type_error;
            if (it->symlink_status(type_error).type() == fs::file_type::directory)
                pending.push_back(it->path());
        }
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

// Calls `visit` with each file (regular, directly or through a link) of the walk of `root`,
// each tested when it is reached.
void for_each_file(const fs::path& root, const std::function<void(const fs::path&)>& visit) {
    if (!is_dir(root)) return;
    for (const fs::path& entry : walk(root))
        if (is_regular(entry)) visit(entry);
}

std::string_view renamed(std::string_view name, bool reverse) {
    for (auto [legacy_name, new_name] : RENAMES) {
        if (!reverse && name == legacy_name) return new_name;
        if (reverse && name == new_name) return legacy_name;
    }
    return name;
}

fs::path rename_first_component(const fs::path& rel, bool reverse) {
    fs::path result;
    bool first = true;
    for (const fs::path& component : rel) {
        result /= first ? fs::path(renamed(component.native(), reverse)) : component;
        first = false;
    }
    return result;
}

bool is_residue_rel(const fs::path& rel) {
    return std::distance(rel.begin(), rel.end()) == 1 && is_residue(rel.native());
}

// Copies permission bits and access and modification times from `from` to `to`.
void copy_stat(const struct stat& from, const fs::path& to) {
    if (::chmod(to.c_str(), from.st_mode & 07777) != 0)
        raise_errno("cannot set the permissions of", to, errno);
    const struct timespec times[2] = {from.st_atim, from.st_mtim};
    if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0)
        raise_errno("cannot set the times of", to, errno);
}

// Copies the tree at `source` (links followed) to `target`, which must not exist. Every entry
// is attempted; failures are collected in `failures`. `ancestors` guards against a link that
// leads back into a directory being copied.
void copy_tree_into(const fs::path& source, const fs::path& target,
                    std::set<std::pair<dev_t, ino_t>>& ancestors,
                    std::vector<std::string>& failures) {
    auto record = [&](const std::exception& error) { failures.emplace_back(error.what()); };
    struct stat info {};
    try {
        if (::stat(source.c_str(), &info) != 0) raise_errno("cannot copy", source, errno);
        if (S_ISREG(info.st_mode)) {
            fs::copy_file(source, target);
            copy_stat(info, target);
            return;
        }
        if (!S_ISDIR(info.st_mode)) raise_errno("cannot copy a special file", source, EINVAL);
        if (!ancestors.emplace(info.st_dev, info.st_ino).second)
            raise_errno("cannot copy a directory into itself", source, ELOOP);
        if (::mkdir(target.c_str(), 0700) != 0) raise_errno("cannot create", target, errno);
    } catch (const fs::filesystem_error& error) {
        record(error);
        return;
    }
    std::vector<fs::path> children;
    std::error_code list_error;
    for (fs::directory_iterator it(source, list_error);
         !list_error && it != fs::directory_iterator(); it.increment(list_error))
        children.push_back(it->path());
    if (list_error) record(fs::filesystem_error("cannot list", source, list_error));
    std::sort(children.begin(), children.end());
    for (const fs::path& child : children)
        copy_tree_into(child, target / child.filename(), ancestors, failures);
    ancestors.erase({info.st_dev, info.st_ino});
    // The directory's own bits come last, so a read-only source still receives its children.
    try {
        copy_stat(info, target);
    } catch (const fs::filesystem_error& error) {
        record(error);
    }
}

void copy_tree(const fs::path& source, const fs::path& target) {
    if (entry_exists(target)) raise_errno("cannot copy onto an existing entry", target, EEXIST);
    std::set<std::pair<dev_t, ino_t>> ancestors;
    std::vector<std::string> failures;
    copy_tree_into(source, target, ancestors, failures);
    if (failures.empty()) return;
    std::string message = "could not copy " + source.string() + " whole: " + failures.front();
    if (failures.size() > 1)
        message += " (and " + std::to_string(failures.size() - 1) + " more failures)";
    throw std::runtime_error(message);
}

// Removes the lock directory whatever way the migration ends.
class LockDirectory {
  public:
    explicit LockDirectory(fs::path path) : path_(std::move(path)) {}
    ~LockDirectory() { ::rmdir(path_.c_str()); }
    LockDirectory(const LockDirectory&) = delete;
    LockDirectory& operator=(const LockDirectory&) = delete;

  private:
    fs::path path_;
};

bool is_abandoned_lock(const struct stat& info) {
    const auto age = std::chrono::system_clock::now() -
                     std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec);
    return S_ISDIR(info.st_mode) && age > ABANDONED_LOCK_AGE;
}

// Removes a lock directory older than any migration takes, left by a process that died. It is
// first renamed aside, so of several processes finding it only one gets it; a lock that turns
// out fresh there (made anew by a process that took over a moment earlier) is put back.
bool clear_abandoned_lock(const fs::path& lock_dir) {
    struct stat info {};
    if (::lstat(lock_dir.c_str(), &info) != 0 || !is_abandoned_lock(info)) return false;
    const fs::path aside = lock_dir.parent_path() / (lock_dir.filename().string() + ".abandoned-" +
                                                     std::to_string(::getpid()));
    if (::rename(lock_dir.c_str(), aside.c_str()) != 0) return false;
    if (::lstat(aside.c_str(), &info) != 0 || !is_abandoned_lock(info)) {
        std::ignore = atomic_file::rename_no_replace(aside, lock_dir);
        return false;
    }
    return ::rmdir(aside.c_str()) == 0;
}

// Makes the lock directory, taking over an abandoned one: 0 when it is ours, else the error
// number of the failure (EEXIST while another process holds it).
int take_lock(const fs::path& lock_dir) {
    if (::mkdir(lock_dir.c_str(), 0777) == 0) return 0;
    const int error = errno;
    if (error != EEXIST || !clear_abandoned_lock(lock_dir)) return error;
    return ::mkdir(lock_dir.c_str(), 0777) == 0 ? 0 : errno;
}

// Moves one legacy file into the stage. A caller handed the legacy path may have written a
// new-layout name (memory/x.md) beside its legacy twin (memories/x.md); both map to one staged
// name. The later file in walk order wins the name, as it does in the legacy manifest, and the
// earlier one goes back to where it was, so nothing is overwritten and the next drain reports it.
void move_to_stage(const fs::path& path, const fs::path& target,
                   std::map<fs::path, fs::path>& staged_from) {
    fs::create_directories(target.parent_path());
    if (entry_exists(target)) {
        auto earlier = staged_from.find(target);
        if (earlier == staged_from.end()) raise_errno("cannot stage onto", target, EEXIST);
        rename_entry(target, earlier->second);
    }
    rename_entry(path, target);
    staged_from[target] = path;
}

// Runs one stage of the resolution; an ordinary error becomes a warning naming the stage and
// gives none. Interrupts and exit requests pass through.
std::optional<fs::path> attempt(std::string_view stage, const std::function<fs::path()>& step) {
    return best_effort::guarded([&]() -> std::optional<fs::path> { return step(); },
                                [&](const std::exception& error) -> std::optional<fs::path> {
                                    warn("tavrin: personal-tree " + std::string(stage) +
                                         " failed (" + error.what() + "); using legacy path");
                                    return std::nullopt;
                                });
}

}  // namespace

fs::path legacy_dir() { return settings::get_config_dir() / LEGACY_DIRNAME; }

fs::path user_dir_path() { return settings::get_config_dir() / USER_DIRNAME; }

std::string timestamp() { return time::format_utc(time::now(), "%Y%m%d-%H%M%S"); }

std::string date_str() { return time::format_utc(time::now(), "%Y%m%d"); }

bool is_residue(std::string_view name) {
    std::size_t digits = 0;
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
    if (digits == 0) return false;
    const std::string_view rest = name.substr(digits);
    return rest == "_tree.txt" || rest == ".json";
}

std::string sha256_file(const fs::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) raise_errno("cannot open", path, errno);
    Sha256 digest;
    std::vector<char> buffer(65536);
    for (;;) {
        const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file);
        if (n > 0) digest.update(std::string_view(buffer.data(), n));
        if (n < buffer.size()) break;
    }
    const bool failed = std::ferror(file) != 0;
    const int error = errno;
    std::fclose(file);
    if (failed) raise_errno("cannot read", path, error);
    return digest.hex_digest();
}

fs::path remap_first_segment(const fs::path& rel) { return rename_first_component(rel, false); }

Manifest manifest(const fs::path& root, const ManifestOptions& options) {
    Manifest result;
    for_each_file(root, [&](const fs::path& file) {
        fs::path rel = file.lexically_relative(root);
        if (options.exclude_residue && is_residue_rel(rel)) return;
        if (options.remap) rel = remap_first_segment(rel);
        result[rel.generic_string()] = sha256_file(file);
    });
    return result;
}

void for_each_moveable(const fs::path& legacy,
                       const std::function<void(const MoveableEntry&)>& visit) {
    for_each_file(legacy, [&](const fs::path& file) {
        fs::path rel = file.lexically_relative(legacy);
        const bool residue = is_residue_rel(rel);
        visit(MoveableEntry{file, std::move(rel), residue});
    });
}

std::optional<fs::path> backup(const fs::path& legacy) {
    if (!is_dir(legacy)) return std::nullopt;
    const fs::path folder = settings::get_config_dir() / ".backup";
    fs::create_directories(folder);
    fs::path candidate = folder / ("context-" + timestamp());
    for (int n = 1; entry_exists(candidate); ++n)
        candidate = folder / ("context-" + timestamp() + "-" + std::to_string(n));
    try {
        copy_tree(legacy, candidate);
    } catch (...) {
        // A partial copy is no backup; left behind, every failing run would add another.
        remove_tree_quietly(candidate);
        throw;
    }
    return candidate;
}

void trash_residue(const fs::path& path, const fs::path& rel) {
    const fs::path folder = settings::get_config_dir() / ".trash" / date_str();
    fs::create_directories(folder);
    const fs::path name = rel.filename();
    fs::path target = folder / name;
    // The process id makes a second name; a further clash (the same process trashing the same
    // name twice in one day) counts on, so an earlier trashed file is never replaced.
    const std::string pid = std::to_string(::getpid());
    for (int n = 0; !move_unless_taken(path, target); ++n) {
        const std::string tag = n == 0 ? pid : pid + "-" + std::to_string(n);
        target = folder / (name.stem().string() + "." + tag + name.extension().string());
    }
}

void salvage_staging(const fs::path& staging, const fs::path& legacy) {
    for_each_file(staging, [&](const fs::path& file) {
        const fs::path destination =
            legacy / rename_first_component(file.lexically_relative(staging), true);
        // A legacy copy can only differ from its staged twin when a writer touched it after the
        // crash, so the legacy copy is the newer one and stays.
        if (entry_exists(destination)) return;
        fs::create_directories(destination.parent_path());
        move_unless_taken(file, destination);
    });
}

void remove_empty_dirs(const fs::path& root) {
    if (!is_dir(root)) return;
    std::error_code error;
    for (fs::directory_iterator it(root, error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        std::error_code type_error;
        if (it->symlink_status(type_error).type() == fs::file_type::directory)
            remove_empty_dirs(it->path());
    }
    // The removal itself is the emptiness test: it refuses a directory that holds anything.
    ::rmdir(root.c_str());
}

fs::path migrate_locked(const fs::path& legacy, const fs::path& user) {
    if (entry_exists(user)) return user;
    if (!is_dir(legacy)) return user;
    const std::optional<fs::path> backup_dest = backup(legacy);
    const fs::path staging = settings::get_config_dir() / STAGING_DIRNAME;
    if (entry_exists(staging)) {
        salvage_staging(staging, legacy);
        remove_tree_quietly(staging);
    }
    if (entry_exists(staging)) raise_errno("cannot create the staging directory", staging, EEXIST);
    fs::create_directories(staging);

    const Manifest pre_manifest = manifest(legacy, {.remap = true, .exclude_residue = true});
    std::map<fs::path, fs::path> staged_from;
    for_each_moveable(legacy, [&](const MoveableEntry& entry) {
        if (entry.is_residue)
            trash_residue(entry.path, entry.rel);
        else
            move_to_stage(entry.path, staging / remap_first_segment(entry.rel), staged_from);
    });
    const Manifest staged_manifest = manifest(staging, {.remap = false, .exclude_residue = false});

    if (pre_manifest != staged_manifest) {
        warn(MANIFEST_MISMATCH_WARNING);
        remove_tree_quietly(staging);
        if (backup_dest) {
            if (entry_exists(legacy)) remove_tree_quietly(legacy);
            copy_tree(*backup_dest, legacy);
        }
        return legacy;
    }
    rename_entry(staging, user);
    remove_empty_dirs(legacy);
    return user;
}

fs::path migrate(const fs::path& legacy, const fs::path& user) {
    const fs::path lock_dir = settings::get_config_dir() / LOCK_DIRNAME;
    if (const int error = take_lock(lock_dir)) {
        // Another process is migrating: use the legacy tree, silently.
        if (error == EEXIST) return legacy;
        const fs::filesystem_error failure("cannot create directory", lock_dir,
                                           std::error_code(error, std::generic_category()));
        warn("tavrin: could not acquire personal-tree migration lock: " +
             std::string(failure.what()) + "; using legacy path");
        return legacy;
    }
    LockDirectory lock(lock_dir);
    return attempt("migration", [&] { return migrate_locked(legacy, user); }).value_or(legacy);
}

void drain_legacy(const fs::path& legacy, const fs::path& user) {
    if (!is_dir(legacy)) return;
    for_each_moveable(legacy, [&](const MoveableEntry& entry) {
        if (entry.is_residue) {
            trash_residue(entry.path, entry.rel);
            return;
        }
        const fs::path target = user / remap_first_segment(entry.rel);
        if (!entry_exists(target)) {
            fs::create_directories(target.parent_path());
            if (move_unless_taken(entry.path, target)) return;
        }
        warn("tavrin: legacy file '" + entry.path.string() + "' collides with '" + target.string() +
             "' — keeping the legacy copy in place (drain skipped for this file).");
    });
    remove_empty_dirs(legacy);
}

fs::path resolve_user_dir_unguarded() {
    const fs::path user = user_dir_path();
    const fs::path legacy = legacy_dir();
    if (is_dir(user)) {
        if (is_dir(legacy)) drain_legacy(legacy, user);
        return user;
    }
    if (is_dir(legacy)) return migrate(legacy, user);
    return user;
}

fs::path resolve_user_dir() {
    if (auto resolved = attempt("resolution", resolve_user_dir_unguarded)) return *resolved;
    return legacy_dir();
}

}  // namespace tavrin::personal_home
