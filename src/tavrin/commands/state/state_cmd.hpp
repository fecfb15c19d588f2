#pragma once
// The `state` group: the project's architecture state as the local cache holds it, browsed,
// looked up by file, and weighed against a change. `lookup` and `context` serve hooks that users
// wire themselves but are not fail-open: outside a repository or without a usable map they say
// so on standard error and exit 1. `impact --json` is the contract the desktop app polls.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/commands/common/json_contract.hpp"
#include "tavrin/services/architecture_index/architecture_index.hpp"
#include "tavrin/utils/value.hpp"

namespace CLI {
class App;
}  // namespace CLI

namespace tavrin::state_cmd {

// The map, rules and state of a cache directory, each read once, with the map's index built
// once. The rules are indexed only for the paths a view asks about (rules_for_paths).
struct LoadedCache {
    Map map_data;  // the map document (empty for an empty file)
    architecture_index::FileToElements file_to_elements;
    Map rules_data;          // the rules document; empty when missing or unusable
    Value state_data;        // the state mapping, or null when missing or unusable
    bool has_rules = false;  // whether the rules file read as a mapping
};

// The rules index of the cache for the keys that `paths` reach (empty without rules).
architecture_index::FileToRules rules_for_paths(const LoadedCache& cache,
                                                const std::vector<std::string>& paths);

// The touched elements, the rules and the unmapped paths of `paths`, with the elements that
// mapped neighbours of an unmapped path suggest merged in as if the map had named them.
architecture_index::PlanImpact analyse_paths(const std::vector<std::string>& paths,
                                             const LoadedCache& cache);

// The cached state for the element views, or none.
const Value* state_of(const LoadedCache& cache);

// Which of the optional documents the caller uses. A lookup reads neither: not parsing what
// no one reads saves time and changes nothing a person sees.
struct CacheNeeds {
    bool rules = true;
    bool state = true;
};

// The cache of `cache_dir`. Without a map that reads as a mapping it writes two lines on
// standard error (not found, or corrupt, each with the advice to sync) and ends the command
// with status 1 (errors::Exit) before touching the rules or the state.
LoadedCache load_map_or_exit(const std::filesystem::path& cache_dir, CacheNeeds needs = {});
// The same cache without the map document and the optional ones, for a view that needs only the
// map's index: from a matching derived map the index is built where the map lies.
LoadedCache load_index_or_exit(const std::filesystem::path& cache_dir);
// Reads into `cache.state_data` only the state entries at `dot_paths` (as they read at their dot
// paths; context_cache::read_cached_entries), or leaves it null when the state is unusable.
void load_state_entries(LoadedCache& cache, const std::filesystem::path& cache_dir,
                        const std::vector<std::string>& dot_paths);
// Reads into `cache.map_data` only the map's members under `keys` (context_cache::
// read_cached_members) when the cache was loaded without the map document (load_index_or_exit
// from a derived map); a cache that holds the whole map keeps it.
void load_map_members(LoadedCache& cache, const std::filesystem::path& cache_dir,
                      const std::vector<std::string>& keys);
// Reads the documents of `needs` into a cache loaded without them.
void load_documents(LoadedCache& cache, const std::filesystem::path& cache_dir, CacheNeeds needs);

// The newest Claude Code plan for `repo_root`: the repository's .claude/plans and every
// per-project plans folder of ~/.claude/projects that names this root compete; ~/.claude/plans
// is asked only when they hold none. Ties go to the one found first. Raises errors::UsageError
// naming where it looked when there is no plan.
std::string resolve_latest_plan(const std::optional<std::filesystem::path>& repo_root);

// The map document for the verbose views of `state show`, which take it as extra evidence only:
// none without a directory, a map file, or a mapping in it; a file that does not parse or
// cannot be read as UTF-8 adds the one warning "Map cache is corrupt. ...".
std::optional<Map> load_map_data(const std::optional<std::filesystem::path>& cache_dir);

// The evidence block of the entry view: the items the map lists under `entry_path` itself and,
// under a heading each, under every key below it.
void append_map_evidence(std::vector<std::string>& lines, const Map& map_data,
                         const std::string& entry_path);

struct ShowOptions {
    std::optional<std::string> category;
    std::optional<std::string> entry;
    bool verbose = false;
    bool system = false;
    bool as_json = false;
};
void show(const ShowOptions& options);

struct DiffOptions {
    std::string from_ref = "HEAD~1";
    std::string to_ref = "HEAD";
    std::string format = "yaml";  // "yaml" or "json"
};
void diff(const DiffOptions& options);

// Generates the state through the hosted analysis agent (with `refresh`, over an existing one).
// Ends with status 1 when the session fails and 130 when it is interrupted, the state files
// then as they were before a refresh (or gone after a first run).
void bootstrap(bool refresh);

struct LookupOptions {
    std::string filepath;
    std::string format = "brief";  // "brief" or "full"
};
void lookup(const LookupOptions& options);

void context(const std::string& filepath);

struct ImpactOptions {
    std::optional<std::string> plan_file;
    bool plan = false;
    bool staged = false;
    bool live = false;
    bool seed_diff = false;
    bool brief = false;
    bool verbose = false;
    int debounce = 500;
    bool as_json = false;
};
void impact(const ImpactOptions& options);

// The files of a change, relative to the repository root: the staged ones, or every uncommitted
// one.
std::vector<std::string> changed_paths(const std::filesystem::path& repo_root, bool staged);

// The impact contract of `paths` (relative to the repository root): what `state impact --json`
// prints, and what the MCP server's impact tool answers for the files it is given.
json_contract::Model impact_contract(const std::filesystem::path& repo_root,
                                     const std::vector<std::string>& paths);

struct LiveOptions {
    bool seed_diff = false;  // start with the uncommitted files
    int debounce = 500;      // milliseconds between two looks at the view; below 50 counts as 50
    bool verbose = false;    // show the facts the changes touch
};
// The live impact view: watches the repository (not .git, nothing the ignore rules exclude) and
// redraws the impact of the changed files at most once per period until Ctrl+C, then returns.
// 'r' at a terminal forgets the changes seen so far. A watcher the kernel refuses ends the
// command with one error line naming the limit (status 1).
void run_live_watcher(const std::filesystem::path& repo_root, const LoadedCache& cache,
                      const LiveOptions& options);

// Adds the `state` group to the command-line root.
void register_group(CLI::App& root);

}  // namespace tavrin::state_cmd
