#pragma once
// Gemini CLI's chat files and what they show of a session. Gemini CLI keeps one project folder
// per place it ran in under ~/.gemini/tmp: a marker ".project_root" names that place, and
// "chats/session-*.json" hold the chats, each a JSON object with "sessionId" and "messages".
// A project folder covers a repository when the repository is the place it names or lies
// below it. Nothing is written, cached or logged.

#include <filesystem>
#include <optional>
#include <string>

#include "tavrin/agents/session_facts.hpp"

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

// The facts of a session whose chat file is found and holds a "messages" list: the session id
// and nothing else. None otherwise. May raise on errors the search does not expect.
std::optional<session_facts::SessionFacts> chat_facts(const fs::path& repo_root,
                                                      const std::optional<std::string>& session_id);

// Why chat_facts gave none: "store-missing", "session-missing" or "parse-error" (the session's
// chat file is there, by its content or only by its name, but gave no facts).
std::string chat_failure_reason(const fs::path& repo_root,
                                const std::optional<std::string>& session_id);

}  // namespace tavrin::gemini_cli
