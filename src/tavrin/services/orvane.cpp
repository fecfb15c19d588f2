// Git helpers, session telemetry and the rules cache state of the commit path.

#include "tavrin/services/orvane.hpp"

#include "tavrin/agents/adapter.hpp"
#include "tavrin/services/orvane_log.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/document_file.hpp"
#include "tavrin/utils/git_runner.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::orvane {
namespace {

constexpr std::string_view RULES_FILE = "tavrinrules.yaml";
constexpr std::string_view CONFIG_FILE = "config.yaml";

// Both cache files are read through this one size limit; callers test the result before use, as a
// failed read gives an empty one.
auto read_cache_yaml(const fs::path& path) {
    return document_file::read(path, document_file::Format::yaml, bounded_file::CACHE_MAX_BYTES);
}

// Walks `cache`, `fetch_status`, `tavrinrules` in config.yaml. A missing or wrongly typed level
// gives none, the same answer as when no fetch was recorded, and `fetch_failed` does not count
// that as a failure.
std::optional<std::int64_t> recorded_rules_status(const fs::path& cache_dir) {
    const auto config = read_cache_yaml(cache_dir / CONFIG_FILE);
    if (!config || !config->is_map()) return std::nullopt;
    const Value* cache = config->get("cache");
    if (!cache || !cache->is_map()) return std::nullopt;
    const Value* statuses = cache->get("fetch_status");
    if (!statuses || !statuses->is_map()) return std::nullopt;
    const Value* status = statuses->get("tavrinrules");
    if (!status || !status->is_int()) return std::nullopt;
    return status->as_int();
}

}  // namespace

std::optional<std::string> git_output(const fs::path& repo_root,
                                      const std::vector<std::string>& args,
                                      std::optional<std::string> input) {
    return git_runner::output(
        {.root = repo_root, .args = args, .limit = GIT_TIME_LIMIT, .input = std::move(input)});
}

std::string git(const fs::path& repo_root, const std::vector<std::string>& args) {
    // A failed run and a run that prints nothing both end as "", so a caller that must tell them
    // apart needs `git_output`.
    const auto out = git_output(repo_root, args);
    return out ? std::string(text::strip(text::decode_replacing(*out))) : std::string();
}

std::string git_rev_parse(const fs::path& repo_root, const std::vector<std::string>& args) {
    std::vector<std::string> full{"rev-parse"};
    full.insert(full.end(), args.begin(), args.end());
    std::string answer = git(repo_root, full);
    return answer.empty() ? "unknown" : answer;
}

std::optional<CommitDetails> read_commit(const fs::path& repo_root, std::string_view revision) {
    // Git would parse a leading "-" as an option rather than a revision.
    if (revision.starts_with('-')) return std::nullopt;
    // NUL between fields: a subject or a name may hold any other character.
    const std::string shown =
        git(repo_root, {"show", "-s", "--format=%H%x00%aI%x00%an%x00%ae%x00%s",
                        std::string(revision) + "^{commit}", "--"});
    // The `^{commit}` suffix makes git peel an annotated tag to its commit and reject a tree or
    // blob; the closing `--` keeps the revision from being taken for a path. The separator below
    // is given its length because a plain "\0" literal would become an empty view.
    std::vector<std::string> fields;
    for (std::string_view field : text::split(shown, std::string_view("\0", 1), 4))
        fields.emplace_back(text::strip(field));
    // Pads a short answer, such as the empty text of a failed run, so that the five indexes below
    // exist; the hash check then decides whether there is a commit at all.
    fields.resize(5);
    if (!is_valid_commit_hash(fields[0])) return std::nullopt;
    return CommitDetails{std::move(fields[0]), std::move(fields[1]), std::move(fields[2]),
                         std::move(fields[3]), std::move(fields[4])};
}

