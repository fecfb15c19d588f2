#pragma once
// Reading a checkout's files for the bootstrap's tools: one descriptor per file, opened without
// blocking (a named pipe cannot stall the session) and, for resolved paths, one component at a
// time from the root's descriptor without following any link, so that the type, the size, the
// binary sniff and the content all come from the same file inside the checkout even when a
// file or a folder on the way is swapped for a link after the checks.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/expected.hpp"
#include "tavrin/utils/unique_fd.hpp"

namespace tavrin::checkout_files {

// Opens `resolved` (a path inside `root` with no link in it, as the executor resolves paths)
// as a regular file, beneath `root` and never through a link (see open_beneath). The error is
// the system's or the refusal of what is not a regular file.
Expected<bounded_file::RegularFile, bounded_file::ReadError> open_file_beneath(
    const std::filesystem::path& root, const std::filesystem::path& resolved);

// A descriptor of `resolved`, opened with `flags` one component at a time from `root`'s own
// descriptor, each folder on the way with O_DIRECTORY and none through a link (O_NOFOLLOW):
// a folder swapped for a link after the checks fails (ELOOP or ENOTDIR) instead of leading out
// of the checkout. EACCES for a path not below `root`; `root` itself opens as it is. The error
// is the system's errno value.
Expected<unique_fd::UniqueFd, int> open_beneath(const std::filesystem::path& root,
                                                const std::filesystem::path& resolved, int flags);

// One entry of a folder, as seen from the folder's own descriptor.
struct FolderEntry {
    std::string name;
    bool is_link = false;    // the entry itself is a symbolic link
    bool readable = false;   // what it leads to could be looked at
    bool is_folder = false;  // it leads to a folder
    std::uint64_t size = 0;  // the size of what it leads to
};

// The entries of the folder `resolved` below `root`, opened as open_beneath opens it.
Expected<std::vector<FolderEntry>, int> list_beneath(const std::filesystem::path& root,
                                                     const std::filesystem::path& resolved);

// File bytes as the tools show them: UTF-8 with U+FFFD for each ill-formed sequence, CR LF and
// a lone CR read as LF.
std::string decode_text(std::string_view bytes);

// Whether a name is an environment file's (.env, .env.local ...): never open to the agent.
bool is_env_name(std::string_view name);

// Runs a tool's work: a value error (std::invalid_argument: a rejected path) answers "Error: "
// and its message, any other ordinary error `catch_all` followed by its description.
template <class Work>
std::string answer(const std::string& catch_all, Work&& work) {
    return best_effort::guarded(work, [&](const std::exception& error) {
        if (dynamic_cast<const std::invalid_argument*>(&error))
            return "Error: " + std::string(error.what());
        return catch_all + error.what();
    });
}

}  // namespace tavrin::checkout_files
