#pragma once
// Gemini CLI's chat files and what they show of a session. Gemini CLI keeps one project folder
// per place it ran in under ~/.gemini/tmp: a marker ".project_root" names that place, and
// "chats/session-*.json" hold the chats, each a JSON object with "sessionId" and "messages".
// Newer versions write "chats/session-*.jsonl" instead, in JSON Lines: a header line with
// "sessionId", then message records appended again under the same "id" as they change, and
// {"$set": {...}} lines patching the header; such a chat reads as the object it amounts to.
// A project folder covers a repository when the repository is the place it names or lies
// below it. Nothing is written, cached or logged.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/agents/session_facts.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::gemini_cli {

namespace fs = std::filesystem;

// ~/.gemini/tmp.
fs::path store_dir();

// Whether `session_id` has the form of a Gemini CLI session id: an ASCII letter or digit, then
// up to 127 ASCII letters, digits, dots, underscores or hyphens.
bool is_session_id(std::string_view session_id);

// The chat file of the session in a project folder that covers the repository, or none. Chat
// files over MAX_FILE_BYTES, not regular files or not JSON objects are passed over.
std::optional<fs::path> chat_path(const fs::path& repo_root, std::string_view session_id);

// The chat files of every project folder that covers the repository; empty without a store.
std::vector<fs::path> repository_chat_files(const fs::path& repo_root);

// The session id on the first line of a JSON Lines chat, when that line is an object whose
// "sessionId" has a session id's form; only that line is read.
std::optional<std::string> first_line_session_id(const fs::path& path);

// The session the newest JSON Lines chat of the repository names on its first line, passing
// over newer chats whose first line names none. Gemini CLI writes that line as a session
// starts, long before its telemetry outfile names the session.
std::optional<std::string> newest_session_id(const fs::path& repo_root);

// The facts of a session whose chat file is found and holds a "messages" list: the session id
// and nothing else. None otherwise. May raise on errors the search does not expect.
std::optional<session_facts::SessionFacts> chat_facts(const fs::path& repo_root,
                                                      const std::optional<std::string>& session_id);

// Why chat_facts gave none: "store-missing", "session-missing" or "parse-error" (the session's
// chat file is there, by its content or only by its name, but gave no facts).
std::string chat_failure_reason(const fs::path& repo_root,
                                const std::optional<std::string>& session_id);

// Exposed for tests only.
namespace detail {

// The chat file as one JSON object, a JSON Lines chat folded into the object it amounts to; none
// when it is over MAX_FILE_BYTES, unreadable or no object.
std::optional<Value> read_chat(const fs::path& path);

}  // namespace detail

}  // namespace tavrin::gemini_cli
