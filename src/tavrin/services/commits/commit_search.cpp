// The commit a staged-diff hash describes: cached hashes, the gate's record and one diff-tree
// stream first, a scratch index only where they cannot decide.

#include "tavrin/services/commits/commit_search.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <system_error>
#include <vector>

#include "tavrin/core/git_identity.hpp"
#include "tavrin/services/commits/attestation_log.hpp"
#include "tavrin/services/commits/commits.hpp"
#include "tavrin/services/commits/diff_hash_cache.hpp"
#include "tavrin/utils/git_runner.hpp"
#include "tavrin/utils/process_status.hpp"
#include "tavrin/utils/remove_tree.hpp"
#include "tavrin/utils/sha256.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::commits {
namespace {

// git's id of the empty tree, the base a root commit's patch is taken against.
constexpr std::string_view GIT_EMPTY_TREE_SHA = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
// A scratch index's folder: this prefix, the process id, "-" and mkdtemp's letters.
constexpr std::string_view SCRATCH_PREFIX = "tavrin-index-";
// The reflog subject git gives a `git commit --amend`.
constexpr std::string_view AMEND_ENTRY = "commit (amend)";

// The settings that can change the patch `git diff --staged` prints: the cache keys hashes by
// them, and the diff-tree stream stands for the scratch index only without those among them
// that plumbing ignores.
constexpr const char* DIFF_SETTINGS_PATTERN =
    "^(diff|color)\\.|^core\\.(quotepath|abbrev|bigfilethreshold)$|^submodule\\..*\\.ignore$";
// Settings git's plumbing honours as the porcelain does, or that only colour or summarise a
// patch: they leave the stream's text as `git diff --staged | sed` shows it.
constexpr std::string_view STREAM_NEUTRAL_SETTINGS[] = {
    "core.quotepath",        "core.abbrev",          "diff.tool",
    "diff.guitool",          "diff.statgraphwidth",  "diff.statnamewidth",
    "diff.dirstat",          "diff.colormoved",      "diff.colormovedws",
    "diff.wserrorhighlight", "diff.autorefreshindex"};
// Colour reaches a piped `git diff` only when asked for always.
constexpr std::string_view COLOR_SWITCHES[] = {"color.ui", "color.diff"};

// One patch a commit may have been attested by: `commit` against `base`, its first parent, the
// commit an amend replaced, or nothing for a root commit (the empty tree).
struct Candidate {
    std::string commit;
    std::string base;
    std::string tree;

