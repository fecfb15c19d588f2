#include "tavrin/agents/gemini_cli_chats.hpp"

#include <algorithm>
#include <functional>
#include <system_error>
#include <unordered_map>

#include "tavrin/agents/gemini_cli.hpp"
#include "tavrin/settings/settings.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/file_status.hpp"
#include "tavrin/utils/fnmatch.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/json_lines.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::gemini_cli {
namespace {

constexpr std::size_t MAX_SESSION_ID_CHARS = 128;
// A chat's first line, the header naming its session, is short; a longer one is no header.
constexpr std::size_t MAX_HEADER_LINE_BYTES = 64 * 1024;

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Absolute, with links and dot segments resolved as far as the path exists; an empty path is
// the working directory. Raises when it cannot be resolved (a loop of links).
fs::path resolved(const fs::path& path) {
    return fs::weakly_canonical(path.empty() ? fs::current_path() : fs::absolute(path));
}

// Whether `inner` is `outer` or lies below it, component by component.
bool lies_within(const fs::path& inner, const fs::path& outer) {
    auto in = inner.begin();
    for (auto out = outer.begin(); out != outer.end(); ++out, ++in) {
        if (out->empty() && std::next(out) == outer.end()) break;  // a trailing separator
        if (in == inner.end() || *in != *out) return false;
    }
    return true;
}

// The place a project folder's marker names, resolved; none when the marker is missing,
// unreadable, not UTF-8, not a path or cannot be resolved.
std::optional<fs::path> recorded_root(const fs::path& project) {
    auto marker = bounded_file::read(project / ".project_root", bounded_file::CONFIG_MAX_BYTES);
    if (!marker || !text::is_valid_utf8(*marker)) return std::nullopt;
    const std::string_view place = text::strip(*marker);
    if (place.find('\0') != std::string_view::npos) return std::nullopt;
    try {
        return resolved(fs::path(place));
    } catch (const fs::filesystem_error& error) {
        best_effort::report("Resolving the project root a Gemini CLI marker names", error,
                            {.audible = false});
        return std::nullopt;
    }
}

// Calls `visit` with each project folder of the store, in listing order, whose marker covers
// the repository, until `visit` returns true. `folders_only` passes over entries that are no
// folders before their marker is read.
bool any_covering_project(const fs::path& repo_root, bool folders_only,
                          const std::function<bool(const fs::path&)>& visit) {
    const fs::path repo = resolved(repo_root);
    for (const fs::directory_entry& entry : fs::directory_iterator(store_dir())) {
        if (folders_only && !file_status::directory_at(entry.path())) continue;
        const auto root = recorded_root(entry.path());
        if (root && lies_within(repo, *root) && visit(entry.path())) return true;
    }
    return false;
}

// The chat files of a project folder, one JSON object each ("session-*.json") or JSON Lines
// ("session-*.jsonl"), in listing order.
std::vector<fs::path> chat_files(const fs::path& project) {
    static const fnmatch::Pattern single_object("session-*.json");
    static const fnmatch::Pattern json_lines("session-*.jsonl");
    std::vector<fs::path> files;
    std::error_code error;
    fs::directory_iterator listing(project / "chats", error);
    if (error) return files;
    for (; listing != fs::directory_iterator(); listing.increment(error)) {
        if (error) break;
        const std::string name = listing->path().filename().string();
        if (single_object.matches(name) || json_lines.matches(name))
            files.push_back(listing->path());
    }
    return files;
}

bool is_json_lines(const fs::path& path) { return path.extension() == ".jsonl"; }

// A chat in JSON Lines as it is folded, line by line, into the single-object form: the header
// line's members, patched by each {"$set": {...}} line in turn, and "messages", each message id
// in its last version at the place of its first.
class ChatFold {
  public:
    explicit ChatFold(Value header) : chat_(std::move(header)) {}

    void add(Value record) {
        if (const Value* patch = record.get("$set"); patch != nullptr && patch->is_map())
            return apply(patch->as_map());
        const Value* id = record.get("id");
        if (id == nullptr || !id->is_string()) return;
        const auto [known, added] = place_of_.try_emplace(id->as_string(), messages_.size());
        if (added)
            messages_.push_back(std::move(record));
        else
            messages_[known->second] = std::move(record);
    }

    Value finish() && {
        chat_.as_map().set("messages", std::move(messages_));
        return std::move(chat_);
    }

  private:
    void apply(const Map& patch) {
        for (const auto& [key, value] : patch) {
            if (key != "messages")
                chat_.as_map().set(key, value);
            else if (value.is_list())
                replace_messages(value.as_list());
        }
    }

    void replace_messages(const List& messages) {
        messages_ = messages;
        place_of_.clear();
        for (std::size_t at = 0; at < messages_.size(); ++at) {
            const Value* id = messages_[at].get("id");
            if (id != nullptr && id->is_string()) place_of_.try_emplace(id->as_string(), at);
        }
    }

