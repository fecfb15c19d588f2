// Git helpers and session telemetry of the commit path.

#include "tavrin/services/commits/commits.hpp"

#include "tavrin/agents/adapter.hpp"
#include "tavrin/services/commits/attestation_log.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/git_runner.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::commits {

// Each git run in these helpers ends up here, those of git() included, so the ten-second limit
// holds for all of them.
std::optional<std::string> git_output(const fs::path& repo_root,
                                      const std::vector<std::string>& args,
                                      std::optional<std::string> input) {
    return git_runner::output(
        {.root = repo_root, .args = args, .limit = GIT_TIME_LIMIT, .input = std::move(input)});
}

std::optional<std::set<std::string>> commits_of_repository(const fs::path& repo_root,
                                                           const std::set<std::string>& commits) {
    std::string input;
    // cat-file reads one object name per line, hence the newline after each id.
    for (const auto& commit : commits) input += commit + "\n";
    const auto out = git_output(repo_root, {"cat-file", "--batch-check"}, input);
    if (!out) return std::nullopt;
    std::set<std::string> known;
    for (std::string_view line : text::splitlines(*out)) {
        const auto words = text::split_whitespace(line);
        // A commit that is held answers "<id> commit <size>"; an unknown id answers "<id>
        // missing", and a tree, blob or tag carries its own type as the second word, so none of
        // those is kept.
        if (words.size() >= 2 && words[1] == "commit") known.emplace(words[0]);
    }
    return known;
}

std::string git(const fs::path& repo_root, const std::vector<std::string>& args) {
    const auto out = git_output(repo_root, args);
    // A failed run and an empty answer both become "" here; a caller that must tell them apart
    // needs git_output, as commits_of_repository does.
    return out ? std::string(text::strip(text::decode_replacing(*out))) : std::string();
}

std::string git_rev_parse(const fs::path& repo_root, const std::vector<std::string>& args) {
    std::vector<std::string> full{"rev-parse"};
    full.insert(full.end(), args.begin(), args.end());
    std::string answer = git(repo_root, full);
    return answer.empty() ? "unknown" : answer;
}

// The ^{commit} suffix peels an annotated tag to its commit and makes git fail on a blob or tree;
// the closing "--" keeps the revision from being read as a path.
std::optional<CommitDetails> read_commit(const fs::path& repo_root, std::string_view revision) {
    // With a leading dash git would read the text as an option.
    if (revision.starts_with('-')) return std::nullopt;
    // NUL between fields: a subject or a name may hold any other character.
    const std::string shown =
        git(repo_root, {"show", "-s", "--format=%H%x00%aI%x00%an%x00%ae%x00%s",
                        std::string(revision) + "^{commit}", "--"});
    std::vector<std::string> fields;
    // The separator needs its explicit length: built from the literal alone, the view would end at
    // the NUL and be empty.
    for (std::string_view field : text::split(shown, std::string_view("\0", 1), 4))
        fields.emplace_back(text::strip(field));
    // A failed git run leaves fewer than five fields; padding with empty ones keeps indexes 0 to 4
    // valid, and the id check then turns the failure into none.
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
    std::error_code error;
    // The error-code overload does not throw: a missing `.git` counts as no directory and goes on
    // to the file read.
    if (fs::is_directory(dot_git, error)) return dot_git;
    const auto link = bounded_file::read(dot_git, bounded_file::CONFIG_MAX_BYTES);
    constexpr std::string_view GITDIR_PREFIX = "gitdir: ";
    if (!link || !link->starts_with(GITDIR_PREFIX)) return std::nullopt;
    const fs::path named(
        std::string(text::strip(std::string_view(*link).substr(GITDIR_PREFIX.size()))));
    // A relative path counts from the folder holding the `.git` file: "gitdir: ../.git/modules/x"
    // becomes repo_root/../.git/modules/x.
    return named.is_absolute() ? named : repo_root / named;
}

std::optional<std::string> branch_from_head_file(const fs::path& repo_root) {
    const auto directory = head_directory(repo_root);
    if (!directory) return std::nullopt;
    const auto head = bounded_file::read(*directory / "HEAD", bounded_file::CONFIG_MAX_BYTES);
    // A HEAD without its final newline is not taken as complete, so checked_out_branch asks git
    // instead.
    if (!head || !head->ends_with('\n')) return std::nullopt;
    const std::string_view line = std::string_view(*head).substr(0, head->size() - 1);
    constexpr std::string_view BRANCH_PREFIX = "ref: refs/heads/";
    if (line.starts_with(BRANCH_PREFIX)) {
        const std::string_view branch = line.substr(BRANCH_PREFIX.size());
        // Another store keeps HEAD elsewhere and leaves a placeholder name here.
        if (branch.empty() || branch.starts_with('.')) return std::nullopt;
        // Slashes in the name stay: "ref: refs/heads/feature/x" gives "feature/x".
        return std::string(branch);
    }
    // A bare id means a detached HEAD, for which `git rev-parse --abbrev-ref HEAD` prints "HEAD"
    // too.
    if (is_valid_commit_hash(line)) return "HEAD";
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> git_directory(const fs::path& repo_root) {
    if (auto directory = head_directory(repo_root)) return directory;
    // This calls git() and not git_rev_parse, whose "unknown" would pass the empty check and be
    // returned as a path.
    const std::string answer = git(repo_root, {"rev-parse", "--absolute-git-dir"});
    if (answer.empty()) return std::nullopt;
    return fs::path(answer);
}

std::string checked_out_branch(const fs::path& repo_root) {
    if (auto branch = branch_from_head_file(repo_root)) return std::move(*branch);
    return git_rev_parse(repo_root, {"--abbrev-ref", "HEAD"});
}

std::optional<Map> adapter_telemetry(const adapter::AgentAdapter& adapter,
                                     const fs::path& repo_root,
                                     const std::optional<std::string>& session_id,
                                     std::string_view source) {
    // When the adapter throws, the guard hands back the empty fallback, so an error and an unknown
    // session leave by the same return below. "None" stands for a missing id in the log message
    // only; the adapter gets the empty optional itself.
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

}  // namespace tavrin::commits
