#pragma once
// The account routines of setup: whether the hosted service accepts an API key, and the choice
// of the project a repository is linked to, from the account's projects as the service lists
// them (a table and a question at a terminal; the lone project of an account taken at once).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tavrin/display/output_table.hpp"
#include "tavrin/protocol/api_client.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::accounts {

// (ok, reason): ok when the service at `url` accepts `key`; otherwise a short reason that never
// holds the key. A URL that may not carry a key (not https, and plain http only to this
// machine) is refused without a request.
std::pair<bool, std::string> verify_api_key(const api_client::Endpoint& endpoint);

// A member of a listed project as text; the empty text when it is missing, null or empty.
std::string project_text(const Value& project, std::string_view key);

// The projects as a table titled `title`, in the order given: the id (right-aligned, cyan),
// the title (bold) and the description cut to 60 characters. Texts are shown literally.
output::Table projects_table(const List& projects, std::string title);

// A project id as an integer: an integer, a text that spells one, or a float without a
// fraction; none for anything else.
std::optional<std::int64_t> numeric_project_id(const Value& id);

// The project to link, chosen from the account's projects; prints why when there is none:
// the listing failed, the account has no project, several projects and no terminal to ask at,
// or (with `allow_skip`) the person skipped with an empty answer. A lone project is taken
// without a question unless the person may skip. Ids are matched as text, so 42 and "42" are
// one project. The result maps "id" (an integer), "name" (the title, when the service gives
// one) and "clone_context" (when the service gives one). `root` is the repository being set
// up, none in a plain folder.
std::optional<Value> discover_or_select_project(const std::optional<std::filesystem::path>& root,
                                                const api_client::Endpoint& endpoint,
                                                bool allow_skip);

// Links the repository at `root` to `project_id`: its local configuration gets `project_id`
// and `api_url` (and `api_key_env` "TAVRIN_API_KEY" when it names no variable yet; the key
// itself never goes into the repository), then the global configuration's `projects` maps the
// root's path to the id as text. Each file is changed under its own lock, keeping every other
// key; file-system errors propagate.
void link_repository(const std::filesystem::path& root, const Value& project_id,
                     const std::string& api_url);

// The picker of `setup project`: the chosen project's id, or none after saying why.
std::optional<std::int64_t> prompt_for_project(const api_client::Endpoint& endpoint);

}  // namespace tavrin::accounts
