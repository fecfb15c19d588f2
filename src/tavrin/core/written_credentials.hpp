#pragma once
// The record of the credential settings (api_key, api_key_env, api_url) this machine wrote into
// each repository's local configuration. A clone, an archive or a template folder can carry a
// configuration naming any host and key, and nothing in the work tree says whether this machine
// wrote it; so every write of those settings is recorded where no repository can put anything:
// the user's global configuration, under "written_credentials", one digest per repository root.
// The key itself is never stored there: a digest is enough to match.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/utils/value.hpp"

namespace tavrin::written_credentials {

namespace fs = std::filesystem;

// The member of the global configuration that holds the record: repository root to digest.
inline constexpr std::string_view RECORD_KEY = "written_credentials";

// Whether `credentials`, the credential settings the configuration of the repository at
// `repo_root` holds (a map of those present, exactly as stored), is what this machine last
// wrote there, by the record in `global` (the global configuration as read).
bool recorded(const Map& global, const fs::path& repo_root, const Map& credentials);

// The one line about the credential settings `names` in `file` that this machine did not write:
// "Ignoring api_key, api_url in <file>: this machine did not write them there …; run tavrin
// setup at a terminal (or tavrin setup project <id>) to set this repository up with your own":
// the promptless setup an agent runs writes no credential setting, so it is not the remedy.
std::string not_written_here(const fs::path& file, const std::vector<std::string>& names);

// Records `credentials` as what this machine wrote into the configuration of the repository at
// `repo_root`, replacing the repository's earlier record; with no settings at all, the record
// goes. Errors of the global configuration's update (settings::update_config) reach the caller.
void record(const fs::path& repo_root, const Map& credentials);

}  // namespace tavrin::written_credentials
