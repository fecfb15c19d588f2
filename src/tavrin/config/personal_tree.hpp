#pragma once
// The personal context tree `~/.tavrin/user/`: rules, memories, skills and docs a user keeps
// without an account or a project. This module alone spells the tree's layout: every accessor
// asks the resolution (personal_home) anew for the root, so a migrated or re-created tree is
// followed, and nothing is cached. Every file is written atomically with owner-only permission,
// and every change holds the lock of what it changes (the rules file, the memory store or the
// skill store) from its first read to its write, so that two processes never lose each other's
// change and of two adders of one item only one creates it. A change that cannot get the lock
// in time is refused: it never goes on unlocked. A file is read up to FILE_MAX_BYTES of UTF-8
// text, and a write its readers could not read back (longer, or not UTF-8) is refused.
//
//   rules.yaml                 sections principles, process, adrs, checks, constraints
//   memory/<key>.md            an active memory (front matter and body)
//   memory/.archive/<key>.md   an archived memory
//   skills/<slug>/SKILL.md     a skill in the agents' native shape
//   docs/<slug>.md             a hand-written doc (read only)
//   .meta.yaml                 mode and imported_at
//   rules.yaml.lock, memory.lock, skills.lock   the locks of the three stores

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/sidecar_lock.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::personal_tree {

namespace fs = std::filesystem;

// The value error of the personal tree: an invalid key or slug, an unknown rule type or
// memory category, an unusable rules file when adding, an archived or missing memory, an item
// that already exists without force, a change refused for want of its lock. Commands show its
// message to the user unchanged.
class PersonalContextError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// How the refusal of an item that already exists ends: the command line's remedy.
inline constexpr std::string_view OVERWRITE_REMEDY = " — use --force to overwrite";

// How long a change waits for the lock of what it changes before it is refused, saving nothing.
using LockWait = std::chrono::duration<double>;
inline constexpr LockWait LOCK_WAIT = sidecar_lock::DEFAULT_TIMEOUT;

// The most bytes one file of the tree holds: its readers stop there, so its writers do too.
inline constexpr std::size_t FILE_MAX_BYTES = bounded_file::DOCUMENT_MAX_BYTES;

// ---- Layout ----

fs::path user_dir();  // the resolved root; may not exist, never created here
fs::path rules_file();
fs::path memory_dir();
fs::path skills_dir();
fs::path docs_dir();
fs::path meta_file();

// ---- Keys and slugs: 1 to 40 of a-z, 0-9, "-" (and "_" for memory keys), nothing else.
// They admit no "/" and no ".", so a path built from a conforming key stays in its directory.

bool is_memory_key(std::string_view key);
bool is_skill_slug(std::string_view slug);  // doc slugs follow the same pattern

// Each returns its argument, or raises PersonalContextError naming it in quoted form.
std::string validate_memory_key(std::string_view key);
std::string validate_skill_slug(std::string_view slug);
std::string validate_doc_slug(std::string_view slug);

// "My Skill!" gives "my-skill"; at most 40 characters; "skill" when nothing is left.
std::string slugify_skill_name(std::string_view name);
// The same derivation without a length limit; "rule" when nothing is left.
std::string slugify_rule_name(std::string_view name);

// Rule types and their sections of rules.yaml, in the order they are listed to a user.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> RULE_TYPE_TO_SECTION{
    {{"principle", "principles"},
     {"process", "process"},
     {"adr", "adrs"},
     {"check", "checks"},
     {"constraint", "constraints"}}};
inline constexpr auto SECTION_TO_RULE_TYPE = [] {
    std::array<std::pair<std::string_view, std::string_view>, RULE_TYPE_TO_SECTION.size()>
        inverse{};
    for (std::size_t i = 0; i < RULE_TYPE_TO_SECTION.size(); ++i)
        inverse[i] = {RULE_TYPE_TO_SECTION[i].second, RULE_TYPE_TO_SECTION[i].first};
    return inverse;
}();

// ---- Files, times and metadata ----

// Replaces `path` with `text` through "<name>.<pid>.tmp" beside it, permission 0600, creating
// missing directories. Raises std::filesystem::filesystem_error; the old file then stays whole
// and no temporary file is left.
void atomic_write(const fs::path& path, std::string_view text);

// The time stamp of personal memories and rules: UTC with microseconds and "+00:00" (never
// "Z"), the fraction left out at a whole second (2025-06-01T12:34:56.789012+00:00).
std::string now_iso();

// `.meta.yaml` with `mode` ("local" when absent) and `imported_at` (null when absent) filled
// in; other keys as stored. A missing, unreadable or invalid file gives the defaults.
Map read_meta();
// Replaces `.meta.yaml` with exactly the two keys (sorted: imported_at, then mode).
void write_meta(std::string_view mode, const std::optional<std::string>& imported_at = {});

// ---- Front matter: "---", a YAML mapping, "---", an empty line, the body ----

