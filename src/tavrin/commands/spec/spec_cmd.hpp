#pragma once
// The `spec` group: change specs scaffolded under `.tavrin/changes/<slug>/` from fixed texts,
// their design seeded with the architecture elements the local cache knows, and the project's
// domain specs browsed. `spec new` needs a git repository only: no network, no configuration, no
// account.

#include <filesystem>
#include <optional>
#include <string>

namespace CLI {
class App;
}  // namespace CLI

namespace tavrin::spec_cmd {

// The affected-elements text for a new design: a heading line, an empty line and one line per
// architecture element of the cached state document, in document order; the empty text when the
// cache holds none or cannot be read. Nothing in the cache's content makes it fail.
std::string get_affected_elements(const std::filesystem::path& repo_root);

// `spec new FEATURE_SLUG`: creates the change spec and reports it on the shared console. A slug
// that is not a change-spec slug is a usage error; an existing change spec, or a changes
// directory that leads outside the repository, an error line and exit status 1.
void spec_new(const std::string& feature_slug);

// `spec show [DOMAIN] [--json]`. For a person: the index, or one spec in full, asked live of
// the hosted service (an API key and a linked project needed; the cache is left alone). With
// `as_json`: a `SpecListData` or `SpecShowData` contract line from the local spec cache, filled
// from the service once on a miss; missing data, credentials or a failed fill answer
// `available` false with a reason and exit status 0.
void spec_show(const std::optional<std::string>& domain, bool as_json);

// Adds the `spec` group to the command-line root.
void register_group(CLI::App& root);

}  // namespace tavrin::spec_cmd
