#include "tavrin/core/written_credentials.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <system_error>

#include "tavrin/settings/settings.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/sha256.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::written_credentials {
namespace {

// One repository is one record, however its root is spelled (a link on the way, "..").
std::string root_text(const fs::path& repo_root) {
    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(repo_root, error);
    return (error ? repo_root.lexically_normal() : resolved).string();
}

// The digest of the settings for the root: the root is part of it, so a record never vouches
// for the same settings in another folder.
std::string digest(const std::string& root, const Map& credentials) {
    return sha256_hex(json::dump(Value(Map{{"credentials", credentials}, {"root", root}}),
                                 {.layout = json::Layout::compact, .sort_keys = true}));
}

// The digest the record holds for the root; none without one.
std::optional<std::string> recorded_digest(const Map& global, const std::string& root) {
    const Map* records = global.find_map(RECORD_KEY);
    return records != nullptr ? records->text(root) : std::nullopt;
}

}  // namespace

std::string not_written_here(const fs::path& file, const std::vector<std::string>& names) {
    return text::without_control_characters(fmt::format(
        "Ignoring {} in {}: this machine did not write them there (a clone, an archive or a "
        "template can carry any), so no key goes where they say; run tavrin setup at a terminal "
        "(or tavrin setup project <id>) to set this repository up with your own",
        fmt::join(names, ", "), file.string()));
}

bool recorded(const Map& global, const fs::path& repo_root, const Map& credentials) {
    const std::string root = root_text(repo_root);
    return recorded_digest(global, root) == digest(root, credentials);
}

void record(const fs::path& repo_root, const Map& credentials) {
    const std::string root = root_text(repo_root);
    const std::optional<std::string> wanted =
        credentials.empty() ? std::nullopt : std::optional(digest(root, credentials));
    // The global configuration is rewritten only when the record changes.
    if (recorded_digest(settings::load_config(), root) == wanted) return;
    settings::update_config([&](Map& global) {
        const Map* stored = global.find_map(RECORD_KEY);
        Map records = stored != nullptr ? *stored : Map{};
        if (wanted)
            records.set(root, *wanted);
        else
            records.erase(root);
        if (records.empty())
            global.erase(RECORD_KEY);
        else
            global.set(std::string(RECORD_KEY), std::move(records));
    });
}

}  // namespace tavrin::written_credentials
