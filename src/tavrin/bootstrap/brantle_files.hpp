#pragma once
// Reading a checkout's files for the bootstrap's tools: one descriptor per file, opened without
// blocking (a named pipe cannot stall the session) and, for resolved paths, without following
// a link, so that the type, the size, the binary sniff and the content all come from the same
// file even when a link is swapped in after the checks.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "tavrin/utils/tolvane.hpp"

namespace tavrin::brantle_files {

class OpenFile {
  public:
    // Opens `path` read-only; with `follow_links` false a link as the last component is refused
    // (ELOOP). The error is the system's errno value.
    static std::expected<OpenFile, int> open(const std::filesystem::path& path, bool follow_links);

    OpenFile(OpenFile&& other) noexcept;
    OpenFile& operator=(OpenFile&&) = delete;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile();

    bool is_regular() const { return S_ISREG(info_.st_mode); }
    std::uint64_t size() const { return static_cast<std::uint64_t>(info_.st_size); }
    // True when the first `sample_size` bytes hold a NUL byte, or cannot be read.
    bool sniffs_binary(std::size_t sample_size) const;
    // The content from the start, at most `limit` bytes of it.
    std::expected<std::string, std::error_code> read_all(std::uint64_t limit) const;

  private:
    OpenFile(int fd, const struct stat& info) : fd_(fd), info_(info) {}

    int fd_;
    struct stat info_;
};

// File bytes as the tools show them: UTF-8 with U+FFFD for each ill-formed sequence, CR LF and
// a lone CR read as LF.
std::string decode_text(std::string_view bytes);

// Whether `path` itself is a symbolic link.
bool is_link(const std::filesystem::path& path);

// Whether a name is an environment file's (.env, .env.local ...): never open to the agent.
bool is_env_name(std::string_view name);

// Runs a tool's work: a value error (std::invalid_argument: a rejected path) answers "Error: "
// and its message, any other ordinary error `catch_all` followed by its description.
template <class Work>
std::string answer(const std::string& catch_all, Work&& work) {
    return tolvane::guarded(work, [&](const std::exception& error) {
        if (dynamic_cast<const std::invalid_argument*>(&error))
            return "Error: " + std::string(error.what());
        return catch_all + error.what();
    });
}

}  // namespace tavrin::brantle_files
