#include "tavrin/utils/repository_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <deque>
#include <mutex>
#include <set>
#include <utility>

#include "tavrin/utils/log.hpp"
#include "tavrin/utils/remove_tree.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::repository_files {

struct RepositoryFiles::Shared {
    unique_fd::UniqueFd root;
    int root_error = 0;  // why the root could not be opened
    ClosedFolders closed_source;
    std::once_flag closed_once;
    std::vector<fs::path> closed;  // relative to the root, normal
    std::vector<fs::path> roots;   // the root as named and as resolved, for absolute targets

    // The folders no followed link may lead into, and the root's spellings, asked once.
    void settle(const fs::path& root_path) {
        std::call_once(closed_once, [&] {
            roots.push_back(root_path);
            std::error_code error;
            if (fs::path real = fs::canonical(root_path, error); !error && real != root_path)
                roots.push_back(std::move(real));
            if (!closed_source) return;
            for (const fs::path& folder : closed_source()) {
                fs::path relative = folder.is_absolute() ? folder.lexically_relative(root_path)
                                                         : folder.lexically_normal();
                if (!relative.empty() && *relative.begin() != ".." && relative != ".")
                    closed.push_back(std::move(relative));
            }
        });
    }
};

struct RepositoryFiles::Place {
    unique_fd::UniqueFd owned;          // the folder, unless it is the root's own descriptor
    int at = -1;                        // the folder holding `name`
    std::string name;                   // empty for the root itself
    std::vector<std::string> resolved;  // the folders from the root down, links followed
    fs::file_type type = fs::file_type::not_found;  // the entry's own, links not followed
};

struct RepositoryFiles::Failure {
    std::error_code code;
    std::string reason;  // set for a refusal
    bool refused() const { return !reason.empty(); }
    // Nothing is there: the path or a folder on the way is missing, or a folder on the way is
    // a file.
    bool missing() const;
};

namespace {

constexpr std::string_view NOT_REGULAR = "it is not a regular file";
// A checked file swapped for a link before it was opened.
constexpr std::string_view THROUGH_A_LINK = "it is reached through a link";
// As many links as the system itself follows on one path.
constexpr int MAX_LINKS = 40;

class RefusedCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "repository_files"; }
    std::string message(int) const override { return "left alone"; }
};

std::error_code system_error(int value) { return {value, std::generic_category()}; }

fs::path normal(const fs::path& path) {
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    fs::path result = (error ? path : absolute).lexically_normal();
    if (!result.has_filename() && result.has_parent_path() && result != result.root_path())
        result = result.parent_path();
    return result;
}

