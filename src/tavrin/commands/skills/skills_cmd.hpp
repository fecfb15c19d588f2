#pragma once
// View and manage skills: the `skills` group with `skills show`, which lists the skills visible
// from the working directory (the repository's cache, else its project's hosted skills, over the
// personal ones) or the skills of one scope, and `skills add`, which writes one skill to the
// personal tree or a hosted scope. Every skill row, whatever its origin, becomes one public
// record (`public_skill`) before it is printed or emitted.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/commands/common/context_scope.hpp"
#include "tavrin/commands/common/json_contract.hpp"
#include "tavrin/utils/value.hpp"

namespace CLI {
class App;
}  // namespace CLI

namespace tavrin::skills_cmd {

namespace fs = std::filesystem;

// ---- The repository's skills cache -----------------------------------------------------------

// The skills cached under `cache_dir` (the repository's platform directory): one row per
// "*.md" file of its `skills` directory in file-name order {contextType "skill:<stem>", content
// (the body; the whole text without usable front matter), metadata (the front matter), enabled
// true, source (the front matter's `scope`, else null)}; a file that cannot be read or is not
// UTF-8 is skipped. Without that directory, the mapping rows of a "skills.json" list. None when
// there is no cached skill at all: no directory and no readable list, or a directory without one
// readable file. Reads only.
std::optional<List> read_skills_from_cache(const fs::path& cache_dir);

// ---- The public skill record and the two views -----------------------------------------------

// The public SkillItem of a skill row in any of its shapes (personal, cached, hosted, just
// written). `default_scope` and `default_scope_id` name the scope the row was read from or
// written to. A `scopeId` the record does not accept raises json_contract::ValidationError.
json_contract::Model public_skill(const Map& raw, std::string_view default_scope,
                                  const Value& default_scope_id);

// The word the detail view shows for a provenance scope ("project" is "custom"); "unknown" for
// none or empty text.
std::string source_label(const Value& source);
// The list view's dim badge for the four known provenance scopes; empty for any other.
std::string source_badge(const Value& source);

// One line per record (public records under their JSON keys), in the given order, in the
// section "Skills". Every value from a record is escaped for the markup.
void display_skills_list(const List& skills);
// One record in full in the section "Skill": its header lines as markup, then its content as
// Markdown.
void display_skill_detail(const Map& skill);

// The first row whose contextType is "skill:<slug>", else the first whose metadata's `slug` is
// `slug`; none when no row matches.
std::optional<Map> find_skill_by_slug(const List& skills, std::string_view slug);

// ---- The commands ----------------------------------------------------------------------------

struct ShowOptions : context_scope::ScopeOptions {
    std::optional<std::string> slug;
    std::optional<std::string> category;
    std::optional<std::string> persona;
};

// The body of `skills show`: the list, one skill in full, or with `as_json` one SkillsData
// contract line. At most one request; a failed one propagates before anything is printed.
void show(const ShowOptions& options);

struct AddOptions : context_scope::ScopeOptions {
    std::string source;  // a path, or "-" for standard input
    std::string name;
    std::optional<std::string> slug;
    std::optional<std::string> description;
    bool force = false;
};

// The body of `skills add`: the stripped content of a file or of standard input, saved to the
// personal tree or created on a hosted scope.
void add(const AddOptions& options);

// Adds the `skills` group to the command-line root.
void register_group(CLI::App& root);

}  // namespace tavrin::skills_cmd
