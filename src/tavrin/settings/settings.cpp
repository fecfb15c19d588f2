/*
 * Finds the user's home, derives the configuration path from it, and reads and writes the YAML map
 * stored there. Loading and updating share read_stored, which reports a damaged file as a state,
 * so that load_config can warn and go on with an empty map while update_config refuses to write.
 * save_config is a thin layer over update_config.
 */
#include "tavrin/settings/settings.hpp"

#include <optional>
#include <stdexcept>
#include <system_error>

#include "tavrin/utils/atomic_file.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/home_folder.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/sidecar_lock.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::settings {
namespace {

constexpr auto OWNER_ONLY = fs::perms::owner_read | fs::perms::owner_write;

// Missing and damaged both come with an empty map, but only a missing file may be created by an
// update; writing over a damaged one would lose what it holds.
enum class StoredState { missing, usable, damaged };

struct Stored {
    StoredState state = StoredState::missing;
    Map config;
};

Stored read_stored(const fs::path& file) {
    std::error_code error;
    if (!fs::exists(file, error)) return {};
    auto text = bounded_file::read(file, bounded_file::CONFIG_MAX_BYTES);
    if (!text) return {StoredState::damaged, {}};
    auto parsed = yaml::try_load(*text);
    if (!parsed) return {StoredState::damaged, {}};
    if (parsed->is_map()) return {StoredState::usable, std::move(parsed->as_map())};
    // An empty file is a configuration with nothing in it yet.
    if (parsed->is_null()) return {StoredState::usable, {}};
    // Valid YAML with another top level, such as a list or a single number, has no keys to look
    // up.
    return {StoredState::damaged, {}};
}

}  // namespace

std::optional<fs::path> find_home_directory() { return home_folder::own_home(); }

fs::path home_directory() {
    if (auto home = find_home_directory()) return *home;
    throw std::runtime_error("Cannot find the home directory (HOME is not set)");
}

fs::path expand_user(const fs::path& path) {
    const std::string text = path.string();
    if (!text.starts_with('~')) return path;
    const std::size_t slash = text.find('/');
    // For "~ann/x" the slash is at 4, so three characters from position 1 give "ann"; for "~/x"
    // the length is 0 and the name empty, which selects this user's home.
    const std::string user =
        text.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    const std::optional<fs::path> home =
        user.empty() ? find_home_directory() : home_folder::home_of(user);
    if (!home) return path;
    // The slash itself is left out, because joining "/x" would replace the home directory instead
    // of extending it.
    return slash == std::string::npos ? *home : *home / text.substr(slash + 1);
}

fs::path get_config_dir() { return home_directory() / ".tavrin"; }

fs::path get_config_file() { return get_config_dir() / "config.yaml"; }

Map load_config() {
    const fs::path file = get_config_file();
    Stored stored = read_stored(file);
    if (stored.state == StoredState::damaged)
        log::warning("Ignoring the global configuration " + file.string() +
                     ": it cannot be read as a YAML mapping");
    return std::move(stored.config);
}

void update_config(const std::function<void(Map&)>& change) {
    const fs::path file = get_config_file();
    sidecar_lock::locked(file, [&](bool) {
        // The read belongs inside the lock: a map read before it could miss another process's
        // update and then write over it.
        Stored stored = read_stored(file);
        if (stored.state == StoredState::damaged)
            throw errors::CommandError("The global configuration " + file.string() +
                                       " cannot be read as a YAML mapping; fix or remove it first");
        change(stored.config);
        atomic_file::write_or_throw(file, yaml::dump(Value(std::move(stored.config))),
                                    {.mode = OWNER_ONLY}, "Cannot write the global configuration");
    });
}

// Merges top-level keys only: a nested map given in `updates` replaces the stored one whole. To
// edit one entry inside it, use update_config.
void save_config(const Map& updates) {
    update_config([&](Map& config) {
        for (const auto& [key, value] : updates) config.set(key, value);
    });
}

}  // namespace tavrin::settings
