/*
 * Builds locations by joining fixed names to one of two bases: the repository root given by the
 * caller, through repo_dir and platform_dir, or the per-user folder from settings::get_config_dir.
 * Names that come from a caller pass through file_component before they are joined, so the
 * functions that take one can throw. Artifact files in the platform directory go through resolve,
 * which applies that check to the built-in names as well.
 */
#include "tavrin/settings/paths.hpp"

#include <optional>
#include <stdexcept>
#include <string>

#include "tavrin/settings/settings.hpp"
#include "tavrin/utils/sha256.hpp"

namespace tavrin::paths {
namespace {

// Enough of a path's hash that two documents never share a derived file.
constexpr std::size_t DOCUMENT_KEY_DIGITS = 32;

// A name joined to a directory must stay in that directory.
std::string file_component(std::string_view name, std::string_view what) {
    // The explicit length 3 keeps the NUL in the searched set; built from the bare literal, the
    // view would stop before it. A slash matters doubly, since joining an absolute right-hand path
    // discards the directory on the left.
    const bool unsafe = name.empty() || name == "." || name == ".." ||
                        name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
    if (unsafe)
        throw std::invalid_argument(std::string(what) +
                                    " is not a plain file name: " + std::string(name));
    return std::string(name);
}

}  // namespace

fs::path repo_dir(const fs::path& repo_root) { return repo_root / ".tavrin"; }

// Walks the steps while `root` holds those already passed, so a match records the folder in front
// of it and a later match replaces an earlier one. For "/a/.tavrin/b/.tavrin/c" the result goes
// from "/a" to "/a/.tavrin/b".
fs::path repository_root_of(const fs::path& tool_path) {
    fs::path root;
    std::optional<fs::path> found;
    for (const fs::path& step : tool_path) {
        // The match has to be recorded before the step is appended, or the result would include
        // ".tavrin" itself.
        if (step == ".tavrin") found = root;
        root /= step;
    }
    // An empty but present value comes from a path such as ".tavrin/x", where nothing precedes the
    // step; "/.tavrin/x" passes with "/".
    if (!found || found->empty())
        throw std::invalid_argument(tool_path.string() +
                                    " is no path of a repository's tool folder");
    return *found;
}
fs::path legacy_dir(const fs::path& repo_root) { return repo_dir(repo_root); }
fs::path platform_dir(const fs::path& repo_root) { return repo_dir(repo_root) / ".platform"; }
fs::path config_yaml(const fs::path& repo_root) { return platform_dir(repo_root) / "config.yaml"; }
fs::path changes_dir(const fs::path& repo_root) { return repo_dir(repo_root) / "changes"; }
fs::path specs_dir(const fs::path& repo_root) { return repo_dir(repo_root) / "specs"; }
fs::path canonical_docs_dir(const fs::path& repo_root) { return repo_dir(repo_root) / "docs"; }
fs::path guidance_dir(const fs::path& repo_root) { return platform_dir(repo_root) / "docs"; }
fs::path skills_dir(const fs::path& repo_root) { return platform_dir(repo_root) / "skills"; }
fs::path rules_yaml(const fs::path& repo_root) { return resolve(repo_root, RULES_FILE); }
fs::path state_yaml(const fs::path& repo_root) { return resolve(repo_root, STATE_FILE); }
fs::path map_yaml(const fs::path& repo_root) { return resolve(repo_root, MAP_FILE); }
fs::path diagram_yaml(const fs::path& repo_root) { return resolve(repo_root, DIAGRAM_FILE); }
fs::path memories_file(const fs::path& repo_root) { return resolve(repo_root, "memories.json"); }
fs::path hydrate_attempts_yaml(const fs::path& repo_root) {
    return resolve(repo_root, "hydrate-attempts.yaml");
}
fs::path attention_jsonl(const fs::path& repo_root) {
    return repo_dir(repo_root) / "state" / "attention.jsonl";
}
fs::path attestations_dir(const fs::path& repo_root) {
    return platform_dir(repo_root) / "attestations";
}
fs::path example_attestation(const fs::path& repo_root) {
    return repo_dir(repo_root) / "example-attestation.yaml";
}
fs::path commit_attestation(const fs::path& repo_root) {
    return repo_dir(repo_root) / ".commit-attestation.yaml";
}
fs::path log_jsonl(const fs::path& repo_root) { return platform_dir(repo_root) / "log.jsonl"; }
fs::path ledger_dir(const fs::path& repo_root) { return platform_dir(repo_root) / "ledgers"; }

fs::path derived_dir() { return settings::get_config_dir() / "cache" / "derived"; }

fs::path installer_runs_dir() { return settings::get_config_dir() / "cache" / "installer"; }

fs::path diff_hash_cache() { return settings::get_config_dir() / "cache" / "diff-hashes"; }

// Normalization is by text alone: "/r/./m.yaml" and "/r/s/../m.yaml" share a key, while a document
// reached through a link gets a key of its own. A relative path is taken from the current working
// directory.
fs::path derived_file(const fs::path& document) {
    const std::string key = sha256_hex(fs::absolute(document).lexically_normal().string())
                                .substr(0, DOCUMENT_KEY_DIGITS);
    return derived_dir() / (key + "-" + document.filename().string() + ".bin");
}

// The ".jsonl" ending keeps a ledger apart from a pointer in the same folder: a slug ".active-x"
// gives ".active-x.jsonl", the pointer key "x" gives ".active-x.yaml".
fs::path ledger_jsonl(const fs::path& repo_root, std::string_view slug) {
    return ledger_dir(repo_root) / (file_component(slug, "ledger slug") + ".jsonl");
}

fs::path ledger_pointer(const fs::path& repo_root, std::string_view pointer_key) {
    return ledger_dir(repo_root) /
           (".active-" + file_component(pointer_key, "pointer key") + ".yaml");
}

fs::path archived_ledger(const fs::path& repo_root, std::string_view commit) {
    return attestations_dir(repo_root) / (file_component(commit, "commit id") + ".ledger.jsonl");
}

fs::path resolve(const fs::path& repo_root, std::string_view artifact) {
    return platform_dir(repo_root) / file_component(artifact, "artifact name");
}

}  // namespace tavrin::paths
