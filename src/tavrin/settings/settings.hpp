#pragma once
// The settings loader: the global configuration ~/.tavrin/config.yaml (api_key, api_url,
// credential_scope, projects, workspaces and whatever else it holds) and the per-user
// configuration directory.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/utils/value.hpp"

namespace tavrin::settings {

namespace fs = std::filesystem;

// Where messages send a user when the hosted service keeps sending what the tool cannot use.
inline constexpr std::string_view SUPPORT_CONTACT = "support@tavrin.dev";

// The user's home directory, the one meaning of "~" everywhere: $HOME when it is set and not
// empty, else this user's entry in the password database; none when neither gives one.
std::optional<fs::path> find_home_directory();
// find_home_directory(), raising std::runtime_error when there is none.
fs::path home_directory();

// `path` with a leading "~" (this user's home directory) or "~name" (that user's) replaced, as
// a shell would; any other path, and "~name" for an unknown user, unchanged.
fs::path expand_user(const fs::path& path);

// The per-user configuration directory, ~/.tavrin.
// Raises std::runtime_error when no home directory can be found.
fs::path get_config_dir();
// get_config_dir()/config.yaml
fs::path get_config_file();

// The global configuration exactly as stored, with no environment overlay. A missing file is
// an empty map; a file that cannot be read or parsed, or whose top level is not a map, is an
// empty map with a warning.
Map load_config();

// The one read-modify-write of the global configuration: under the configuration's sidecar lock
// ("config.yaml.lock"), reads the stored map, lets `change` edit it and writes the result back,
// so that two processes updating different keys at once never lose each other's change. The
// file is replaced atomically and is readable by its owner only from its first byte, since it
// holds the API key. A stored file that cannot be parsed is never overwritten: that raises
// errors::CommandError naming the file, before `change` runs. File-system failures raise
// std::filesystem_error; an error raised by `change` leaves the file as it was.
void update_config(const std::function<void(Map&)>& change);

// An update that stores `updates`: each given key replaces the stored one and every stored key
// not given is kept, so callers may pass the whole loaded map or just the keys they change.
void save_config(const Map& updates);

}  // namespace tavrin::settings
