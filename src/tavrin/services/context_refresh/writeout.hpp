#pragma once
// What a context refresh writes beside the cache files: the guardrails' constraint rules merged
// into the offline rules file, one file per skill in the skills cache, the custom documents
// tree and the memories cache. Each step takes plain values and the repository's files; the
// refresh runs them in this order on its own thread after the cache writer.

#include <filesystem>
#include <optional>
#include <string_view>

#include "tavrin/protocol/api_client.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::context_refresh {

namespace fs = std::filesystem;

// A skill file longer than this (in characters) is never written.
inline constexpr std::size_t SKILL_FILE_MAX_CHARS = 100000;

// Merges the "constraint" rules of a guardrails answer into the constraints section of
// the repository's tavrinrules.yaml (other sections and other constraints stay), writing the
// document only when its text changes. The keys the merge added beside the served document are
// recorded next to it, and dropped again once an answer no longer lists them, so a constraint
// deleted on the service stops being enforced. An answer without rules only creates a missing
// file, empty; none (the fetch failed) changes nothing. A rules file that is not UTF-8 YAML is
// replaced, one `files` refuse is left as it is (said once); other file errors raise.
void merge_guardrail_constraints(const repository_files::RepositoryFiles& files,
                                 const std::optional<Value>& answer);

// The skill list of a skills answer: a list as it is, a map's "skills", else empty.
List skill_list(const std::optional<Value>& answer);

// Writes each skill of a non-empty list as <slug>.md in the skills cache of the repository of
// `files`, removes the files of skills no longer listed and the legacy skills.json. A skill with
// an unsafe slug is skipped with a warning, a skill file `files` refuse is left as it is (said
// once); any other failure abandons the rest of the step (DEBUG only).
void write_skills_cache(const repository_files::RepositoryFiles& files, const List& skills);

// Rebuilds the "system" and "project" folders of the custom documents tree from the answer: an
// empty scope loses its folder, a scope with no valid document keeps it as it is, a document
// `files` refuse is left as it is (said once). Any other failure abandons the rest of the step
// (DEBUG only).
void write_custom_docs(const repository_files::RepositoryFiles& files,
                       const std::optional<Value>& answer);

// Fetches the project's memories and, when there are any, replaces the memories cache file
// (JSON, two-space indent, ASCII escapes, no final newline). Failures leave the file as it was.
void cache_memories(const repository_files::RepositoryFiles& files,
                    const api_client::Id& project_id, const api_client::Endpoint& endpoint);

}  // namespace tavrin::context_refresh