int open_retrying(int at, const char* name, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::openat(at, name, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

fs::file_type type_of_mode(mode_t mode) {
    if (S_ISREG(mode)) return fs::file_type::regular;
    if (S_ISDIR(mode)) return fs::file_type::directory;
    if (S_ISLNK(mode)) return fs::file_type::symlink;
    if (S_ISFIFO(mode)) return fs::file_type::fifo;
    if (S_ISSOCK(mode)) return fs::file_type::socket;
    if (S_ISBLK(mode)) return fs::file_type::block;
    if (S_ISCHR(mode)) return fs::file_type::character;
    return fs::file_type::unknown;
}

std::optional<std::string> link_target(int at, const std::string& name) {
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlinkat(at, name.c_str(), target.data(), target.size());
    if (length < 0) return std::nullopt;
    target.resize(static_cast<std::size_t>(length));
    return target;
}

// "<step> is a link to <target>", the step named from the root.
std::string link_reason(const std::vector<std::string>& folders, const std::string& name,
                        const std::optional<std::string>& target) {
    fs::path step;
    for (const std::string& folder : folders) step /= folder;
    step /= name;
    return target ? step.string() + " is a link to " + *target : step.string() + " is a link";
}

bool starts_with(const std::vector<std::string>& path, const fs::path& prefix) {
    std::size_t at = 0;
    for (const fs::path& part : prefix) {
        if (at == path.size() || path[at] != part.string()) return false;
        ++at;
    }
    return true;
}

// Whether `resolved` and then `name` (none for the folder itself) lie in one of the `closed`
// folders or files, or in a git folder or pointer file at any depth: a submodule's or a nested
// checkout's `.git` is as much git's own as the repository's.
bool in_closed(std::vector<std::string> resolved, const std::string& name,
               const std::vector<fs::path>& closed) {
    if (!name.empty()) resolved.push_back(name);
    return std::ranges::find(resolved, ".git") != resolved.end() ||
           std::ranges::any_of(
               closed, [&](const fs::path& folder) { return starts_with(resolved, folder); });
}

}  // namespace

std::error_code refused_error() {
    static const RefusedCategory category;
    return {1, category};
}

bool is_refused(const std::error_code& code) { return code == refused_error(); }

std::string left_alone(const fs::path& file, std::string_view reason) {
    return file.string() + " is left alone: " + std::string(reason);
}

namespace {

std::atomic<bool> quiet_refusals{false};

struct Listeners {
    std::mutex mutex;
    std::vector<HeardRefusals*> live;
};

Listeners& listeners() {
    static Listeners all;
    return all;
}

}  // namespace

void say_refusal(const std::string& message) {
    const std::string shown = text::without_control_characters(message);
    {
        Listeners& all = listeners();
        const std::scoped_lock lock(all.mutex);
        for (HeardRefusals* listener : all.live) listener->hear(shown);
    }
    if (quiet_refusals)
        log::debug(shown);
    else
        log::warning_once(shown);
}

QuietRefusals::QuietRefusals() : was_quiet_(quiet_refusals.exchange(true)) {}

QuietRefusals::~QuietRefusals() { quiet_refusals = was_quiet_; }

HeardRefusals::HeardRefusals() {
    Listeners& all = listeners();
    const std::scoped_lock lock(all.mutex);
    all.live.push_back(this);
}

HeardRefusals::~HeardRefusals() {
    Listeners& all = listeners();
    const std::scoped_lock lock(all.mutex);
    std::erase(all.live, this);
}

std::vector<std::string> HeardRefusals::heard() const {
    const std::scoped_lock lock(mutex_);
    return heard_;
}

void HeardRefusals::hear(const std::string& message) {
    const std::scoped_lock lock(mutex_);
    if (seen_.insert(message).second) heard_.push_back(message);
}

LeftAlone::LeftAlone(const fs::path& file)
    : std::system_error(refused_error()), text_(file.string() + ": left alone") {}

RepositoryFiles::RepositoryFiles(const fs::path& root) : RepositoryFiles(root, false, {}) {}

RepositoryFiles RepositoryFiles::following_links_inside(const fs::path& root,
                                                        ClosedFolders closed) {
    return RepositoryFiles(root, true, std::move(closed));
}

RepositoryFiles::RepositoryFiles(const fs::path& root, bool follows, ClosedFolders closed)
    : root_(normal(root)), follows_(follows), shared_(std::make_shared<Shared>()) {
    shared_->root = unique_fd::UniqueFd(
        open_retrying(AT_FDCWD, root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!shared_->root) shared_->root_error = errno;
    shared_->closed_source = std::move(closed);
}

std::optional<fs::path> RepositoryFiles::inside(const fs::path& path) const {
    if (path.is_relative()) {
        fs::path relative = path.lexically_normal();
        if (!relative.empty() && *relative.begin() == "..") return std::nullopt;
        return relative.empty() ? fs::path(".") : relative;
    }
    const fs::path relative = normal(path).lexically_relative(root_);
    if (relative.empty() || *relative.begin() == "..") return std::nullopt;
    return relative;
}

fs::path RepositoryFiles::shown(const fs::path& path) const {
    const auto relative = inside(path);
    if (!relative) return path.is_relative() ? root_ / path : path;
    return *relative == "." ? root_ : root_ / *relative;
}

Expected<RepositoryFiles::Place, RepositoryFiles::Failure> RepositoryFiles::walk(
    const fs::path& path, bool make_folders, bool follow_last) const {
    if (!shared_->root) return Unexpected(Failure{system_error(shared_->root_error), {}});
    const auto relative = inside(path);
    if (!relative)
        return Unexpected(Failure{refused_error(), "it is not a file inside the repository"});
    std::deque<std::string> pending;
    for (const fs::path& part : *relative) pending.push_back(part.string());

    Place place;
    std::vector<unique_fd::UniqueFd> folders;
    std::optional<std::string> first_link;  // why a followed link would be refused
    bool last_was_link = false;             // the path's own last step was a link
    int links = 0;
    const auto current = [&] {
        return folders.empty() ? shared_->root.get() : folders.back().get();
    };
    const auto refused = [&](std::string reason) {
        return Unexpected(Failure{refused_error(), std::move(reason)});
    };
    // The place once its last step is reached: a followed link must have led to a regular file
    // or folder outside the closed folders.
    const auto reached = [&](std::string name, fs::file_type type) -> Expected<Place, Failure> {
        place.name = std::move(name);
        place.type = type;
        if (first_link) {
            const bool usable = type == fs::file_type::regular ||
                                type == fs::file_type::directory ||
                                (type == fs::file_type::not_found && !last_was_link);
            if (!usable || in_closed(place.resolved, place.name, shared_->closed))
                return refused(*first_link);
        }
        place.at = current();
        if (!folders.empty()) place.owned = std::move(folders.back());
        return std::move(place);
    };

    while (!pending.empty()) {
        std::string name = std::move(pending.front());
        pending.pop_front();
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            if (place.resolved.empty())
                return refused(first_link.value_or("it is not a file inside the repository"));
            place.resolved.pop_back();
            folders.pop_back();
            continue;
        }
        const bool last = pending.empty();
        struct stat status {};
        if (::fstatat(current(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return Unexpected(Failure{system_error(errno), {}});
            if (last) return reached(std::move(name), fs::file_type::not_found);
            // A followed way into a closed folder is refused whether its folders are there yet
            // or not, and nothing is made on it, not even an empty folder.
            if (first_link && in_closed(place.resolved, name, shared_->closed))
                return refused(*first_link);
            if (!make_folders) return Unexpected(Failure{system_error(ENOENT), {}});
            if (::mkdirat(current(), name.c_str(), 0777) != 0 && errno != EEXIST)
                return Unexpected(Failure{system_error(errno), {}});
        } else if (S_ISLNK(status.st_mode)) {
            const auto target = link_target(current(), name);
            std::string reason = link_reason(place.resolved, name, target);
            if (!follows_ || (last && !follow_last) || !target || target->empty() ||
                ++links > MAX_LINKS)
                return refused(std::move(reason));
            shared_->settle(root_);
            if (!first_link) first_link = std::move(reason);
            last_was_link = last;
            fs::path leads_to(*target);
            if (leads_to.is_absolute()) {
                std::optional<fs::path> below;
                for (const fs::path& spelling : shared_->roots) {
                    const fs::path candidate =
                        leads_to.lexically_normal().lexically_relative(spelling);
                    if (!candidate.empty() && *candidate.begin() != "..") below = candidate;
                }
                if (!below) return refused(*first_link);
                leads_to = *below;
                place.resolved.clear();
                folders.clear();
            }
            std::vector<std::string> parts;
            for (const fs::path& part : leads_to) parts.push_back(part.string());
            pending.insert(pending.begin(), parts.begin(), parts.end());
            continue;
        } else if (last) {
            return reached(std::move(name), type_of_mode(status.st_mode));
        } else if (!S_ISDIR(status.st_mode)) {
            return Unexpected(Failure{system_error(ENOTDIR), {}});
        }
        unique_fd::UniqueFd folder(open_retrying(current(), name.c_str(),
                                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder) {
            if (errno == ELOOP) return refused(std::string(THROUGH_A_LINK));
            return Unexpected(Failure{system_error(errno), {}});
        }
        place.resolved.push_back(std::move(name));
        folders.push_back(std::move(folder));
    }
    // The root itself, or a link that leads back to it.
    if (!place.resolved.empty()) {
        std::string name = std::move(place.resolved.back());
        place.resolved.pop_back();
        folders.pop_back();
        struct stat status {};
        if (::fstatat(current(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            return Unexpected(Failure{system_error(errno), {}});
        return reached(std::move(name), type_of_mode(status.st_mode));
    }
    return reached({}, fs::file_type::directory);
}

void RepositoryFiles::say(const std::string& message) const { say_refusal(message); }

Unexpected<std::error_code> RepositoryFiles::refuse(const std::string& message) const {
    say(message);
    return Unexpected(refused_error());
}

bounded_file::ReadError RepositoryFiles::refused_read(const std::string& message) const {
    say(message);
    return {refused_error(), message};
}

std::error_code RepositoryFiles::said(const Failure& failure, const fs::path& path) const {
    if (!failure.refused()) return failure.code;
    say(left_alone(shown(path), failure.reason));
    return refused_error();
}

bool RepositoryFiles::Failure::missing() const {
    return code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory;
}

std::optional<std::string> RepositoryFiles::refusal(const fs::path& file) const {
    auto place = walk(file, false, true);
    if (!place) {
        if (place.error().refused()) return left_alone(shown(file), place.error().reason);
        return std::nullopt;
    }
    if (place->type == fs::file_type::not_found || place->type == fs::file_type::regular)
        return std::nullopt;
    return left_alone(shown(file), NOT_REGULAR);
}

std::optional<std::string> RepositoryFiles::folder_refusal(const fs::path& folder) const {
    auto place = walk(folder, false, true);
    if (place || !place.error().refused()) return std::nullopt;
    std::string reason = place.error().reason;
    if (reason == "it is not a file inside the repository")
        reason = "it is not a folder inside the repository";
    return left_alone(shown(folder), reason);
}

void RepositoryFiles::require_folder(const fs::path& folder) const {
    if (auto message = folder_refusal(folder)) {
        say(*message);
        throw LeftAlone(shown(folder));
    }
}

bool RepositoryFiles::usable_folder(const fs::path& folder) const {
    const auto message = folder_refusal(folder);
    if (message) say(*message);
    return !message;
}

Expected<fs::path, std::error_code> RepositoryFiles::resolved(const fs::path& path) const {
    auto place = walk(path, false, true);
    if (!place && !place.error().missing()) return Unexpected(said(place.error(), path));
    if (!place) return shown(path);
    fs::path leads_to = root_;
    for (const std::string& folder : place->resolved) leads_to /= folder;
    return place->name.empty() ? leads_to : leads_to / place->name;
}

Expected<fs::file_type, std::error_code> RepositoryFiles::type_of(const fs::path& path) const {
    auto place = walk(path, false, true);
    if (place) return place->type;
    if (place.error().missing()) return fs::file_type::not_found;
    return Unexpected(said(place.error(), path));
}

Expected<std::optional<bounded_file::RegularFile>, bounded_file::ReadError> RepositoryFiles::open(
    const fs::path& file) const {
    using Opened = std::optional<bounded_file::RegularFile>;
    auto place = walk(file, false, true);
    if (!place) {
        const Failure& failure = place.error();
        if (failure.refused())
            return Unexpected(refused_read(left_alone(shown(file), failure.reason)));
        if (failure.missing()) return Opened();
        return Unexpected(bounded_file::ReadError{failure.code, failure.code.message()});
    }
    if (place->type == fs::file_type::not_found) return Opened();
    if (place->name.empty()) return Unexpected(refused_read(left_alone(shown(file), NOT_REGULAR)));
    unique_fd::UniqueFd fd(open_retrying(
        place->at, place->name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return Opened();
        if (errno == ELOOP)
            return Unexpected(refused_read(left_alone(shown(file), THROUGH_A_LINK)));
        const std::error_code code = system_error(errno);
        return Unexpected(bounded_file::ReadError{code, code.message()});
    }
    auto adopted = bounded_file::RegularFile::adopt(std::move(fd));
    if (adopted) return Opened(std::move(*adopted));
    if (adopted.error().code ==
        bounded_file::make_error_code(bounded_file::Refusal::not_regular_file))
        return Unexpected(refused_read(left_alone(shown(file), NOT_REGULAR)));
    return Unexpected(std::move(adopted.error()));
}

Expected<std::optional<std::string>, bounded_file::ReadError> RepositoryFiles::read(
    const fs::path& file, std::size_t max_bytes) const {
    auto opened = open(file);
    if (!opened) return Unexpected(std::move(opened.error()));
    if (!*opened) return std::optional<std::string>();
    auto content = (*opened)->read_whole(max_bytes);
    if (!content) return Unexpected(std::move(content.error()));
    return std::optional<std::string>(std::move(*content));
}

Expected<std::optional<std::vector<Entry>>, std::error_code> RepositoryFiles::list(
    const fs::path& folder) const {
    using Listing = std::optional<std::vector<Entry>>;
    auto held = open_folder(folder);
    if (!held) {
        if (held.error().code == std::errc::no_such_file_or_directory) return Listing();
        return Unexpected(said(held.error(), folder));
    }
    const int opened = held->release();
    DIR* listing = ::fdopendir(opened);
    if (listing == nullptr) {
        const int error = errno;
        ::close(opened);
        return Unexpected(system_error(error));
    }
    std::vector<Entry> entries;
    errno = 0;
    while (const dirent* found = ::readdir(listing)) {
        const std::string name = found->d_name;
        if (name == "." || name == "..") continue;
        struct stat status {};
        const bool examined =
            ::fstatat(::dirfd(listing), found->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0;
        entries.push_back({name, examined ? type_of_mode(status.st_mode) : fs::file_type::unknown});
        errno = 0;
    }
    const int error = errno;
    ::closedir(listing);
    if (error != 0) return Unexpected(system_error(error));
    return Listing(std::move(entries));
}

Expected<void, std::error_code> RepositoryFiles::write(
    const fs::path& file, std::string_view content,
    const atomic_file::WriteOptions& options) const {
    auto place = walk(file, options.create_parents, true);
    if (!place) return Unexpected(said(place.error(), file));
    if (place->name.empty()) return Unexpected(system_error(EISDIR));
    return atomic_file::write_at(place->at, place->name, content, options);
}

void RepositoryFiles::write_or_throw(const fs::path& file, std::string_view content,
                                     const atomic_file::WriteOptions& options,
                                     std::string_view what) const {
    auto place = walk(file, options.create_parents, true);
    if (!place && place.error().refused()) {
        say(left_alone(shown(file), place.error().reason));
        throw LeftAlone(shown(file));
    }
    std::error_code code;
    if (!place)
        code = place.error().code;
    else if (place->name.empty())
        code = system_error(EISDIR);
    else if (auto written = atomic_file::write_at(place->at, place->name, content, options);
             !written)
        code = written.error();
    else
        return;
    throw fs::filesystem_error(
        what.empty() ? "Cannot write " + shown(file).string() : std::string(what), shown(file),
        code);
}

Expected<unique_fd::UniqueFd, std::error_code> RepositoryFiles::open_for_append(
    const fs::path& file, fs::perms mode) const {
    auto place = walk(file, false, true);
    if (!place) return Unexpected(said(place.error(), file));
    if (place->name.empty() ||
        (place->type != fs::file_type::not_found && place->type != fs::file_type::regular))
        return refuse(left_alone(shown(file), NOT_REGULAR));
    auto opened = atomic_file::open_for_append_at(place->at, place->name, mode);
    if (opened) return opened;
    if (opened.error() == std::errc::too_many_symbolic_link_levels)
        return refuse(left_alone(shown(file), THROUGH_A_LINK));
    if (opened.error() == std::errc::invalid_argument)
        return refuse(left_alone(shown(file), NOT_REGULAR));
    return Unexpected(opened.error());
}

Expected<void, std::error_code> RepositoryFiles::append(const fs::path& file,
                                                        std::string_view bytes,
                                                        fs::perms mode) const {
    auto fd = open_for_append(file, mode);
    if (!fd) return Unexpected(fd.error());
    if (auto appended = atomic_file::append_whole(fd->get(), bytes); !appended) return appended;
    if (!fd->close() && errno != EINTR) return Unexpected(system_error(errno));
    return {};
}

Expected<bool, std::error_code> RepositoryFiles::remove(const fs::path& file) const {
    auto place = walk(file, false, false);
    if (!place) {
        if (place.error().missing()) return false;
        return Unexpected(said(place.error(), file));
    }
    if (place->type == fs::file_type::not_found) return false;
    if (place->type != fs::file_type::regular) return refuse(left_alone(shown(file), NOT_REGULAR));
    if (::unlinkat(place->at, place->name.c_str(), 0) == 0) return true;
    if (errno == ENOENT) return false;
    return Unexpected(system_error(errno));
}

Expected<unique_fd::UniqueFd, RepositoryFiles::Failure> RepositoryFiles::open_folder(
    const fs::path& folder) const {
    auto place = walk(folder, false, true);
    if (!place) return Unexpected(std::move(place.error()));
    if (place->type == fs::file_type::not_found)
        return Unexpected(Failure{system_error(ENOENT), {}});
    const int opened = place->name.empty()
                           ? open_retrying(place->at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                           : open_retrying(place->at, place->name.c_str(),
                                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (opened < 0) {
        if (errno == ELOOP)
            return Unexpected(Failure{refused_error(), std::string(THROUGH_A_LINK)});
        return Unexpected(Failure{system_error(errno), {}});
    }
    return unique_fd::UniqueFd(opened);
}

Expected<bool, std::error_code> RepositoryFiles::remove_link(const fs::path& path) const {
    const auto relative = inside(path);
    if (!relative || *relative == ".")
        return refuse(left_alone(shown(path), "it is not a file inside the repository"));
    const fs::path parent = relative->parent_path();
    auto folder = open_folder(parent.empty() ? fs::path(".") : parent);
    if (!folder) {
        if (folder.error().missing()) return false;
        return Unexpected(said(folder.error(), path));
    }
    const std::string name = relative->filename().string();
    struct stat status {};
    if (::fstatat(folder->get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(status.st_mode))
        return false;
    if (::unlinkat(folder->get(), name.c_str(), 0) == 0) return true;
    return Unexpected(system_error(errno));
}

Expected<void, std::error_code> RepositoryFiles::remove_tree(const fs::path& folder) const {
    auto place = walk(folder, false, false);
    if (!place) {
        if (place.error().code == std::errc::no_such_file_or_directory) return {};
        return Unexpected(said(place.error(), folder));
    }
    if (place->type == fs::file_type::not_found) return {};
    if (place->name.empty()) return Unexpected(system_error(EBUSY));
    try {
        remove_tree::remove_entry_at(place->at, place->name, shown(folder));
    } catch (const fs::filesystem_error& error) {
        return Unexpected(error.code());
    }
    return {};
}

Expected<void, std::error_code> RepositoryFiles::move(const fs::path& from, const fs::path& to,
                                                      AtTarget at_target) const {
    auto source = walk(from, false, false);
    if (!source) return Unexpected(said(source.error(), from));
    auto target = walk(to, false, false);
    if (!target) return Unexpected(said(target.error(), to));
    if (source->type == fs::file_type::not_found) return Unexpected(system_error(ENOENT));
    if (source->name.empty() || target->name.empty()) return Unexpected(system_error(EBUSY));
    if (at_target == AtTarget::keep)
        return atomic_file::rename_no_replace_at(source->at, source->name, target->at,
                                                 target->name);
    if (::renameat(source->at, source->name.c_str(), target->at, target->name.c_str()) != 0)
        return Unexpected(system_error(errno));
    return {};
}

Expected<void, std::error_code> RepositoryFiles::make_folder(const fs::path& folder) const {
    auto place = walk(folder, true, true);
    if (!place) return Unexpected(said(place.error(), folder));
    if (place->type == fs::file_type::directory) return {};
    if (place->type != fs::file_type::not_found) return Unexpected(system_error(ENOTDIR));
    if (::mkdirat(place->at, place->name.c_str(), 0777) != 0 && errno != EEXIST)
        return Unexpected(system_error(errno));
    return {};
}

Expected<void, std::error_code> RepositoryFiles::set_mode(const fs::path& file,
                                                          fs::perms mode) const {
    auto opened = open(file);
    if (!opened) return Unexpected(opened.error().code);
    if (!*opened) return Unexpected(system_error(ENOENT));
    if (::fchmod((*opened)->descriptor(), static_cast<mode_t>(mode)) != 0)
        return Unexpected(system_error(errno));
    return {};
}

Expected<unique_fd::UniqueFd, int> RepositoryFiles::open_beneath(const fs::path& resolved,
                                                                 int flags) const {
    const fs::path below = resolved.lexically_relative(root_);
    if (below.empty() || *below.begin() == "..") return Unexpected(EACCES);
    if (!shared_->root) return Unexpected(shared_->root_error);
    unique_fd::UniqueFd folder(
        open_retrying(shared_->root.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return Unexpected(errno);
    if (below == ".") return folder;
    std::vector<fs::path> names(below.begin(), below.end());
    for (std::size_t at = 0; at < names.size(); ++at) {
        const bool last = at + 1 == names.size();
        const int step_flags = (last ? flags : O_RDONLY | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC;
        folder = unique_fd::UniqueFd(open_retrying(folder.get(), names[at].c_str(), step_flags));
        if (!folder) return Unexpected(errno);
    }
    return folder;
}

Expected<bounded_file::RegularFile, bounded_file::ReadError> RepositoryFiles::open_file_beneath(
    const fs::path& resolved) const {
    auto fd = open_beneath(resolved, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (!fd) {
        const std::error_code code = system_error(fd.error());
        return Unexpected(bounded_file::ReadError{code, code.message()});
    }
    return bounded_file::RegularFile::adopt(std::move(*fd));
}

}  // namespace tavrin::repository_files
