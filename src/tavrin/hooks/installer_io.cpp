#include "tavrin/hooks/installer_io.hpp"

#include <fmt/format.h>

#include "tavrin/core/agent_files.hpp"
#include "tavrin/settings/settings.hpp"
#include "tavrin/utils/atomic_file.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/file_status.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::installer {
namespace {

// The repository's own git directory: ".git" itself, or where the ".git" file of a linked
// worktree or submodule points; none for a folder that is no repository.
std::optional<fs::path> git_directory(const fs::path& tree) {
    const fs::path dot_git = tree / ".git";
    std::error_code error;
    if (fs::is_directory(dot_git, error)) return dot_git;
    const auto content = repository_files::RepositoryFiles(tree).read(dot_git, 4096);
    if (!content || !*content) return std::nullopt;
    const std::string_view line = text::strip(**content);
    if (!line.starts_with("gitdir:")) return std::nullopt;
    const fs::path pointed = tree / fs::path(std::string(text::strip(line.substr(7))));
    if (!fs::is_directory(pointed, error)) return std::nullopt;
    return pointed;
}

// One file name for a path: '%' and '/' spelled out, so two paths never share a name.
std::string flattened(const fs::path& path) {
    std::string name;
    for (const char c : path.generic_string()) {
        if (c == '%')
            name += "%25";
        else if (c == '/')
            name += "%2F";
        else
            name += c;
    }
    return name;
}

// `path` below `base`, or none when it is not.
std::optional<fs::path> below(const fs::path& path, const fs::path& base) {
    std::error_code error;
    const fs::path inside = fs::absolute(path, error)
                                .lexically_normal()
                                .lexically_relative(fs::absolute(base, error).lexically_normal());
    if (error || inside.empty() || *inside.begin() == ".." || inside == ".") return std::nullopt;
    return inside;
}

// Whether `path` lies in the working tree `confine_to`, outside its .git, where the rules for a
// repository's files hold.
bool in_working_tree(const fs::path& path, const std::optional<fs::path>& confine_to) {
    if (!confine_to) return false;
    const auto inside = below(path, *confine_to);
    return inside && *inside->begin() != ".git";
}

// The working tree's files, reached as `links` says.
repository_files::RepositoryFiles tree_files(const fs::path& tree, TreeLinks links) {
    return links == TreeLinks::kept_inside ? agent_files::of(tree)
                                           : repository_files::RepositoryFiles(tree);
}

// The file's bytes, none when nothing is there; a file of the working tree read through its
// files.
Expected<std::optional<std::string>, bounded_file::ReadError> read_bytes(
    const fs::path& path, const std::optional<fs::path>& confine_to, TreeLinks links) {
    if (in_working_tree(path, confine_to))
        return tree_files(*confine_to, links).read(path, bounded_file::DOCUMENT_MAX_BYTES);
    if (!file_status::entry_exists(path)) return std::optional<std::string>();
    auto content = bounded_file::read(path, bounded_file::DOCUMENT_MAX_BYTES);
    if (!content) return Unexpected(std::move(content.error()));
    return std::optional<std::string>(std::move(*content));
}

// The file a write to `path` outside the working tree changes: the target of a link (so the
// link stays a link), else `path` itself.
fs::path outside_target(const fs::path& path) {
    if (!file_status::link_at(path) || !file_status::exists_at(path)) return path;
    return fs::canonical(path);
}

// A refusal of the tree's files as the installer raises it.
[[noreturn]] void raise(const std::error_code& error, const fs::path& path, const char* what) {
    if (repository_files::is_refused(error)) throw repository_files::LeftAlone(path);
    throw fs::filesystem_error(what, path, error);
}

}  // namespace

DecodeError::DecodeError(const fs::path& path)
    : std::runtime_error(path.string() + " is not valid UTF-8 text") {}

