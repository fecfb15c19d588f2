#pragma once
// The attention file: the human-needed cues (a permission request, a question) that agents'
// hooks raise, one JSON record per line in `.tavrin/state/attention.jsonl`, which the desktop
// app watches. The file only grows: records are appended under the file's fail-open sidecar
// lock and read back for display, never changed or removed.

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/sidecar_lock.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::attention_file {

namespace fs = std::filesystem;

// The accepted kinds; any other kind is stored as "question".
inline constexpr std::array<std::string_view, 4> KINDS{"question", "permission", "review", "task"};
// The most code points of a text that are stored.
inline constexpr std::size_t TEXT_CAP = 500;

// One line of the file: "id", "session_id", "agent", "kind", "text", "created_at", in that order.
using AttentionRecord = Map;

struct AppendRequest {
    std::string kind;
    std::optional<std::string> text;  // none is stored as ""
    std::optional<std::string> agent;
    std::optional<std::string> session_id;
};

// Why an append or a read did not happen: "<reason>: <path>".
class AttentionFileError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Builds the record (time stamp included) before touching any file, then appends it as one line
// under the sidecar lock, which fails open after `lock_timeout`. The state folder must resolve
// inside the repository and neither the file nor its sidecar is followed through a link, since a
// cloned repository could carry one aimed at any file of the user. Throws AttentionFileError
// when the line could not be written; returns the record as written.
AttentionRecord append(const repository_files::RepositoryFiles& files, const AppendRequest& request,
                       std::chrono::duration<double> lock_timeout = sidecar_lock::DEFAULT_TIMEOUT);

// Every JSON object of the file, oldest first; an empty list when there is no file. Blank lines,
// lines that are not JSON and JSON values other than objects are skipped. Throws
// AttentionFileError when the file cannot be read or is not UTF-8.
std::vector<AttentionRecord> read(const repository_files::RepositoryFiles& files);

// A record as the file holds it: compact JSON, printable ASCII only, no newline.
std::string file_line(const AttentionRecord& record);
// A record as the commands print it: ", " and ": " between members, printable ASCII only.
std::string display_line(const AttentionRecord& record);

}  // namespace tavrin::attention_file
