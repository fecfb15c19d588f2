#pragma once
// The MCP server's reader of a repository's cached context: the state, map and rules documents
// of the platform directory, read the way the state views read them, so that the impact an
// agent gets through the server and the one a person sees agree.

#include <filesystem>

#include "tavrin/services/architecture_index/architecture_index.hpp"

namespace tavrin::mcp_server {

// The cached state, map and rules documents of `repo_root`, read in that order; each is none
// when its file is missing, unreadable or not a mapping.
architecture_index::CachedDocuments load_cache(const std::filesystem::path& repo_root);

}  // namespace tavrin::mcp_server
