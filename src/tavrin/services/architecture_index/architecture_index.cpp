/*
 * Builds an index from file paths to the architecture elements that list them, and from it an
 * index of the rules that apply to each path. A lookup tries the exact path, then longer keys that
 * end in it, then directory keys that contain it. PathTails serves the last two steps with sorted
 * hashes, and its results are positions in the element index it was built from, so the two must be
 * used together. Rules reach a path through the elements in their scope or through file patterns.
 */
#include "tavrin/services/architecture_index/architecture_index.hpp"

#include <algorithm>
#include <array>

#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/document_file.hpp"
#include "tavrin/utils/path_glob.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::architecture_index {

namespace fs = std::filesystem;

namespace {

// `name` is the key of the section in the rules data, and `type` is the word put on each RuleRef.
// Rules are attached to a path in the order of the table below.
struct RuleSection {
    std::string_view name;
    std::string_view type;
};

// `process` holds no file rules; the legacy names `invariants` and `guardrails` still do.
constexpr std::array<RuleSection, 6> RULE_SECTIONS{{{"principles", "principle"},
                                                    {"adrs", "adr"},
                                                    {"checks", "check"},
                                                    {"invariants", "invariant"},
                                                    {"constraints", "constraint"},
                                                    {"guardrails", "guardrail"}}};

constexpr std::size_t MAX_LABEL_LENGTH = 80;

// The path an evidence item names: a record's `file`, or the item itself when it is text.
const Value* evidence_path(const Value& item) {
    // The `file` member may hold something other than text, so the caller still has to test for a
    // string.
    if (item.is_map()) return item.as_map().find("file");
    if (item.is_string()) return &item;
    return nullptr;
}

// Whether the map's member `key` lists files: not its metadata, nor a relationship.
bool lists_files(std::string_view key) {
    return key != "metadata" && key.find(".relationships.") == std::string_view::npos;
}

// A non-empty path the map lists, and the element that lists it: views of the map.
struct Listing {
    std::string_view path;
    std::string_view element;
};

void add_listing(std::vector<Listing>& listings, std::string_view path, std::string_view element) {
    if (!path.empty()) listings.push_back({path, element});
}

// The index of `listings`, each element under its path in map order, repeats kept. Room is made
// for the paths the map lists, not for every item of its lists, which may be anything.
FileToElements index_listings(const std::vector<Listing>& listings) {
    FileToElements file_to_elements;
    // The number of listings is an upper bound on the number of distinct paths.
    file_to_elements.reserve(listings.size());
    for (const Listing& listing : listings)
        file_to_elements[listing.path].emplace_back(listing.element);
    return file_to_elements;
}

// Appends each of `elements` not yet in `found`.
void add_new(std::vector<std::string>& found, const std::vector<std::string>& elements) {
    for (const std::string& element : elements)
        if (std::find(found.begin(), found.end(), element) == found.end()) found.push_back(element);
}

// Falls back from description to title to the rule's key when a text is empty. Length is counted
// in code points, so a cut does not split a multi-byte character: a label of 100 becomes 77 plus
// "...", which is 80 again.
std::string rule_label(const Map& rule, std::string_view key) {
    std::string label = rule.text_or("description", "");
    if (label.empty()) label = rule.text_or("title", "");
    if (label.empty()) label = std::string(key);
    if (text::code_point_count(label) <= MAX_LABEL_LENGTH) return label;
    return std::string(text::first_code_points(label, MAX_LABEL_LENGTH - 3)) + "...";
}

// A path of the map that rules are indexed for, with the elements that list it.
struct KnownPath {
    // Both members point into an entry of a FileToElements, which must stay alive and unchanged
    // while they are used.
    std::string_view path;
    const std::vector<std::string>* elements;
};

// The positions in `known` of its paths, by element, for the scope of rules.
TextMap<std::vector<std::size_t>> paths_by_element(const std::vector<KnownPath>& known) {
    TextMap<std::vector<std::size_t>> element_to_files;
    for (std::size_t position = 0; position < known.size(); ++position) {
        for (const std::string& element : *known[position].elements) {
            auto& positions = element_to_files[element];
            // Positions are visited in ascending order, so a repeat within one path can only be
            // the last one added: a path at position 3 that lists "api" twice adds 3 once.
            if (positions.empty() || positions.back() != position) positions.push_back(position);
        }
    }
    return element_to_files;
}

// A pattern applies to a path it matches as a whole-path glob, or that holds it as plain text.
void match_pattern(std::string_view pattern, const std::vector<KnownPath>& known,
                   std::vector<char>& matched) {
    // Compiled once here and reused for all the paths.
    const path_glob::PathGlob glob(pattern);
    for (std::size_t i = 0; i < known.size(); ++i) {
        // Flags are only ever set here, so patterns add to what the scope or earlier patterns
        // matched.
        if (matched[i]) continue;
        // As plain text, "src/api" reaches "src/api/main.cpp" without a wildcard. An empty pattern
        // would be found in every path, which is why the caller skips it.
        if (known[i].path.find(pattern) != std::string_view::npos || glob.matches(known[i].path))
            matched[i] = 1;
    }
}

// The rules index over `known`, a selection of the map's paths in the map's order.
FileToRules build_rules_over(const Map& rules_data, const std::vector<KnownPath>& known) {
    const auto element_to_files = paths_by_element(known);
    FileToRules file_to_rules;
    // One flag for each known path, in the same order, with the buffer reused from rule to rule.
    std::vector<char> matched(known.size());
    for (const RuleSection& section : RULE_SECTIONS) {
        const Value* rules = rules_data.find(section.name);
        if (rules == nullptr || !rules->is_map()) continue;
        for (const auto& [key, rule] : rules->as_map()) {
            if (!rule.is_map()) continue;
            // Without this reset, a rule would inherit the paths matched by the one before it.
            std::fill(matched.begin(), matched.end(), 0);
            if (const List* scope = rule.as_map().find_list("scope")) {
                for (const Value& element : *scope) {
                    if (!element.is_string()) continue;
                    const auto files = element_to_files.find(element.as_string());
                    // A scope may name an element that none of the known paths lists; it then adds
                    // nothing.
                    if (files == element_to_files.end()) continue;
                    for (std::size_t position : files->second) matched[position] = 1;
                }
            }
            if (const List* patterns = rule.as_map().find_list("applicable_files")) {
                for (const Value& pattern : *patterns)
                    if (pattern.is_string() && !pattern.as_string().empty())
                        match_pattern(pattern.as_string(), known, matched);
            }
            const RuleRef ref{key, std::string(section.type), rule_label(rule.as_map(), key)};
            // Collecting flags first attaches a rule once to a path that both its scope and a
            // pattern reach. A path that no rule matches gets no entry.
            for (std::size_t i = 0; i < known.size(); ++i)
                if (matched[i]) file_to_rules[known[i].path].push_back(ref);
        }
    }
    return file_to_rules;
}

KnownPath known_path(const FileToElements::Entry& entry) { return {entry.first, &entry.second}; }

}  // namespace