bool usable_in_tree(const fs::path& path, const std::optional<fs::path>& confine_to,
                    TreeLinks links) {
    if (!in_working_tree(path, confine_to)) return true;
    const auto message = tree_files(*confine_to, links).refusal(path);
    if (message) repository_files::say_refusal(*message);
    return !message;
}

std::optional<std::string> read_utf8(const fs::path& path,
                                     const std::optional<fs::path>& confine_to, TreeLinks links) {
    auto content = read_bytes(path, confine_to, links);
    if (!content) {
        // A step on the way that is no folder: nothing is there to read.
        if (content.error().code == std::errc::no_such_file_or_directory ||
            content.error().code == std::errc::not_a_directory)
            return std::nullopt;
        if (repository_files::is_refused(content.error().code))
            throw repository_files::LeftAlone(path);
        throw bounded_file::to_exception("Cannot read the file", path, content.error());
    }
    if (*content && !text::is_valid_utf8(**content)) throw DecodeError(path);
    return std::move(*content);
}

std::string io_error_text(const std::system_error& error) {
    if (const auto* file_error = dynamic_cast<const fs::filesystem_error*>(&error);
        file_error != nullptr && !file_error->path1().empty())
        return fmt::format("{}: {}", error.code().message(), file_error->path1().string());
    return error.what();
}

fs::path foreign_lock_key(const fs::path& path, const std::optional<fs::path>& confine_to) {
    if (confine_to)
        if (const auto inside = below(path, *confine_to))
            if (const auto git_dir = git_directory(*confine_to))
                return *git_dir / "tavrin-locks" / flattened(*inside);
    const std::optional<fs::path> home = settings::find_home_directory();
    // Without a home there is no folder of the tool's own: the lock sits beside the file.
    if (!home) return path;
    const fs::path absolute = fs::absolute(path).lexically_normal();
    return *home / ".tavrin" / "locks" / flattened(below(absolute, *home).value_or(absolute));
}

void replace_text(const fs::path& path, std::string_view text,
                  const std::optional<fs::path>& confine_to, TreeLinks links,
                  const std::optional<fs::perms>& mode) {
    const atomic_file::WriteOptions options{
        .mode = mode,
        .temp_name = {.before_pid = ".tavrin-tmp.", .after_pid = ""},
        .create_parents = false};
    if (in_working_tree(path, confine_to)) {
        if (auto written = tree_files(*confine_to, links).write(path, text, options); !written)
            raise(written.error(), path, "Cannot replace the file");
        return;
    }
    atomic_file::write_or_throw(outside_target(path), text, options, "Cannot replace the file");
}

void set_mode(const fs::path& path, fs::perms mode, const std::optional<fs::path>& confine_to,
              TreeLinks links) {
    if (in_working_tree(path, confine_to)) {
        if (auto set = tree_files(*confine_to, links).set_mode(path, mode); !set)
            raise(set.error(), path, "Cannot set the file's mode");
        return;
    }
    fs::permissions(outside_target(path), mode, fs::perm_options::replace);
}

bool remove_file(const fs::path& path, const std::optional<fs::path>& confine_to, TreeLinks links) {
    if (in_working_tree(path, confine_to)) {
        auto removed = tree_files(*confine_to, links).remove(path);
        if (!removed) raise(removed.error(), path, "Cannot remove the file");
        return *removed;
    }
    return fs::remove(path);
}

void write_or_remove(const fs::path& path, std::string_view text, bool remove,
                     const std::optional<fs::path>& confine_to, TreeLinks links) {
    if (remove && !file_status::link_at(path)) {
        remove_file(path, confine_to, links);
        return;
    }
    if (in_working_tree(path, confine_to)) {
        const auto made = tree_files(*confine_to, links).make_folder(path.parent_path());
        if (!made && repository_files::is_refused(made.error()))
            throw repository_files::LeftAlone(path);
    } else {
        // A folder that cannot be made shows as the write's own failure.
        std::error_code error;
        fs::create_directories(path.parent_path(), error);
    }
    replace_text(path, text, confine_to, links);
}

}  // namespace tavrin::installer
