#pragma once
// The architecture index: turns the cached map (element dot paths to the files that realise
// them) and rules into reverse indexes, and answers from them which elements and rules a file,
// a plan or a change touches; also the element tree and names, the paths a plan names, the
// facts relevant to a change, and elements to suggest for files the map does not know yet.
// Readers of the cached documents are fail-quiet: malformed parts are skipped without a word.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/utils/rolling_hash.hpp"
#include "tavrin/utils/text_map.hpp"
#include "tavrin/utils/value.hpp"
#include "tavrin/utils/value_binary.hpp"

namespace tavrin::architecture_index {

// A map from text to T that keeps keys in first-insertion order (the suffix and directory
// fallbacks walk keys in document order) and finds a key without building a string.
template <class T>
class OrderedTextMap {
  public:
    using Entry = std::pair<std::string, T>;

    const T* find(std::string_view key) const {
        const auto at = positions_.find(key);
        return at == positions_.end() ? nullptr : &entries_[at->second].second;
    }
    bool contains(std::string_view key) const { return positions_.contains(key); }
    // The position of `key` in insertion order, or none.
    std::optional<std::size_t> position_of(std::string_view key) const {
        const auto at = positions_.find(key);
        return at == positions_.end() ? std::nullopt : std::optional(at->second);
    }
    // The entry at `position` in insertion order.
    const Entry& at(std::size_t position) const { return entries_[position]; }
    // The value under `key`, appended as T{} on first use.
    T& operator[](std::string_view key) {
        const auto [at, inserted] = positions_.try_emplace(std::string(key), entries_.size());
        if (inserted) entries_.emplace_back(std::string(key), T{});
        return entries_[at->second].second;
    }
    // Replaces the value of an existing key in place (the key keeps its position), or appends.
    void set(std::string_view key, T value) { (*this)[key] = std::move(value); }
    // Room for `count` keys before the index grows.
    void reserve(std::size_t count) {
        entries_.reserve(count);
        positions_.reserve(count);
    }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }
    auto begin() { return entries_.begin(); }
    auto end() { return entries_.end(); }

  private:
    std::vector<Entry> entries_;
    TextMap<std::size_t> positions_;
};

// ---- Map and rules indexes ------------------------------------------------------------------

namespace detail {

// Whether `key` is a longer path ending in "/" + `path`: a short path written in a plan or by a
// person finds the fully qualified entries of the map.
bool ends_with_path(std::string_view key, std::string_view path);

}  // namespace detail

// The keys of a path-keyed index by their tails, so that the fallbacks for a path that is not a
// key cost the length of that path and not the size of the index. Built over the index as it
// stands and asked with that same index; positions are those of its insertion order. Tails and
// directory prefixes are hashed as one rolling pass over each key or path, and a path is read no
// further than the longest key could reach, so a path of megabytes costs no more than a short one.
class PathTails {
  public:
    template <class T>
    explicit PathTails(const OrderedTextMap<T>& index) {
        std::uint32_t position = 0;
        for (const auto& entry : index) add(entry.first, position++);
        finish();
    }

    // The keys longer than `path` that end in "/" + path, in index order.
    template <class T>
    std::vector<std::uint32_t> ending_with_path(std::string_view path,
                                                const OrderedTextMap<T>& index) const {
        std::vector<std::uint32_t> found;
        for (std::uint32_t position : candidates(path))
            if (detail::ends_with_path(index.at(position).first, path)) found.push_back(position);
        return found;
    }
    // The directory keys (ending in "/") that `path` starts with, in index order.
    std::vector<std::uint32_t> directories_holding(std::string_view path) const;

  private:
    // A directory key, by the hash of its text read from the start.
    struct Directory {
        std::uint64_t hash;
        std::uint32_t position;
        std::string key;
    };

    void add(std::string_view key, std::uint32_t position);
    void finish();
    // The positions of the keys with a tail of the same hash as `path`, in index order.
    std::vector<std::uint32_t> candidates(std::string_view path) const;

