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
#include "tavrin/utils/expected.hpp"
#include "tavrin/utils/repository_files.hpp"

namespace tavrin::checkout_files {

// One entry of a folder, as seen from the folder's own descriptor.
struct FolderEntry {
    std::string name;
    bool is_link = false;    // the entry itself is a symbolic link
    bool readable = false;   // what it leads to could be looked at
    bool is_folder = false;  // it leads to a folder
    std::uint64_t size = 0;  // the size of what it leads to
};

// The entries of the folder `resolved` below the root of `files`, opened as
// RepositoryFiles::open_beneath opens it.
Expected<std::vector<FolderEntry>, int> list_beneath(const repository_files::RepositoryFiles& files,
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
