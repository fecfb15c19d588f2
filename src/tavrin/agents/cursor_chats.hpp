#pragma once
// Cursor's chats on disk, only ever read: every chat of Cursor's command-line agent has a folder
// ~/.cursor/chats/<hash>/<session id>/ holding meta.json (the folder the agent was launched in,
// and timestamps) and store.db (the chat's SQLite store). Here a repository's chat is found and
// a chat's store located.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::cursor {

namespace fs = std::filesystem;

// ~/.cursor/chats. Throws when there is no home directory.
fs::path chats_root();

// Whether the whole of `text` is a UUID, in either letter case: the only form in which a
// caller's session id becomes a path component.
bool is_uuid(std::string_view text);

// The id of the newest chat launched in the repository root or in one of its ancestors; none
// when there is none or anything fails. The root matches as given and also resolved (links
// followed, no trailing separator). A chat whose meta.json cannot be read, is no JSON object or
// has no text "cwd" is passed over; a timestamp that is no number counts as absent. Of chats
// with equal timestamps the one listed first wins. Never raises.
std::optional<std::string> find_session_id(const fs::path& repo_root);

// A chat's store and the id of that chat.
struct ChatStore {
    fs::path db;
    std::string session_id;
};

// The store of the chat `session_id` (only a UUID is looked for; anything else is logged at
// DEBUG and gives none), or with none, of the chat find_session_id names. None without a chats
// folder or a store. File-system errors (no home directory, a folder that cannot be listed)
// reach the caller.
std::optional<ChatStore> resolve_store(const fs::path& repo_root,
                                       const std::optional<std::string>& session_id);

}  // namespace tavrin::cursor