struct FrontMatter {
    Map metadata;      // empty when there is none, it is invalid, or it is not a mapping
    std::string body;  // without white space at either end
};
// Recognises front matter only when the text opens with a line "---"; the next line "---" closes
// it (dashes inside a value or a line do not). Never fails because of the YAML text.
FrontMatter split_personal_frontmatter(std::string_view content);
// The file text for `metadata` (block style, keys in their order) and the trimmed body.
std::string emit_personal_frontmatter(const Map& metadata, std::string_view content);

// What a save did: the key (or slug) it wrote and whether an item of that key was there before
// ("updated" rather than "created").
struct Saved {
    std::string key;
    bool replaced = false;
};

// ---- Memories ----

fs::path memory_path(std::string_view key);           // raises for a non-conforming key
fs::path archived_memory_path(std::string_view key);  // raises for a non-conforming key

// The active (or archived) memories sorted by file name, each a map: contextType
// ("memory:<key>"), content (the body), metadata (the front matter as read), scope
// ("personal"), status ("active" or "archived"). Unreadable and badly named files are skipped.
List load_personal_memories(bool archived = false);

struct PersonalMemory {
    std::string name;
    std::string content;
    std::string source_tool;  // the tool that runs ("cli")
    std::string category = "project";
    std::optional<std::string> description;        // written only when non-empty
    std::optional<std::vector<std::string>> tags;  // written only when non-empty
    std::optional<std::string> key;                // empty: derived from the name
    std::optional<std::string> source_agent;       // the detected agent; none is written as null
    bool only_if_new = false;                      // refuse a key already taken, active or archived
};
// Writes memory/<key>.md from the arguments alone (replacing an active memory of the key unless
// `only_if_new`). Raises PersonalContextError for an unknown category (tested first), a bad
// key, a key already taken when `only_if_new`, or a key whose memory is archived.
//
// A key with both an active and an archived copy (left by an archive and a forced save that
// crossed before they were serialised) lists in both places; the active copy wins, because it
// is the later write and the one agents are served: a save replaces it and drops the stale
// archived copy, an archive moves it over that copy, a restore keeps it and drops that copy.
Saved save_personal_memory(const PersonalMemory& memory, LockWait lock_wait = LOCK_WAIT);
// Moves the memory of `key` into the archive (true) or back (false). Raises
// PersonalContextError for a bad key, a missing source or an existing destination.
void set_personal_memory_archived(std::string_view key, bool archived,
                                  LockWait lock_wait = LOCK_WAIT);

// ---- Rules ----

// rules.yaml as parsed when it is a mapping; an empty map when it is missing or unusable.
Map load_personal_rules();
// One map per rule, sections and entries in file order: slug, ruleType, name, description,
// status, rationale, source ("personal"), commandPattern, enforcement, appliesAt.
List personal_rules_as_list();
// The same for an import, which must not mark a rules file it could not read as imported:
// raises PersonalContextError for a rules.yaml that is not valid YAML or not a mapping, and
// std::filesystem::filesystem_error for one that cannot be read.
List personal_rules_for_import();

struct PersonalRule {
    std::string rule_type;  // principle, process, adr, check or constraint
    std::string name;
    std::string description;
    std::optional<std::string> rationale;
    std::string status = "active";
    bool force = false;
    std::optional<std::string> command_pattern;
    std::optional<std::string> enforcement;
    std::optional<std::vector<std::string>> applies_at;
};
// Adds (or with force replaces in place) the rule under its derived slug.
// Raises PersonalContextError for an unknown type, a rules file that is not valid YAML or not
// a mapping of sections, and an existing slug without force; nothing is written then.
Saved add_personal_rule(const PersonalRule& rule, LockWait lock_wait = LOCK_WAIT);

// ---- Skills and docs ----

// Skills sorted by slug, each a map: contextType ("skill:<slug>"), content (the whole
// SKILL.md), source ("personal"), metadata {name, description, category}.
List load_personal_skills();

struct PersonalSkill {
    std::string name;
    std::string content;              // stored unchanged when it opens with front matter of its own
    std::optional<std::string> slug;  // empty: derived from the name
    std::optional<std::string> description;
    bool force = false;
};
// Writes skills/<slug>/SKILL.md. Raises PersonalContextError for a bad explicit slug or,
// without force, an existing skill. Content whose first line is "---" without a YAML mapping
// closed by a second "---" (a horizontal rule, say) is no front matter: it gets the front
// matter of the name and description like any other text.
Saved save_personal_skill(const PersonalSkill& skill, LockWait lock_wait = LOCK_WAIT);

// Docs sorted by file name, each a map: contextType ("doc:<slug>"), content (the body without
// front matter), source ("personal"), metadata {name, description}.
List load_personal_docs();

// ---- Counts ----

struct PersonalCounts {
    std::int64_t rules = 0;     // entries of every mapping-valued section of rules.yaml
    std::int64_t memories = 0;  // active memories only
    std::int64_t skills = 0;
    friend bool operator==(const PersonalCounts&, const PersonalCounts&) = default;
};
PersonalCounts personal_counts();
bool is_empty();

}  // namespace tavrin::personal_tree
