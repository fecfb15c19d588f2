#pragma once
// The path resolver: every location the tool keeps inside a repository, derived from the
// repository root alone, and the per-user folder where it keeps files of its own about a
// repository's documents. Each function is a pure path computation: it touches no file, creates
// nothing and gives the same answer for the same root on every call. Callers create the
// directories they write into.

#include <filesystem>
#include <string_view>

namespace tavrin::paths {

namespace fs = std::filesystem;

// .tavrin/ — the repository's tool directory.
fs::path repo_dir(const fs::path& repo_root);
// The repository a path inside its tool directory belongs to: the folder holding the path's
// last ".tavrin" step, for a reader handed only the path of a file of its own. A path without
// such a step (or a relative one that starts with it) is no file of a repository and raises
// std::invalid_argument: it never falls back to a folder of its own, whose links on the way
// would then go unchecked.
fs::path repository_root_of(const fs::path& tool_path);
// .tavrin as the layouts before the platform directory used it: a directory that held
// config.yaml or config.json, or, in the oldest layout, a plain JSON file.
fs::path legacy_dir(const fs::path& repo_root);
// .tavrin/.platform/ — machine-managed, ignored by git.
fs::path platform_dir(const fs::path& repo_root);
// .tavrin/.platform/config.yaml — the repository-local configuration.
fs::path config_yaml(const fs::path& repo_root);
// .tavrin/changes/ — one directory per change spec.
fs::path changes_dir(const fs::path& repo_root);
// .tavrin/specs/ — cached specs, one directory per domain.
fs::path specs_dir(const fs::path& repo_root);
// .tavrin/docs/ — cached canonical docs.
fs::path canonical_docs_dir(const fs::path& repo_root);
// .tavrin/.platform/docs/ — the custom documents tree (read back by the docs command).
fs::path guidance_dir(const fs::path& repo_root);
// .tavrin/.platform/skills/ — the repository's skills cache.
fs::path skills_dir(const fs::path& repo_root);
// The file names of the cached artifacts in the platform directory: spelled here alone.
inline constexpr std::string_view RULES_FILE = "tavrinrules.yaml";
inline constexpr std::string_view STATE_FILE = "tavrinstate.yaml";
inline constexpr std::string_view MAP_FILE = "tavrinmap.yaml";
inline constexpr std::string_view DIAGRAM_FILE = "tavrindiagram.yaml";
// Beside the rules file: which constraint keys the last merge added to the served document, and
// the text it left, so that a later merge knows the keys are still its own to remove.
inline constexpr std::string_view ADDED_CONSTRAINTS_FILE = "tavrinrules.added-constraints.json";

// .tavrin/.platform/<RULES_FILE>, <MAP_FILE>, <STATE_FILE>, <DIAGRAM_FILE> — cached artifacts.
fs::path rules_yaml(const fs::path& repo_root);
fs::path map_yaml(const fs::path& repo_root);
fs::path state_yaml(const fs::path& repo_root);
fs::path diagram_yaml(const fs::path& repo_root);
// .tavrin/.platform/memories.json — the memories cache.
fs::path memories_file(const fs::path& repo_root);
// .tavrin/.platform/hydrate-attempts.yaml — the marker of failed read-path fetches.
fs::path hydrate_attempts_yaml(const fs::path& repo_root);
// .tavrin/state/attention.jsonl — the human-needed cues the desktop app watches.
fs::path attention_jsonl(const fs::path& repo_root);
// .tavrin/.platform/attestations/ — the archive of recorded commits.
fs::path attestations_dir(const fs::path& repo_root);
// .tavrin/example-attestation.yaml and .tavrin/.commit-attestation.yaml (the pending one).
fs::path example_attestation(const fs::path& repo_root);
fs::path commit_attestation(const fs::path& repo_root);
// .tavrin/.platform/log.jsonl — the attestation log.
fs::path log_jsonl(const fs::path& repo_root);
// .tavrin/.platform/ledgers/ — live ledgers (<slug>.jsonl) and session pointers (.active-*).
fs::path ledger_dir(const fs::path& repo_root);
// The scripts git's hooks run, relative to the top of the work tree (git runs hooks from there):
// the pre-commit gate and the post-commit capture.
inline constexpr std::string_view GATE_SCRIPT_PATH = "scripts/tavrin-attestation-check.sh";
inline constexpr std::string_view CAPTURE_SCRIPT_PATH = "scripts/tavrin-post-commit-upload.sh";

// ~/.tavrin/cache/derived/ — the derived forms of cached documents, which the writer of the
// cache keeps so that readers load a large map or state without parsing its YAML. It lies in the
// user's home, never in a repository, so that no clone can supply one. Raises std::runtime_error
// when no home directory can be found.
fs::path derived_dir();
// ~/.tavrin/cache/installer/ — where the skills installer is started, each run in an empty
// folder of its own: never in a repository, whose npm configuration and packages would decide
// what npx fetches and runs. Raises as derived_dir does.
fs::path installer_runs_dir();
// ~/.tavrin/cache/diff-hashes — the hashes of commits' patches the filing of a pending
// attestation computed, kept so that none is computed twice; in the user's home, never in a
// repository, so that no clone can supply one. Raises as derived_dir does.
fs::path diff_hash_cache();
// <derived_dir>/<the first 32 hexadecimal digits of the SHA-256 of the document's absolute
// path>-<its file name>.bin — the one derived file of the document at `document`: a document's
// next derived form replaces it in place. Raises as derived_dir does.
fs::path derived_file(const fs::path& document);

// The functions below join a caller's name to a directory. The name must be one plain file
// name component: an empty name, "." or "..", or one holding "/", "\" or a NUL byte raises
// std::invalid_argument, so that no name can point outside its directory.

// <ledger_dir>/<slug>.jsonl
fs::path ledger_jsonl(const fs::path& repo_root, std::string_view slug);
// <ledger_dir>/.active-<key>.yaml
fs::path ledger_pointer(const fs::path& repo_root, std::string_view pointer_key);
// <attestations_dir>/<commit>.ledger.jsonl
fs::path archived_ledger(const fs::path& repo_root, std::string_view commit);
// <platform_dir>/<artifact> — a cached artifact by its file name ("tavrinstate.yaml").
fs::path resolve(const fs::path& repo_root, std::string_view artifact);

}  // namespace tavrin::paths
