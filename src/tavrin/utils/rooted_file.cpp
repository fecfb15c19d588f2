#include "tavrin/utils/rooted_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "tavrin/utils/log.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::rooted_file {
namespace {

constexpr std::string_view NOT_REGULAR = "it is not a regular file";
// A checked file swapped for a link before it was opened.
constexpr std::string_view THROUGH_A_LINK = "it is reached through a link";

class RefusedCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "rooted_file"; }
    std::string message(int) const override { return "left alone"; }
};

fs::path normal(const fs::path& path) {
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    return (error ? path : absolute).lexically_normal();
}

std::string link_reason(const fs::path& step, const fs::path& root) {
    std::error_code error;
    const fs::path target = fs::read_symlink(step, error);
    const std::string name = step.lexically_relative(root).string();
    return error ? name + " is a link" : name + " is a link to " + target.string();
}

// Says why `file` is left alone and gives the error that tells it.
std::error_code refuse(const std::string& message) {
    say_refusal(message);
    return refused_error();
}

bounded_file::ReadError refuse_read(const std::string& message) {
    return {refuse(message), message};
}

// A link or a special file that took the place of a checked file before it was opened is
// refused as one the check had found; any other error stays the system's.
std::error_code refused_if_swapped(const std::error_code& error, const fs::path& file) {
    if (error.category() != std::generic_category()) return error;
    if (error.value() == ELOOP) return refuse(left_alone(file, THROUGH_A_LINK));
    if (error.value() == EINVAL) return refuse(left_alone(file, NOT_REGULAR));
    return error;
}

