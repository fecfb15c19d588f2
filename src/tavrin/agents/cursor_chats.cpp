#include "tavrin/agents/cursor_chats.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <vector>

#include "tavrin/agents/adapter.hpp"
#include "tavrin/settings/settings.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::cursor {
namespace {

// A meta.json holds a folder name and two numbers; anything near this size is not Cursor's.
constexpr std::size_t META_MAX_BYTES = bounded_file::CONFIG_MAX_BYTES;
// How much of a rejected session id the debug line quotes.
constexpr std::size_t QUOTED_ID_CHARS = 50;

// The forms of the repository root a launch folder is compared with: as given, and resolved.
std::vector<std::string> repository_forms(const fs::path& repo_root) {
    std::vector<std::string> forms{repo_root.string()};
    const auto resolved = adapter::resolved_text(repo_root);
    if (resolved && *resolved != forms.front()) forms.push_back(*resolved);
    return forms;
}

// Whether a chat launched in `cwd` belongs to a repository at `target`: launched in the root
// itself or in one of its ancestors (a subdirectory of the repository does not count).
bool launched_for(std::string_view cwd, std::string_view target) {
    if (cwd == target) return true;
    std::string_view trimmed = cwd;
    while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
    return target.size() > trimmed.size() && target.starts_with(trimmed) &&
           target[trimmed.size()] == '/';
}

// A timestamp of meta.json: a non-zero number, else absent.
std::optional<double> timestamp(const Value& value) {
    double number = 0;
    if (value.is_int())
        number = static_cast<double>(value.as_int());
    else if (value.is_float())
        number = value.as_float();
    else if (value.is_big_int())
        number = std::strtod(value.as_big_int().digits.c_str(), nullptr);
    else
        return std::nullopt;
    if (number == 0) return std::nullopt;
    return number;
}

struct Chat {
    double updated = 0;
    std::string id;
};

// The chat of one session folder when it was launched for the repository, else none.
std::optional<Chat> chat_for(const fs::path& session_dir, const std::vector<std::string>& forms) {
    const fs::path meta_path = session_dir / "meta.json";
    std::error_code error;
    if (!fs::is_regular_file(meta_path, error)) return std::nullopt;
    const auto text = bounded_file::read(meta_path, META_MAX_BYTES);
    if (!text) return std::nullopt;
    const auto meta = json::try_parse(*text);
    if (!meta || !meta->is_map()) return std::nullopt;
    const Value& cwd = (*meta)["cwd"];
    if (!cwd.is_string()) return std::nullopt;
    const bool belongs = std::any_of(forms.begin(), forms.end(), [&](const std::string& form) {
        return launched_for(cwd.as_string(), form);
    });
    if (!belongs) return std::nullopt;
    const auto updated = timestamp((*meta)["updatedAtMs"]);
    const auto created = timestamp((*meta)["createdAtMs"]);
    return Chat{updated.value_or(created.value_or(0)), session_dir.filename().string()};
}

std::optional<std::string> newest_chat(const fs::path& repo_root) {
    const fs::path root = chats_root();
    if (!fs::is_directory(root)) return std::nullopt;
    const std::vector<std::string> forms = repository_forms(repo_root);
    std::optional<Chat> best;
    for (const auto& hash_dir : fs::directory_iterator(root)) {
        if (!hash_dir.is_directory()) continue;
        for (const auto& session_dir : fs::directory_iterator(hash_dir.path())) {
            auto chat = chat_for(session_dir.path(), forms);
            if (chat && (!best || chat->updated > best->updated)) best = std::move(chat);
        }
    }
    if (!best) return std::nullopt;
    return best->id;
}

// The store.db of chat `id` under the first hash folder that holds one.
std::optional<fs::path> store_of(const fs::path& root, const std::string& id) {
    for (const auto& hash_dir : fs::directory_iterator(root)) {
        if (!hash_dir.is_directory()) continue;
        const fs::path candidate = hash_dir.path() / id / "store.db";
        if (fs::is_regular_file(candidate)) return candidate;
    }
    return std::nullopt;
}

}  // namespace

fs::path chats_root() { return settings::home_directory() / ".cursor" / "chats"; }

bool is_uuid(std::string_view text) {
    constexpr std::array<std::size_t, 4> DASHES{8, 13, 18, 23};
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = std::find(DASHES.begin(), DASHES.end(), i) != DASHES.end();
        if (dash ? text[i] != '-' : std::isxdigit(static_cast<unsigned char>(text[i])) == 0)
            return false;
    }
    return true;
}

std::optional<std::string> find_session_id(const fs::path& repo_root) {
    return adapter::debug_guarded("Cursor chat lookup failed", std::optional<std::string>{},
                                  [&] { return newest_chat(repo_root); });
}

std::optional<ChatStore> resolve_store(const fs::path& repo_root,
                                       const std::optional<std::string>& session_id) {
    const fs::path root = chats_root();
    if (!fs::is_directory(root)) return std::nullopt;
    const std::optional<std::string> id = session_id ? session_id : find_session_id(repo_root);
    if (!id) return std::nullopt;
    if (session_id && !is_uuid(*session_id)) {
        log::debug("Rejecting non-UUID cursor session_id: " +
                   repr(Value(std::string(text::first_code_points(*session_id, QUOTED_ID_CHARS)))));
        return std::nullopt;
    }
    const auto db = store_of(root, *id);
    if (!db) return std::nullopt;
    return ChatStore{*db, *id};
}

}  // namespace tavrin::cursor
