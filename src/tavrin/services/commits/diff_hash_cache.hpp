#pragma once
// The user's own cache of the diff hashes the filing has computed: the hash of one commit's
// patch against one base (its first parent, the empty tree, or the commit an amend replaced),
// under one set of diff settings, so that no patch is hashed twice however often an attestation
// waits. Commit ids name their content, so one file serves every repository. It lives in the
// user's cache folder (~/.tavrin/cache/diff-hashes, owner-only), never in a work tree, where a
// clone could put an answer of its own. Losing it, or an entry, only costs the hash again: a
// read that fails is an empty cache, a save that fails is skipped, and two runs saving at once
// keep the later one's entries.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/utils/text_map.hpp"

namespace tavrin::commits {

// The entries kept: the last this many remembered, far more than the commits a search looks at.
inline constexpr std::size_t DIFF_HASH_CACHE_ENTRIES = 2000;

// What a cached hash is the hash of.
struct PatchKey {
    std::string_view commit;
    std::string_view base;
    std::string_view settings;  // the digest of the diff settings it was computed under
};

class DiffHashCache {
  public:
    // The cache as the user's cache folder holds it; empty when there is none or it cannot be
    // read.
    static DiffHashCache load();

    std::optional<std::string> find(const PatchKey& key) const;
    void remember(const PatchKey& key, std::string_view diff_hash);
    // Writes what was remembered since the load, with the older entries up to the bound; does
    // nothing when nothing was.
    void save() const;

  private:
    // One line each, "<commit> <base> <settings> <hash>", oldest first.
    std::vector<std::string> lines_;
    TextMap<std::string> hashes_;  // by "<commit> <base> <settings>"
    bool changed_ = false;
};

}  // namespace tavrin::commits
