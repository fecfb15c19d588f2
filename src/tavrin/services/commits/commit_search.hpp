#pragma once
// Which commit a pending attestation's staged-diff hash describes. A commit's patch is what
// `git diff --staged` showed when it was made, under the repository's diff settings, hashed as
// the gate hashes it (CR LF read as LF). The search costs what the diffs cost: the ways that cost
// least decide first (a hash the user's cache holds; the gate's record, since a commit holding
// the tree it verified on the head it recorded has the hash it verified; one `git diff-tree -p`
// stream for the rest, which prints what `git diff --staged` prints wherever the repository
// sets no diff setting of its own), and only where the stream cannot decide is the commit's tree
// read into a scratch index and diffed as the gate diffed the index it was handed. Every hash
// computed is kept in the user's cache, so no patch is hashed twice.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/services/commits/gate_record.hpp"

namespace tavrin::commits {

namespace fs = std::filesystem;

// How many of the newest commits the search looks at.
inline constexpr int DIFF_HASH_SEARCH_DEPTH = 20;

// The newest of the last `max_commits` commits whose own patch (against its first parent, or
// the empty tree for a root commit) hashes to `diff_hash` and that `accept` takes. Failing that,
// HEAD when it amended a commit (HEAD's newest reflog entry is git's "commit (amend)") and its
// change against the commit it replaced, which is what `git diff --staged` showed before that
// amend, hashes to `diff_hash` and `accept` takes it: an amend made with git's hooks off. None
// otherwise. `gate` is the gate's record, when there is one. A scratch index lies outside the
// work tree, in a folder named for this process under the system's temporary folder, removed
// after; one a killed run left is removed by the next search.
std::optional<std::string> find_commit_by_diff_hash(
    const fs::path& repo_root, std::string_view diff_hash,
    const std::function<bool(const std::string&)>& accept,
    const std::optional<GateRecord>& gate = std::nullopt, int max_commits = DIFF_HASH_SEARCH_DEPTH);

}  // namespace tavrin::commits