namespace detail {

// The slash test keeps matches on whole path parts: "src/a.cpp" ends with the path "a.cpp", but
// "src/ba.cpp" does not. An equal key is no match, and the strict size test also keeps the index
// from wrapping below zero.
bool ends_with_path(std::string_view key, std::string_view path) {
    return key.size() > path.size() && key.ends_with(path) &&
           key[key.size() - path.size() - 1] == '/';
}

}  // namespace detail

// Records a hash for the tails that follow the slashes of a key: "src/api/a.cpp" can then be found
// by "api/a.cpp" or "a.cpp". Keys that end in "/" are also kept as directories, with their text,
// so that a hash match can be checked against it.
void PathTails::add(std::string_view key, std::uint32_t position) {
    hasher_.for_each_tail_after(key, '/', [&](std::uint64_t hash, std::string_view) {
        tails_.emplace_back(hash, position);
    });
    longest_key_ = std::max(longest_key_, key.size());
    if (key.ends_with('/')) {
        directories_.push_back({hasher_.from_start(key), position, std::string(key)});
        longest_directory_ = std::max(longest_directory_, key.size());
    }
}

// Must run after the last add and before a search, because candidates and directories_holding use
// binary search. Sorting by hash and then position puts entries of equal hash side by side, in
// ascending position.
void PathTails::finish() {
    std::ranges::sort(tails_);
    std::ranges::sort(directories_, {}, [](const Directory& directory) {
        return std::pair(directory.hash, directory.position);
    });
}

// Goes by hash alone, so two different tails with the same hash would both be returned: the result
// is a preselection to be confirmed against the text of the keys.
std::vector<std::uint32_t> PathTails::candidates(std::string_view path) const {
    // Only a longer key can end in "/" + path.
    if (path.size() >= longest_key_) return {};
    const std::uint64_t hash = hasher_.from_end(path);
    // Position 0 is the lowest possible, so the search lands on the first entry with this hash.
    const auto first = std::ranges::lower_bound(tails_, std::pair(hash, std::uint32_t{0}));
    std::vector<std::uint32_t> positions;
    for (auto at = first; at != tails_.end() && at->first == hash; ++at) {
        // A key with the same tail hash at two of its slashes is listed once.
        if (positions.empty() || positions.back() != at->second) positions.push_back(at->second);
    }
    return positions;
}

