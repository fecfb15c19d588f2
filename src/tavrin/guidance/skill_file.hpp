#pragma once
// Skill files: the text of one skill as a file, in the canonical cache format "skill_md" (with
// provenance and a short content hash) or an agent-native format ("cursor_mdc", "windsurf").
// Every skill travels as one SkillRecord mapping: `contextType` ("skill:<slug>"), optional
// `slug`, `content` (markdown, optionally opening with YAML front matter), `source` (the
// provenance), optional `scope` (provenance when `source` is empty) and `metadata` {`name`,
// `description`, `category`}. Pure functions: no files, no state.

#include <string>
#include <string_view>
#include <utility>

#include "tavrin/core/skill_slug.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::guidance {

using SkillRecord = Value;
using skill_slug::extract_slug;
using skill_slug::MalformedSkillRecord;
using skill_slug::UnsafeSlugError;
using skill_slug::validate_slug;

// Splits `content` at its first two delimiter lines (lines that are exactly "---", the first
// opening the text) into the front matter mapping and the body with surrounding white space
// removed. Dashes inside a value or a line never end the front matter. Content that does not
// open with a delimiter line, an unclosed, unparseable or non-mapping front matter all give
// (empty mapping, the whole content unchanged); an empty front matter gives an empty mapping
// and the body.
std::pair<Map, std::string> parse_frontmatter(std::string_view content);

// The whole file text of `skill` in `fmt`: front matter, one empty line, the stripped body and
// a final line feed. "skill_md" always carries `scope` (when the record has a provenance) and
// `content_hash`; front matter of the content's own is re-emitted with them set, otherwise it
// is synthesized with the marker line "source: tavrin". Values from the record are written as
// YAML scalars, so quotes or line breaks in them can never add a key. Raises UnsafeSlugError
// when the slug must be derived (every case but "skill_md" content with its own front matter)
// and fails the rule, MalformedSkillRecord for fields of the wrong kind.
std::string build_skill_file(const SkillRecord& skill, std::string_view fmt = "skill_md");

// Exposed for tests only.
namespace detail {

// The first 12 lower-case hexadecimal digits of the SHA-256 of `content`.
std::string skill_content_hash(std::string_view content);

}  // namespace detail

}  // namespace tavrin::guidance