    std::string_view base_id() const { return base.empty() ? GIT_EMPTY_TREE_SHA : base; }
};

struct DiffSettings {
    // A digest of the settings, keying the cache; empty when git could not say (nothing is
    // cached then).
    std::string key;
    // No setting that plumbing ignores is set: the diff-tree stream prints every patch as
    // `git diff --staged` did.
    bool plain = false;
};

bool stream_neutral(std::string_view key, std::string_view value) {
    for (std::string_view neutral : STREAM_NEUTRAL_SETTINGS)
        if (key == neutral) return true;
    if (!key.starts_with("color.")) return false;
    for (std::string_view color_switch : COLOR_SWITCHES)
        if (key == color_switch) return text::lower(text::strip(value)) != "always";
    return true;
}

DiffSettings diff_settings(const fs::path& repo_root) {
    const git_runner::Outcome ran =
        git_runner::run({.root = repo_root,
                         .args = {"config", "-z", "--get-regexp", DIFF_SETTINGS_PATTERN},
                         .limit = GIT_TIME_LIMIT});
    // git answers 1 when nothing matches.
    const bool none_set =
        ran && !ran->timed_out && ran->term_signal == 0 && ran->exit_code == 1 && ran->out.empty();
    if (!ran || (!ran->ok() && !none_set)) return {};
    DiffSettings settings{.key = sha256_hex(ran->out).substr(0, 16), .plain = true};
    // Each entry is "<key>\n<value>\0".
    for (std::string_view entry : text::split(ran->out, std::string_view("\0", 1))) {
        if (entry.empty()) continue;
        const std::size_t newline = entry.find('\n');
        const std::string_view key = entry.substr(0, newline);
        const std::string_view value =
            newline == std::string_view::npos ? std::string_view() : entry.substr(newline + 1);
        if (!stream_neutral(key, value)) settings.plain = false;
    }
    return settings;
}

// The newest commits, newest first, each against its first parent.
std::optional<std::vector<Candidate>> recent_commits(const fs::path& repo_root, int max_commits) {
    const auto listed = git_output(repo_root, {"log", "--no-show-signature", "--format=%H %T %P",
                                               "-" + std::to_string(max_commits), "--"});
    if (!listed) return std::nullopt;
    std::vector<Candidate> candidates;
    for (std::string_view line : text::splitlines(text::strip(*listed))) {
        const auto words = text::split_whitespace(line);
        if (words.size() < 2 || !is_valid_commit_hash(words[0])) continue;
        candidates.push_back({.commit = std::string(words[0]),
                              .base = words.size() > 2 ? std::string(words[2]) : std::string(),
                              .tree = std::string(words[1])});
    }
    return candidates;
}

// HEAD against the commit it replaced, when its newest reflog entry is an amend; `head` is HEAD
// as the recent commits list it.
std::optional<Candidate> amend_of_head(const fs::path& repo_root, const Candidate& head) {
    const auto logged = git_output(
        repo_root, {"log", "-g", "-2", "--no-show-signature", "--format=%H%x00%gs", "HEAD", "--"});
    if (!logged) return std::nullopt;
    const auto entries = text::splitlines(*logged);
    if (entries.size() < 2) return std::nullopt;
    const auto newest = text::split(entries[0], std::string_view("\0", 1), 1);
    const auto replaced = text::split(entries[1], std::string_view("\0", 1), 1);
    if (newest.size() < 2 || newest[0] != head.commit || !newest[1].starts_with(AMEND_ENTRY) ||
        !is_valid_commit_hash(replaced[0]))
        return std::nullopt;
    return Candidate{.commit = head.commit, .base = std::string(replaced[0]), .tree = head.tree};
}

// Whether the gate's record is of `candidate`: the hash it verified is the patch's when the
// commit holds the tree it was handed on the head it recorded.
bool gate_names(const std::optional<GateRecord>& gate, const Candidate& candidate) {
    return gate && candidate.tree == gate->tree && candidate.base == gate->head;
}

// Each candidate's patch hash as `git diff-tree -p -M` prints the patch, from one run: a line
// "<commit> <base>" (or "<commit>" for a root commit) each, and each patch comes after a line
// holding its commit alone (no line of a patch is a bare id). None for a candidate the run did
// not show.
std::vector<std::optional<std::string>> stream_hashes(const fs::path& repo_root,
                                                      const std::vector<const Candidate*>& asked) {
    std::vector<std::optional<std::string>> hashes(asked.size());
    std::string input;
    for (const Candidate* candidate : asked)
        input += candidate->commit + (candidate->base.empty() ? "" : " " + candidate->base) + "\n";
    const auto out =
        git_output(repo_root, {"diff-tree", "--stdin", "-p", "-M", "--root", "--always"}, input);
    if (!out) return hashes;
    const std::string_view stream = *out;
    const auto header_at = [&](std::size_t index, std::size_t from) {
        const std::string header = asked[index]->commit + "\n";
        for (std::size_t at = stream.find(header, from); at != std::string_view::npos;
             at = stream.find(header, at + 1))
            if (at == 0 || stream[at - 1] == '\n') return at;
        return std::string_view::npos;
    };
    std::size_t at = header_at(0, 0);
    for (std::size_t index = 0; index < asked.size() && at != std::string_view::npos; ++index) {
        const std::size_t start = at + asked[index]->commit.size() + 1;
        const std::size_t next =
            index + 1 < asked.size() ? header_at(index + 1, start) : stream.size();
        const std::size_t end = next == std::string_view::npos ? stream.size() : next;
        hashes[index] = git_identity::diff_hash(stream.substr(start, end - start));
        at = next;
    }
    return hashes;
}

// The process id a scratch index's folder is named for; none for any other name.
std::optional<pid_t> scratch_owner(std::string_view name) {
    if (!name.starts_with(SCRATCH_PREFIX)) return std::nullopt;
    name.remove_prefix(SCRATCH_PREFIX.size());
    pid_t owner = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), owner);
    if (error != std::errc() || owner <= 0 || end == name.data() + name.size() || *end != '-')
        return std::nullopt;
    return owner;
}

