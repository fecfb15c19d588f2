#pragma once
// The session-start summary: the short text that tells an agent, as its session starts, what
// local context it has (project and agent, the cached architecture elements, rules and spec
// domains, whether the cache is fresh, stale, incomplete, empty or being refreshed, and whether
// commit records wait for their upload). Local files only; it never writes.

#include <filesystem>
#include <string>
#include <string_view>

#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::session_summary {

namespace fs = std::filesystem;

// The summary's lines joined by "\n", no final newline: the header, the project and agent when
// given, the counts of cached architecture elements, rules and spec domains, one cache freshness
// line and, when records wait, how many. `refreshing`: a sync in the background is taking what
// the session start's own sync dropped as too long, so a rules fetch that failed is named as
// being refreshed, not as a network failure, and the cache line says so.
std::string generate_session_summary(const repository_files::RepositoryFiles& files,
                                     const Value& project_id, std::string_view agent_name,
                                     bool refreshing = false);

}  // namespace tavrin::session_summary