    rolling_hash::Hasher hasher_;
    // (hash of a tail after a "/", position of its key), sorted: one flat list instead of a
    // string and a list per tail, since nearly every tail belongs to one key only.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> tails_;
    std::size_t longest_key_ = 0;
    // Sorted by hash, then position.
    std::vector<Directory> directories_;
    std::size_t longest_directory_ = 0;
};

// File path as the map writes it (a directory with its trailing "/") to the element dot paths
// that list it, in document order, repeats kept.
using FileToElements = OrderedTextMap<std::vector<std::string>>;

// One rule as indexed for a file.
struct RuleRef {
    std::string slug;   // the rule's key in its section
    std::string type;   // the section name without its trailing "s"
    std::string label;  // description, else title, else the key; at most 80 characters
    friend bool operator==(const RuleRef&, const RuleRef&) = default;
};

// File path to the rules that apply to it, in section order and then rule order.
using FileToRules = OrderedTextMap<std::vector<RuleRef>>;

FileToElements build_file_to_elements(const Map& map_data);
// The same index of the map document's encoding (value_binary), walked without building the
// document. Raises value_binary::Damaged for a damaged encoding.
FileToElements build_file_to_elements(const value_binary::Encoded& map_data);

// The index of the map document at `map_path` built from its derived file, and whether that map
// has no members; none when there is no derived file that matches the document, or a damaged
// one (with a DEBUG line), and the caller reads the YAML instead.
struct DerivedMapIndex {
    FileToElements file_to_elements;
    bool map_is_empty = false;
};
std::optional<DerivedMapIndex> derived_map_index(const std::filesystem::path& map_path);

// The elements of `filepath`: its own entry, else every entry ending in "/" + path, else every
// mapped directory the path lies in. Exact text comparison.
std::vector<std::string> lookup_elements(std::string_view filepath,
                                         const FileToElements& file_to_elements);
// The same with the tails of `file_to_elements` built once for many lookups.
std::vector<std::string> lookup_elements(std::string_view filepath,
                                         const FileToElements& file_to_elements,
                                         const PathTails& tails);

FileToRules build_file_to_rules(const Map& rules_data, const FileToElements& file_to_elements);

// build_file_to_rules cut down to the keys that `paths` reach, each as its own key or as a
// longer key ending in "/" + path: the same rules in the same key order as the full index for
// every lookup of those paths, at a cost that follows the paths rather than the whole map.
FileToRules build_file_to_rules_for(const Map& rules_data, const FileToElements& file_to_elements,
                                    const std::vector<std::string>& paths);

// ---- Element tree, names and dot paths -----------------------------------------------------

// A person's name for an element, from its slug alone: "api-server" gives "Api Server".
std::string get_element_display_name(std::string_view dot_path, const Value* state_data);

// The dot path of the element's parent, from its entry's `parent`; none without one.
std::optional<std::string> get_element_parent(std::string_view dot_path, const Value* state_data);

struct TreeRow {
    std::string dot_path;
    int depth = 0;
    friend bool operator==(const TreeRow&, const TreeRow&) = default;
};

// The dot paths in tree order: parents before children, siblings by name. Elements whose
// parent lies outside the list are roots; elements on a parent loop are left out.
std::vector<TreeRow> build_element_tree(const std::vector<std::string>& dot_paths,
                                        const Value* state_data);

// The value at a dot path through nested mappings (lists are never indexed); nullptr when the
// walk leaves the mappings. The value found may itself be null.
const Value* resolve_dot_path(const Value* data, std::string_view path);

// ---- Plan paths ----------------------------------------------------------------------------

inline constexpr std::string_view FILE_EXTENSIONS[] = {
    ".py",     ".ts",  ".tsx",   ".js",   ".jsx", ".yaml", ".yml",  ".json",
    ".toml",   ".cfg", ".ini",   ".sql",  ".go",  ".rs",   ".java", ".kt",
    ".rb",     ".php", ".sh",    ".bash", ".zsh", ".css",  ".scss", ".html",
    ".svelte", ".vue", ".swift", ".c",    ".cpp", ".h",    ".hpp"};

