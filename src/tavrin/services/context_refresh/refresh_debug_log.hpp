#pragma once
// How a failed context refresh reports itself: the debug switch, the privacy-safe account of the
// error, and the local debug log `sync.log`, which alone receives the failure's full text.
// Messages can carry paths, addresses and response bodies; the account is made only of what the
// error is (a refused connection, a status the service answered, a file left alone), so only it
// leaves the machine's own log.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/unique_fd.hpp"

namespace tavrin::context_refresh {

namespace fs = std::filesystem;

// A log larger than this is cut to its last SYNC_LOG_KEEP_BYTES before the next entry.
inline constexpr std::uintmax_t SYNC_LOG_CAP_BYTES = 256000;
inline constexpr std::uintmax_t SYNC_LOG_KEEP_BYTES = 128000;

// TAVRIN_DEBUG, trimmed and lower-cased, is "1", "true", "yes" or "on". Read on every call: the
// one place that interprets the variable, so that no two components disagree on "0".
bool tavrin_debug_enabled();

// What went wrong, in a few words built from the kind of `error` alone, never from its message:
// the API client's account of its own errors ("could not connect to the service", "the service
// refused the API key (HTTP 401)"), "a file of the repository was left alone", "a file could
// not be read or written (<the system's reason>)", else "an unexpected error".
std::string short_exc(const std::exception& error);

// <platform dir>/logs/sync.log
fs::path sync_log_path(const fs::path& repo_root);

// Appends one entry for a refresh that failed at `stage` to the sync log of the repository of
// `files`: an empty line, the header "--- <UTC stamp> stage=<stage> ---", then the error's type,
// message and nested errors. The file is created owner-only before its first byte. Returns the
// log's path, or none when anything on the way fails (whatever was written stays); never raises
// an ordinary error.
std::optional<fs::path> write_sync_debug_log(const repository_files::RepositoryFiles& files,
                                             std::string_view stage, const std::exception& error);

// The sync log open for appending, for a process whose whole output goes there: cut first as
// an entry would cut it, created owner-only, never through a link on the way or in its place.
// None when it cannot be opened (a refusal is said once); never raises an ordinary error.
std::optional<unique_fd::UniqueFd> open_sync_log(const fs::path& repo_root);

}  // namespace tavrin::context_refresh