    Value chat_;
    List messages_;
    std::unordered_map<std::string, std::size_t> place_of_;
};

// A JSON Lines chat folded as ChatFold does, read linearly within the size bound; a later line
// that is not a JSON object skips itself. None when the first line is no object, or when the
// read failed part way (part of a chat is not the chat).
std::optional<Value> fold_chat_lines(const fs::path& path) {
    bounded_file::LineReader lines(path, MAX_FILE_BYTES);
    json_lines::Decoder decoder;
    std::optional<ChatFold> fold;
    std::size_t read = 0;
    while (const auto line = lines.next()) {
        read += line->size() + 1;
        if (read > MAX_FILE_BYTES) break;
        std::optional<Value> record = decoder.decode_padded(*line);
        const bool object = record && record->is_map();
        if (fold) {
            if (object) fold->add(std::move(*record));
            continue;
        }
        if (!object || lines.skipped() > 0) return std::nullopt;
        fold.emplace(std::move(*record));
    }
    if (!fold || lines.failed()) return std::nullopt;
    return std::move(*fold).finish();
}

// The session a chat file names: a JSON Lines chat on its first line, so only that is read.
std::optional<std::string> chat_session_id(const fs::path& path) {
    if (is_json_lines(path)) return first_line_session_id(path);
    const auto chat = detail::read_chat(path);
    const Value* id = chat ? chat->get("sessionId") : nullptr;
    if (id == nullptr || !id->is_string()) return std::nullopt;
    return id->as_string();
}

std::optional<fs::file_time_type> modified(const fs::path& path) {
    std::error_code error;
    const auto time = fs::last_write_time(path, error);
    if (error) return std::nullopt;
    return time;
}

}  // namespace

fs::path store_dir() { return settings::home_directory() / ".gemini" / "tmp"; }

bool is_session_id(std::string_view session_id) {
    if (session_id.empty() || session_id.size() > MAX_SESSION_ID_CHARS ||
        !is_ascii_alnum(session_id.front()))
        return false;
    for (const char c : session_id)
        if (!is_ascii_alnum(c) && c != '.' && c != '_' && c != '-') return false;
    return true;
}

std::optional<fs::path> chat_path(const fs::path& repo_root, std::string_view session_id) {
    if (!file_status::directory_at(store_dir()) || !is_session_id(session_id)) return std::nullopt;
    std::optional<fs::path> found;
    any_covering_project(repo_root, true, [&](const fs::path& project) {
        for (const fs::path& file : chat_files(project)) {
            if (chat_session_id(file) == session_id) {
                found = file;
                return true;
            }
        }
        return false;
    });
    return found;
}

std::vector<fs::path> repository_chat_files(const fs::path& repo_root) {
    std::vector<fs::path> files;
    if (!file_status::directory_at(store_dir())) return files;
    any_covering_project(repo_root, true, [&](const fs::path& project) {
        for (fs::path& file : chat_files(project)) files.push_back(std::move(file));
        return false;
    });
    return files;
}

std::optional<std::string> first_line_session_id(const fs::path& path) {
    bounded_file::LineReader lines(path, MAX_HEADER_LINE_BYTES);
    const auto first = lines.next();
    if (!first || lines.skipped() > 0) return std::nullopt;
    json_lines::Decoder decoder;
    const auto header = decoder.decode_padded(*first);
    const Value* id = header && header->is_map() ? header->get("sessionId") : nullptr;
    if (id == nullptr || !id->is_string() || !is_session_id(id->as_string())) return std::nullopt;
    return id->as_string();
}

std::optional<std::string> newest_session_id(const fs::path& repo_root) {
    std::vector<std::pair<fs::file_time_type, fs::path>> chats;
    for (fs::path& file : repository_chat_files(repo_root)) {
        if (!is_json_lines(file)) continue;
        if (const auto time = modified(file)) chats.emplace_back(*time, std::move(file));
    }
    std::ranges::sort(chats, std::greater{}, [](const auto& chat) { return chat.first; });
    for (const auto& [time, file] : chats)
        if (auto id = first_line_session_id(file)) return id;
    return std::nullopt;
}

std::optional<session_facts::SessionFacts> chat_facts(
    const fs::path& repo_root, const std::optional<std::string>& session_id) {
    if (!session_id || session_id->empty()) return std::nullopt;
    const auto path = chat_path(repo_root, *session_id);
    if (!path) return std::nullopt;
    // Read again: Gemini CLI may have rewritten the chat since the search.
    const auto chat = detail::read_chat(*path);
    const Value* messages = chat ? chat->get("messages") : nullptr;
    if (messages == nullptr || !messages->is_list()) return std::nullopt;
    return session_facts::SessionFacts{.session_id = *session_id};
}

std::optional<Value> detail::read_chat(const fs::path& path) {
    std::error_code error;
    if (!fs::is_regular_file(path, error) || fs::file_size(path, error) > MAX_FILE_BYTES || error)
        return std::nullopt;
    if (is_json_lines(path)) return fold_chat_lines(path);
    auto content = bounded_file::read(path, MAX_FILE_BYTES);
    if (!content) return std::nullopt;
    // White space around the document is JSON's own; it is cut before the parse, which is
    // slower at it.
    const std::string decoded = text::decode_replacing(*content);
    constexpr std::string_view JSON_WHITESPACE = " \t\n\r";
    const std::size_t first = decoded.find_first_not_of(JSON_WHITESPACE);
    if (first == std::string::npos) return std::nullopt;
    const std::size_t last = decoded.find_last_not_of(JSON_WHITESPACE);
    auto document = json::try_parse(std::string_view(decoded).substr(first, last - first + 1));
    if (!document || !document->is_map()) return std::nullopt;
    return document;
}

std::string chat_failure_reason(const fs::path& repo_root,
                                const std::optional<std::string>& session_id) {
    if (!file_status::directory_at(store_dir())) return "store-missing";
    const std::string id = session_id.value_or("");
    if (chat_path(repo_root, id)) return "parse-error";
    if (id.empty()) return "session-missing";
    // A chat file named for the session that the search could not use: too large, unreadable,
    // not JSON, or naming another session.
    const bool named = any_covering_project(repo_root, false, [&](const fs::path& project) {
        for (const fs::path& file : chat_files(project))
            if (file.filename().string().find(id) != std::string::npos) return true;
        return false;
    });
    return named ? "parse-error" : "session-missing";
}

}  // namespace tavrin::gemini_cli