// The repository paths a plan's text names, sorted, each written form of one path collapsed
// into its longest form (auth.go and src/auth.go give src/auth.go).
std::vector<std::string> extract_file_paths_from_plan(std::string_view content);

// ---- Fact relevance ------------------------------------------------------------------------

using TokenSet = TextSet;

// The stems of the words of `text`: lower-cased, split at every character other than a-z and
// 0-9, words of three or more characters that are not stop words, each rough-stemmed.
TokenSet tokenize(std::string_view text);

// Every element of the walked sections and the data-model entities: dot path to
// {description, facts}, in walk order.
Map collect_state_elements(const Map& state_data);

// For each dot path, the facts that share at least three tokens with `source_tokens`; dot
// paths without such facts are absent.
Map filter_facts_by_tokens(const TokenSet& source_tokens, const std::vector<std::string>& dot_paths,
                           const Value* state_data);

// ---- Impact of a change set ----------------------------------------------------------------

using PathSet = std::set<std::string>;

struct PlanImpact {
    OrderedTextMap<PathSet> touched;          // element dot path -> the paths that touch it
    OrderedTextMap<RuleRef> triggered_rules;  // rule slug -> the rule
    PathSet unmapped;                         // paths no element covers
};

PlanImpact analyze_plan_impact(const std::vector<std::string>& file_paths,
                               const FileToElements& file_to_elements,
                               const FileToRules& file_to_rules);

struct ImpactReport {
    OrderedTextMap<PathSet> affected_elements;
    OrderedTextMap<RuleRef> applicable_rules;
    std::vector<std::string> unmapped_files;  // sorted by code point
    bool has_map = false;
};

// The report as the impact contract's named values: each element's paths as a sorted list,
// each rule as {slug, type, label}.
Map impact_report_values(const ImpactReport& report);

struct StagedImpact : ImpactReport {
    std::vector<std::string> staged_files;        // as git prints them, in git's order
    std::optional<std::string> staged_diff_hash;  // none for an empty diff or a failed git
};

// The staged impact as named values: impact_report_values, then staged_files and
// staged_diff_hash (null when none).
Map staged_impact_values(const StagedImpact& staged);

// The impact of `staged_files` against the cached map and rules. With no paths, or a map that
// is missing, empty or cannot be read (a DEBUG line says why), it is the empty report; only the
// reading of the cache is guarded, never the analysis.
ImpactReport impact_for_files(const std::filesystem::path& repo_root,
                              const std::vector<std::string>& staged_files);

// How long each of the staged queries may take before it counts as failed.
inline constexpr std::chrono::milliseconds STAGED_GIT_LIMIT{10'000};

// impact_for_files over git's staged paths, with those paths and the hash of the staged diff
// (equal to the attestation's staged-diff hash for the same change). Never fails.
StagedImpact derive_staged_impact(const std::filesystem::path& repo_root,
                                  std::chrono::milliseconds git_limit = STAGED_GIT_LIMIT);

// ---- Unmapped-file suggestions -------------------------------------------------------------

inline constexpr std::size_t MAX_DIR_ELEMENTS = 5;

struct Suggestions {
    OrderedTextMap<std::vector<std::string>> suggested;  // element -> sorted unmapped paths
    PathSet remaining;                                   // paths with no suggestion
};

// Elements for unmapped files from the mapped files of their immediate directory: all of them
// when the directory names at most five, else only the one most of its files name.
Suggestions suggest_elements_for_unmapped(const PathSet& unmapped,
                                          const FileToElements& file_to_elements);

namespace detail {

std::string stem(std::string_view token);
std::vector<std::string> deduplicate_paths(const std::set<std::string>& paths);
std::vector<RuleRef> lookup_rules_suffix(std::string_view filepath,
                                         const FileToRules& file_to_rules);
std::vector<RuleRef> lookup_rules_suffix(std::string_view filepath,
                                         const FileToRules& file_to_rules, const PathTails& tails);

}  // namespace detail
}  // namespace tavrin::architecture_index