// Removes the scratch indexes of runs that ended without removing theirs (killed): folders of
// this user named for a process that no longer runs. A link or another user's folder stays.
void remove_abandoned_scratch_indexes() {
    std::error_code error;
    const fs::path temporary = fs::temp_directory_path(error);
    if (error) return;
    for (fs::directory_iterator entry(temporary, error), end; !error && entry != end;
         entry.increment(error)) {
        const auto owner = scratch_owner(entry->path().filename().string());
        if (!owner || *owner == ::getpid() || process_status::process_running(*owner)) continue;
        struct stat status {};
        if (::lstat(entry->path().c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
            status.st_uid != ::getuid())
            continue;
        try {
            remove_tree::remove_tree(entry->path());
        } catch (const fs::filesystem_error&) {
            // Left for a later search.
        }
    }
}

// An index file of the search's own in a folder of its own under the system's temporary
// folder, never in the work tree, removed with everything in it when the search is done.
class ScratchIndex {
  public:
    ScratchIndex() {
        std::error_code error;
        const fs::path temporary = fs::temp_directory_path(error);
        if (error) return;
        std::string pattern =
            (temporary / (std::string(SCRATCH_PREFIX) + std::to_string(::getpid()) + "-XXXXXX"))
                .string();
        if (::mkdtemp(pattern.data()) != nullptr) folder_ = pattern;
    }
    ~ScratchIndex() {
        if (folder_.empty()) return;
        try {
            remove_tree::remove_tree(folder_);
        } catch (const fs::filesystem_error&) {
            // Swept by a later search once this process has ended.
        }
    }
    ScratchIndex(const ScratchIndex&) = delete;
    ScratchIndex& operator=(const ScratchIndex&) = delete;

    // The hash of what `git diff --staged` showed when the candidate's commit was made on its
    // base: the commit's tree read into this index, diffed against the base with the
    // repository's own diff settings, as the gate diffs the index it is handed.
    std::optional<std::string> hash(const fs::path& repo_root, const Candidate& candidate) const {
        if (folder_.empty() || !run(repo_root, {"read-tree", candidate.commit}))
            return std::nullopt;
        const auto patch =
            run(repo_root, {"diff", "--cached", std::string(candidate.base_id()), "--"});
        if (!patch) return std::nullopt;
        return git_identity::diff_hash(*patch);
    }

  private:
    std::optional<std::string> run(const fs::path& repo_root, std::vector<std::string> args) const {
        return git_runner::output({.root = repo_root,
                                   .args = std::move(args),
                                   .limit = GIT_TIME_LIMIT,
                                   .env = {{"GIT_INDEX_FILE", (folder_ / "index").string()}}});
    }

    fs::path folder_;
};

// One search's way to the patch hashes of its candidates, the cheapest first.
class PatchHashes {
  public:
    PatchHashes(const fs::path& repo_root, const std::optional<GateRecord>& gate)
        : repo_root_(repo_root),
          gate_(gate),
          settings_(diff_settings(repo_root)),
          cache_(DiffHashCache::load()) {}
    ~PatchHashes() { cache_.save(); }
    PatchHashes(const PatchHashes&) = delete;
    PatchHashes& operator=(const PatchHashes&) = delete;

    // The first of `candidates` whose patch hashes to `diff_hash` and that `accept` takes. What
    // the gate's record and the cache know is looked at first; the stream runs only once the
    // search reaches a candidate they do not know, for all those left, and the scratch index
    // only where the stream cannot decide.
    std::optional<std::string> first_match(const std::vector<Candidate>& candidates,
                                           std::string_view diff_hash,
                                           const std::function<bool(const std::string&)>& accept) {
        const auto matches = [&](const std::optional<std::string>& hash,
                                 const Candidate& candidate) {
            return hash == diff_hash && accept(candidate.commit);
        };
        std::vector<std::optional<std::string>> known;
        for (const Candidate& candidate : candidates) known.push_back(known_hash(candidate));
        std::size_t at = 0;
        for (; at < candidates.size() && known[at]; ++at)
            if (matches(known[at], candidates[at])) return candidates[at].commit;
        std::vector<const Candidate*> unknown;
        for (std::size_t index = at; index < candidates.size(); ++index)
            if (!known[index]) unknown.push_back(&candidates[index]);
        const auto streamed = unknown.empty() ? std::vector<std::optional<std::string>>()
                                              : stream_hashes(repo_root_, unknown);
        for (std::size_t index = at, asked = 0; index < candidates.size(); ++index) {
            if (!known[index])
                known[index] = decide(candidates[index], streamed[asked++], diff_hash);
            if (matches(known[index], candidates[index])) return candidates[index].commit;
        }
        return std::nullopt;
    }

  private:
    PatchKey key_of(const Candidate& candidate) const {
        return {candidate.commit, candidate.base_id(), settings_.key};
    }

    // The hash known without a diff: the gate's, for the commit it let through, or the cache's.
    std::optional<std::string> known_hash(const Candidate& candidate) const {
        if (gate_names(gate_, candidate)) return gate_->diff_hash;
        if (settings_.key.empty()) return std::nullopt;
        return cache_.find(key_of(candidate));
    }

    // The hash the gate would have seen for a candidate the stream printed as `streamed`: that
    // one where it is the sought hash (the same text) or where plain settings make the stream's
    // text the gate's; otherwise, or where the stream did not show the candidate, the scratch
    // index's. What stands for the gate's is cached.
    std::optional<std::string> decide(const Candidate& candidate,
                                      const std::optional<std::string>& streamed,
                                      std::string_view diff_hash) {
        if (streamed && *streamed == diff_hash) return streamed;
        std::optional<std::string> hash = streamed;
        if (!settings_.plain || !streamed) {
            if (!scratch_) scratch_.emplace();
            hash = scratch_->hash(repo_root_, candidate);
        }
        if (hash && !settings_.key.empty()) cache_.remember(key_of(candidate), *hash);
        return hash;
    }

    const fs::path& repo_root_;
    const std::optional<GateRecord>& gate_;
    DiffSettings settings_;
    DiffHashCache cache_;
    std::optional<ScratchIndex> scratch_;
};

}  // namespace

std::optional<std::string> find_commit_by_diff_hash(
    const fs::path& repo_root, std::string_view diff_hash,
    const std::function<bool(const std::string&)>& accept, const std::optional<GateRecord>& gate,
    int max_commits) {
    if (diff_hash.empty()) return std::nullopt;
    remove_abandoned_scratch_indexes();
    const auto recent = recent_commits(repo_root, max_commits);
    if (!recent || recent->empty()) return std::nullopt;
    PatchHashes hashes(repo_root, gate);
    if (auto found = hashes.first_match(*recent, diff_hash, accept)) return found;
    const auto amend = amend_of_head(repo_root, recent->front());
    if (!amend) return std::nullopt;
    return hashes.first_match({*amend}, diff_hash, accept);
}

}  // namespace tavrin::commits
