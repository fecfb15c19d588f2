#pragma once
// The one rule for skill slugs. A slug becomes a path component of every skill file the tool
// writes (for example `.claude/skills/tavrin-<slug>/SKILL.md`), so it must fully match
// SAFE_SLUG_PATTERN: 1 to 64 characters of a-z, 0-9 and "-", not starting with "-". That
// excludes upper case, dots, slashes, white space, line breaks, NUL and all non-ASCII text.
// Callers catch UnsafeSlugError, skip that one item and go on with the others.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tavrin/utils/value.hpp"

namespace tavrin::skill_slug {

inline constexpr std::string_view SAFE_SLUG_PATTERN = "^[a-z0-9][a-z0-9-]{0,63}$";

// A slug that fails the rule; its message names the item kind and the offending value and is
// shown or logged unchanged.
class UnsafeSlugError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// A skill record whose fields have the wrong kinds (a `contextType`, slug candidate or name
// that is not text, a `metadata` that is not a mapping). Unlike UnsafeSlugError it is not a
// per-item skip: callers treat it as a failure of their whole batch.
class MalformedSkillRecord : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// True when `slug` fully matches SAFE_SLUG_PATTERN.
bool is_safe_slug(std::string_view slug);

// Returns `slug` unchanged when it is text that passes the rule; otherwise raises
// UnsafeSlugError naming `source` (the item kind: "skill", "custom doc", ...).
const Value& validate_slug(const Value& slug, std::string_view source = "skill");

// The safe slug of a SkillRecord mapping: the text after "skill:" in `contextType` exactly as
// written; else the top-level `slug`, else the metadata `name`, else "unknown", these three
// lower-cased with spaces turned into "-". Raises UnsafeSlugError when the candidate fails
// the rule and MalformedSkillRecord when a field it reads has the wrong kind.
std::string extract_slug(const Value& skill);

// The same slug, or none (with a DEBUG line saying why) when it fails the safe-slug rule: a
// skill whose slug is unsafe is skipped, never written.
std::optional<std::string> slug_or_none(const Value& skill);

}  // namespace tavrin::skill_slug
