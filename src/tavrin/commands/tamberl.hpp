#pragma once
// The `spec` group: change specs scaffolded under `.tavrin/changes/<slug>/` from fixed texts,
// their design seeded with the architecture elements the local cache knows. `spec new` needs a
// git repository only: no network, no configuration, no account.

#include <filesystem>
#include <string>

namespace tavrin::tamberl {

// The affected-elements text for a new design: a heading line, an empty line and one line per
// architecture element of the cached state document, in document order; the empty text when the
// cache holds none or cannot be read. Nothing in the cache's content makes it fail.
std::string get_affected_elements(const std::filesystem::path& repo_root);

// `spec new FEATURE_SLUG`: creates the change spec and reports it on the shared console. A slug
// that is not a change-spec slug is a usage error; an existing change spec, or a changes
// directory that leads outside the repository, an error line and exit status 1.
void spec_new(const std::string& feature_slug);

}  // namespace tavrin::tamberl