// For "src/api/a.cpp" the prefixes tried are "src/" and "src/api/". Each hash match is confirmed
// by comparing the text, so a collision adds nothing.
std::vector<std::uint32_t> PathTails::directories_holding(std::string_view path) const {
    std::vector<std::uint32_t> positions;
    // No prefix longer than the longest directory key can be one.
    hasher_.for_each_prefix_through(
        path.substr(0, longest_directory_), '/', [&](std::uint64_t hash, std::string_view prefix) {
            auto at = std::ranges::lower_bound(directories_, hash, {}, &Directory::hash);
            for (; at != directories_.end() && at->hash == hash; ++at)
                if (at->key == prefix) positions.push_back(at->position);
        });
    // Matches arrive prefix by prefix; sorting returns them to the order of the index.
    std::ranges::sort(positions);
    return positions;
}

// An element that names the same file in two evidence items is listed twice under that path.
// Members that are not lists, and items without a text path, are passed over.
FileToElements build_file_to_elements(const Map& map_data) {
    std::vector<Listing> listings;
    for (const auto& [key, evidence] : map_data) {
        if (!lists_files(key) || !evidence.is_list()) continue;
        for (const Value& item : evidence.as_list()) {
            const Value* path = evidence_path(item);
            if (path != nullptr && path->is_string()) add_listing(listings, path->as_string(), key);
        }
    }
    return index_listings(listings);
}

// Gives the same kind of index straight from the encoded form, without building a Map first.
FileToElements build_file_to_elements(const value_binary::Encoded& map_data) {
    std::vector<Listing> listings;
    map_data.for_each_member([&](std::string_view key, const value_binary::Encoded& evidence) {
        if (!lists_files(key)) return;
        evidence.for_each_item([&](const value_binary::Encoded& item) {
            // A record without `file` yields no path, while any other item stands for itself and
            // is dropped below unless it is text.
            const std::optional<value_binary::Encoded> path =
                item.is_map() ? item.find("file") : std::optional(item);
            if (path && path->is_string()) add_listing(listings, path->as_string(), key);
        });
    });
    return index_listings(listings);
}

// Tries the exact path before building PathTails, which walks the whole index. A caller with many
// paths should build one PathTails and use the overload that takes it.
std::vector<std::string> lookup_elements(std::string_view filepath,
                                         const FileToElements& file_to_elements) {
    if (const auto* exact = file_to_elements.find(filepath); exact != nullptr && !exact->empty())
        return *exact;
    return lookup_elements(filepath, file_to_elements, PathTails(file_to_elements));
}

// The first step that finds something decides, and results of different steps are not mixed. With
// no exact entry, "a.cpp" takes the elements of "src/a.cpp"; failing that, "src/api/x.cpp" can
// take those of the directory key "src/api/". An exact entry is returned as stored, repeats
// included, while the later steps merge several keys and drop repeats. `tails` must come from this
// same index, since its positions are looked up in it.
std::vector<std::string> lookup_elements(std::string_view filepath,
                                         const FileToElements& file_to_elements,
                                         const PathTails& tails) {
    if (const auto* exact = file_to_elements.find(filepath); exact != nullptr && !exact->empty())
        return *exact;
    std::vector<std::string> found;
    for (std::uint32_t position : tails.ending_with_path(filepath, file_to_elements))
        add_new(found, file_to_elements.at(position).second);
    if (!found.empty()) return found;
    for (std::uint32_t position : tails.directories_holding(filepath))
        add_new(found, file_to_elements.at(position).second);
    return found;
}

// Covers all the paths of the index; build_file_to_rules_for does the same work for a selection of
// them.
FileToRules build_file_to_rules(const Map& rules_data, const FileToElements& file_to_elements) {
    std::vector<KnownPath> known;
    known.reserve(file_to_elements.size());
    for (const auto& entry : file_to_elements) known.push_back(known_path(entry));
    return build_rules_over(rules_data, known);
}

// Selects the keys equal to a requested path or ending in it, so asking for "a.cpp" also brings in
// "src/a.cpp". Results are stored under the keys of the index, not under the requested spelling.
FileToRules build_file_to_rules_for(const Map& rules_data, const FileToElements& file_to_elements,
                                    const std::vector<std::string>& paths) {
    if (paths.empty() || file_to_elements.empty()) return {};
    const PathTails tails(file_to_elements);
    std::vector<std::uint32_t> reached;
    for (const std::string& path : paths) {
        if (const auto own = file_to_elements.position_of(path))
            reached.push_back(static_cast<std::uint32_t>(*own));
        const auto longer = tails.ending_with_path(path, file_to_elements);
        reached.insert(reached.end(), longer.begin(), longer.end());
    }
    // Two requested paths can reach the same key, and a key left in twice would receive each of
    // its rules twice. Sorting makes the repeats adjacent for std::unique and restores the map
    // order that build_rules_over expects.
    std::ranges::sort(reached);
    reached.erase(std::unique(reached.begin(), reached.end()), reached.end());
    std::vector<KnownPath> known;
    known.reserve(reached.size());
    for (std::uint32_t position : reached)
        known.push_back(known_path(file_to_elements.at(position)));
    return build_rules_over(rules_data, known);
}

}  // namespace tavrin::architecture_index