int open_retrying(int at, const char* name, int flags) {
    int fd;
    do {
        fd = ::openat(at, name, flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

std::error_code refused_error() {
    static const RefusedCategory category;
    return {1, category};
}

bool is_refused(const std::error_code& code) { return code == refused_error(); }

std::string left_alone(const fs::path& path, std::string_view reason) {
    return path.string() + " is left alone: " + std::string(reason);
}

std::optional<std::string> way_refusal(const fs::path& root, const fs::path& path,
                                       std::string_view kind) {
    const fs::path top = normal(root);
    const fs::path below = normal(path).lexically_relative(top);
    if (below.empty() || *below.begin() == ".." || below == ".")
        return "it is not a " + std::string(kind) + " inside the repository";
    std::error_code error;
    fs::path step = top;
    for (const fs::path& name : below) {
        step /= name;
        const fs::file_status status = fs::symlink_status(step, error);
        if (status.type() == fs::file_type::not_found) return std::nullopt;
        if (status.type() == fs::file_type::symlink) return link_reason(step, top);
    }
    return std::nullopt;
}

std::optional<std::string> refusal(const fs::path& root, const fs::path& file) {
    if (auto reason = way_refusal(root, file, "file")) return left_alone(file, *reason);
    std::error_code error;
    const fs::file_status status = fs::symlink_status(file, error);
    if (status.type() == fs::file_type::not_found || status.type() == fs::file_type::regular)
        return std::nullopt;
    return left_alone(file, NOT_REGULAR);
}

void say_refusal(const std::string& message) {
    log::warning_once(text::without_control_characters(message));
}

Expected<unique_fd::UniqueFd, int> open_beneath(const fs::path& root, const fs::path& resolved,
                                                int flags) {
    const fs::path inside = resolved.lexically_relative(root);
    if (inside.empty() || *inside.begin() == "..") return Unexpected(EACCES);
    unique_fd::UniqueFd folder(
        open_retrying(AT_FDCWD, root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return Unexpected(errno);
    if (inside == ".") return folder;
    std::vector<fs::path> names(inside.begin(), inside.end());
    for (std::size_t at = 0; at < names.size(); ++at) {
        const bool last = at + 1 == names.size();
        const int step_flags = (last ? flags : O_RDONLY | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC;
        folder = unique_fd::UniqueFd(open_retrying(folder.get(), names[at].c_str(), step_flags));
        if (!folder) return Unexpected(errno);
    }
    return folder;
}

Expected<bounded_file::RegularFile, bounded_file::ReadError> open_file_beneath(
    const fs::path& root, const fs::path& resolved) {
    auto fd = open_beneath(root, resolved, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (!fd) {
        const std::error_code code(fd.error(), std::generic_category());
        return Unexpected(bounded_file::ReadError{code, code.message()});
    }
    return bounded_file::RegularFile::adopt(std::move(*fd));
}

Expected<std::optional<bounded_file::RegularFile>, bounded_file::ReadError> open(
    const fs::path& root, const fs::path& file) {
    if (auto message = refusal(root, file)) return Unexpected(refuse_read(*message));
    auto opened = open_file_beneath(normal(root), normal(file));
    if (opened) return std::optional<bounded_file::RegularFile>(std::move(*opened));
    const bounded_file::ReadError& error = opened.error();
    if (error.code == std::errc::no_such_file_or_directory)
        return std::optional<bounded_file::RegularFile>();
    if (error.code == bounded_file::make_error_code(bounded_file::Refusal::not_regular_file))
        return Unexpected(refuse_read(left_alone(file, NOT_REGULAR)));
    if (error.code == std::errc::too_many_symbolic_link_levels)
        return Unexpected(refuse_read(left_alone(file, THROUGH_A_LINK)));
    return Unexpected(error);
}

Expected<std::optional<std::string>, bounded_file::ReadError> read(const fs::path& root,
                                                                   const fs::path& file,
                                                                   std::size_t max_bytes) {
    auto opened = open(root, file);
    if (!opened) return Unexpected(std::move(opened.error()));
    if (!*opened) return std::optional<std::string>();
    auto content = (*opened)->read_whole(max_bytes);
    if (!content) return Unexpected(std::move(content.error()));
    return std::optional<std::string>(std::move(*content));
}

Expected<unique_fd::UniqueFd, std::error_code> open_for_append(const fs::path& root,
                                                               const fs::path& file,
                                                               fs::perms mode) {
    if (auto message = refusal(root, file)) return Unexpected(refuse(*message));
    auto opened = atomic_file::open_for_append(file, mode);
    if (!opened) return Unexpected(refused_if_swapped(opened.error(), file));
    return opened;
}

Expected<void, std::error_code> append(const fs::path& root, const fs::path& file,
                                       std::string_view bytes, fs::perms mode) {
    if (auto message = refusal(root, file)) return Unexpected(refuse(*message));
    auto appended = atomic_file::append_to_file(file, bytes, mode);
    if (!appended) return Unexpected(refused_if_swapped(appended.error(), file));
    return appended;
}

namespace {

// Why a whole-file write must not replace `file`: a link on the way or at its place. Anything
// else there is replaced, never written through, or makes the rename fail.
std::optional<std::string> write_refusal(const fs::path& root, const fs::path& file) {
    if (auto reason = way_refusal(root, file, "file")) return left_alone(file, *reason);
    return std::nullopt;
}

}  // namespace

Expected<void, std::error_code> write(const fs::path& root, const fs::path& file,
                                      std::string_view content,
                                      const atomic_file::WriteOptions& options) {
    if (auto message = write_refusal(root, file)) return Unexpected(refuse(*message));
    return atomic_file::write(file, content, options);
}

void write_or_throw(const fs::path& root, const fs::path& file, std::string_view content,
                    const atomic_file::WriteOptions& options, std::string_view what) {
    if (auto message = write_refusal(root, file))
        throw fs::filesystem_error(
            what.empty() ? "Cannot write " + file.string() : std::string(what), file,
            refuse(*message));
    atomic_file::write_or_throw(file, content, options, what);
}

Expected<bool, std::error_code> remove(const fs::path& root, const fs::path& file) {
    if (auto message = refusal(root, file)) return Unexpected(refuse(*message));
    if (::unlink(file.c_str()) == 0) return true;
    if (errno == ENOENT) return false;
    return Unexpected(std::error_code(errno, std::generic_category()));
}

}  // namespace tavrin::rooted_file