namespace {

// The directory git keeps the repository's HEAD in: `.git` itself, or the directory a `.git`
// file (a linked worktree, a submodule) names.
std::optional<fs::path> head_directory(const fs::path& repo_root) {
    const fs::path dot_git = repo_root / ".git";
    // The error code overload keeps a missing `.git` from throwing; it falls through to the file
    // read, which then gives none.
    std::error_code error;
    if (fs::is_directory(dot_git, error)) return dot_git;
    const auto link = bounded_file::read(dot_git, bounded_file::CONFIG_MAX_BYTES);
    constexpr std::string_view GITDIR_PREFIX = "gitdir: ";
    if (!link || !link->starts_with(GITDIR_PREFIX)) return std::nullopt;
    const fs::path named(
        std::string(text::strip(std::string_view(*link).substr(GITDIR_PREFIX.size()))));
    // A relative target counts from the repository root, not from the process's working directory:
    // "gitdir: ../.git/modules/lib" becomes `<repo_root>/../.git/modules/lib`.
    return named.is_absolute() ? named : repo_root / named;
}

// Recognises just the forms it can answer with certainty; none means "ask git", not "no branch",
// and `checked_out_branch` does so.
std::optional<std::string> branch_from_head_file(const fs::path& repo_root) {
    const auto directory = head_directory(repo_root);
    if (!directory) return std::nullopt;
    const auto head = bounded_file::read(*directory / "HEAD", bounded_file::CONFIG_MAX_BYTES);
    // Git ends HEAD with a newline, so text without one is left for git to judge.
    if (!head || !head->ends_with('\n')) return std::nullopt;
    const std::string_view line = std::string_view(*head).substr(0, head->size() - 1);
    constexpr std::string_view BRANCH_PREFIX = "ref: refs/heads/";
    if (line.starts_with(BRANCH_PREFIX)) {
        // Everything after the prefix is the name, slashes included: "ref: refs/heads/feature/x"
        // gives "feature/x".
        const std::string_view branch = line.substr(BRANCH_PREFIX.size());
        // Another store keeps HEAD elsewhere and leaves a placeholder name here.
        if (branch.empty() || branch.starts_with('.')) return std::nullopt;
        return std::string(branch);
    }
    // A bare commit id is a detached HEAD, for which `--abbrev-ref` prints "HEAD" too.
    if (is_valid_commit_hash(line)) return "HEAD";
    return std::nullopt;
}

}  // namespace

std::string checked_out_branch(const fs::path& repo_root) {
    if (auto branch = branch_from_head_file(repo_root)) return std::move(*branch);
    return git_rev_parse(repo_root, {"--abbrev-ref", "HEAD"});
}

std::optional<Map> adapter_telemetry(const adapter::AgentAdapter& adapter,
                                     const fs::path& repo_root,
                                     const std::optional<std::string>& session_id,
                                     std::string_view source) {
    // The guard returns the empty optional when the adapter throws, so an error and an unknown
    // session take the same exit below.
    const auto telemetry = adapter::debug_guarded(
        "Adapter telemetry failed for " + session_id.value_or("None"),
        std::optional<adapter::AgentTelemetry>{},
        [&] { return adapter.get_telemetry_for_session(repo_root, session_id); });
    if (!telemetry) return std::nullopt;
    Map mapping = telemetry->to_dict();
    mapping.set("source", source);
    mapping.set("agent_runtime", adapter.name());
    return mapping;
}

// ---- Rules cache state ---------------------------------------------------------------------

bool RulesCacheState::fetch_failed() const {
    // No recorded status is not a failure, but 0 (no answer) is. 304 counts as success because the
    // cached copy is still current.
    return last_fetch_status && *last_fetch_status != 200 && *last_fetch_status != 304;
}

// A count of 0 passes here: a readable file without rules is a real answer, unlike a missing
// count.
bool RulesCacheState::trustworthy() const { return count && !unreadable && !fetch_failed(); }

std::string RulesCacheState::describe() const {
    // Tested first because an unreadable file also has no count and would otherwise be described
    // as not cached. With a count of 5 and a status of 500 the last branches give "5 (stale ...)";
    // with 200 they give "5".
    if (unreadable) return "unreadable \u2014 run 'tavrin sync' to repair the cache";
    if (!count)
        return fetch_failed() ? "unavailable \u2014 last sync could not reach tavrin"
                              : "not cached \u2014 run 'tavrin sync'";
    if (fetch_failed())
        return std::to_string(*count) + " (stale \u2014 last sync could not reach tavrin)";
    return std::to_string(*count);
}

RulesCacheState read_rules_cache_state(const fs::path& cache_dir) {
    // Read before the rules file so that every return below carries it, even when there are no
    // rules to count.
    const std::optional<std::int64_t> status = recorded_rules_status(cache_dir);
    const fs::path rules = cache_dir / RULES_FILE;
    std::error_code error;
    if (!fs::exists(rules, error)) return {std::nullopt, status, false};
    const auto document = read_cache_yaml(rules);
    if (!document) return {std::nullopt, status, true};
    // An empty YAML document parses to null: a readable cache with zero rules. Any other top-level
    // value that is not a map is reported as unreadable.
    if (document->is_null()) return {0, status, false};
    if (!document->is_map()) return {std::nullopt, status, true};
    std::int64_t count = 0;
    for (std::string_view section : RULE_SECTIONS) {
        // An absent section, or one that is not a map, adds nothing: 3 entries under `adrs` and 2
        // under `checks` make 5. Entries are counted by key, without looking inside them.
        const Value* entries = document->get(section);
        if (entries && entries->is_map())
            count += static_cast<std::int64_t>(entries->as_map().size());
    }
    return {count, status, false};
}

}  // namespace tavrin::orvane
