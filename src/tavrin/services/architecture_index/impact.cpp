// The architecture index: the impact of a change set on the mapped elements and their rules,
// for given paths or for git's staged ones.

#include <algorithm>
#include <exception>
#include <map>

#include "tavrin/core/git_identity.hpp"
#include "tavrin/services/architecture_index/architecture_index.hpp"
#include "tavrin/services/context_cache/cached_documents.hpp"
#include "tavrin/services/context_cache/derived_document.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/tools/git_tools.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::architecture_index {

namespace fs = std::filesystem;

namespace {

bool is_present(const std::optional<Map>& document) { return document && !document->empty(); }

// One cached document for the impact. A missing, unreadable or odd cache leaves the caller with
// no impact, never with an error; only the read is guarded, so that a fault of the analysis
// still shows as one.
std::optional<Map> read_cache_document(const fs::path& path) {
    try {
        auto document = context_cache::read_cached_map_or_why(path);
        if (document) return std::move(*document);
        log::debug("No impact from the cache: " + document.error());
    } catch (const std::exception& error) {
        best_effort::report("Reading the cached " + path.filename().string(), error,
                            {.audible = false});
    }
    return std::nullopt;
}

// The index of the cached map, none when the cache has no map or an empty one.
std::optional<FileToElements> cached_map_index(const fs::path& repo_root) {
    const fs::path map_path = paths::map_yaml(repo_root);
    if (std::optional<DerivedMapIndex> derived = derived_map_index(map_path)) {
        if (derived->map_is_empty) return std::nullopt;
        return std::move(derived->file_to_elements);
    }
    const std::optional<Map> map = read_cache_document(map_path);
    if (!is_present(map)) return std::nullopt;
    return build_file_to_elements(*map);
}

// The staged paths as git prints them (unquoted, so a non-ASCII path reads as the map writes
// it); empty when git fails or runs out of time.
std::vector<std::string> staged_paths(const fs::path& repo_root, std::chrono::milliseconds limit) {
    const auto out = git_tools::git_stdout(
        repo_root, {"-c", "core.quotePath=false", "diff", "--cached", "--name-only"}, limit);
    if (!out) return {};
    const std::string lines = text::normalize_newlines(text::decode_replacing(*out));
    std::vector<std::string> paths;
    for (std::string_view line : text::split(lines, "\n"))
        if (!text::strip(line).empty()) paths.emplace_back(line);
    return paths;
}

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The hash of the staged diff exactly as the attestation computes it (same arguments, same
// bytes); none for a blank diff or a git that fails or runs out of time.
std::optional<std::string> staged_hash(const fs::path& repo_root, std::chrono::milliseconds limit) {
    const auto diff = git_tools::git_stdout(repo_root, {"diff", "--staged"}, limit);
    if (!diff || std::ranges::all_of(*diff, is_ascii_space)) return std::nullopt;
    return git_identity::diff_hash(*diff);
}

}  // namespace

// A derived map is walked where it lies: building the whole document only to index it costs most
// of a large map's load.
std::optional<DerivedMapIndex> derived_map_index(const fs::path& map_path) {
    if (const auto encoding = context_cache::read_derived_encoding(map_path)) {
        try {
            const value_binary::Encoded map(encoding->bytes, encoding->max_values);
            if (map.is_map())
                return DerivedMapIndex{.file_to_elements = build_file_to_elements(map),
                                       .map_is_empty = map.size() == 0};
        } catch (const value_binary::Damaged&) {
        }
        log::debug("Derived map damaged, reading the YAML");
    }
    return std::nullopt;
}

namespace detail {

std::vector<RuleRef> lookup_rules_suffix(std::string_view filepath,
                                         const FileToRules& file_to_rules) {
    return lookup_rules_suffix(filepath, file_to_rules, PathTails(file_to_rules));
}

std::vector<RuleRef> lookup_rules_suffix(std::string_view filepath,
                                         const FileToRules& file_to_rules, const PathTails& tails) {
    if (const auto* exact = file_to_rules.find(filepath); exact != nullptr && !exact->empty())
        return *exact;
    std::vector<RuleRef> found;
    TextSet slugs;
    for (std::uint32_t position : tails.ending_with_path(filepath, file_to_rules)) {
        for (const RuleRef& rule : file_to_rules.at(position).second)
            if (slugs.insert(rule.slug).second) found.push_back(rule);
    }
    return found;
}

}  // namespace detail

PlanImpact analyze_plan_impact(const std::vector<std::string>& file_paths,
                               const FileToElements& file_to_elements,
                               const FileToRules& file_to_rules) {
    // Each index is keyed by its tails once, when a path first misses it.
    std::optional<PathTails> element_tails;
    std::optional<PathTails> rule_tails;
    PlanImpact impact;
    auto elements_of = [&](const std::string& path) {
        if (const auto* exact = file_to_elements.find(path); exact != nullptr && !exact->empty())
            return *exact;
        if (!element_tails) element_tails.emplace(file_to_elements);
        return lookup_elements(path, file_to_elements, *element_tails);
    };
    for (const std::string& path : file_paths) {
        const auto elements = elements_of(path);
        for (const std::string& element : elements) impact.touched[element].insert(path);
        if (elements.empty()) impact.unmapped.insert(path);
        if (!rule_tails && !file_to_rules.empty()) rule_tails.emplace(file_to_rules);
        if (!rule_tails) continue;
        for (const RuleRef& rule : detail::lookup_rules_suffix(path, file_to_rules, *rule_tails))
            impact.triggered_rules.set(rule.slug, rule);
    }
    return impact;
}

Map impact_report_values(const ImpactReport& report) {
    Map elements;
    for (const auto& [dot_path, paths] : report.affected_elements) {
        List sorted;
        for (const std::string& path : paths) sorted.emplace_back(path);
        elements.set(dot_path, std::move(sorted));
    }
    Map rules;
    for (const auto& [slug, rule] : report.applicable_rules) {
        Map reference;
        reference.set("slug", rule.slug);
        reference.set("type", rule.type);
        reference.set("label", rule.label);
        rules.set(slug, std::move(reference));
    }
    List unmapped;
    for (const std::string& path : report.unmapped_files) unmapped.emplace_back(path);
    Map values;
    values.set("affected_elements", std::move(elements));
    values.set("applicable_rules", std::move(rules));
    values.set("unmapped_files", std::move(unmapped));
    values.set("has_map", report.has_map);
    return values;
}

Map staged_impact_values(const StagedImpact& staged) {
    Map values = impact_report_values(staged);
    values.set("staged_files", List(staged.staged_files.begin(), staged.staged_files.end()));
    values.set("staged_diff_hash",
               staged.staged_diff_hash ? Value(*staged.staged_diff_hash) : Value());
    return values;
}

ImpactReport impact_for_files(const fs::path& repo_root,
                              const std::vector<std::string>& staged_files) {
    if (staged_files.empty()) return {};
    // The state document is never needed here: only the map and the rules are read.
    const std::optional<FileToElements> map_index = cached_map_index(repo_root);
    if (!map_index) return {};
    const FileToElements& file_to_elements = *map_index;
    const std::optional<Map> rules = read_cache_document(paths::rules_yaml(repo_root));
    const FileToRules file_to_rules =
        is_present(rules) ? build_file_to_rules_for(*rules, file_to_elements, staged_files)
                          : FileToRules();
    PlanImpact impact = analyze_plan_impact(staged_files, file_to_elements, file_to_rules);
    return ImpactReport{
        .affected_elements = std::move(impact.touched),
        .applicable_rules = std::move(impact.triggered_rules),
        .unmapped_files = {impact.unmapped.begin(), impact.unmapped.end()},
        .has_map = true,
    };
}

StagedImpact derive_staged_impact(const fs::path& repo_root, std::chrono::milliseconds git_limit) {
    StagedImpact staged;
    staged.staged_files = staged_paths(repo_root, git_limit);
    staged.staged_diff_hash = staged_hash(repo_root, git_limit);
    static_cast<ImpactReport&>(staged) = impact_for_files(repo_root, staged.staged_files);
    return staged;
}

Suggestions suggest_elements_for_unmapped(const PathSet& unmapped,
                                          const FileToElements& file_to_elements) {
    Suggestions suggestions;
    if (unmapped.empty() || file_to_elements.empty()) {
        suggestions.remaining = unmapped;
        return suggestions;
    }
    // Directory -> element -> how many mapped files of that directory name it; a directory
    // entry "src/api/" counts for src/api.
    TextMap<std::map<std::string, std::size_t>> directory_counts;
    for (const auto& [path, elements] : file_to_elements) {
        const auto slash = path.rfind('/');
        if (slash == std::string::npos) continue;
        auto& counts = directory_counts[path.substr(0, slash)];
        for (const std::string& element : elements) ++counts[element];
    }
    for (const std::string& path : unmapped) {
        const auto slash = path.rfind('/');
        const auto counts = slash == std::string::npos
                                ? directory_counts.end()
                                : directory_counts.find(std::string_view(path).substr(0, slash));
        if (counts == directory_counts.end() || counts->second.empty()) {
            suggestions.remaining.insert(path);
            continue;
        }
        if (counts->second.size() <= MAX_DIR_ELEMENTS) {
            for (const auto& [element, count] : counts->second)
                suggestions.suggested[element].push_back(path);
            continue;
        }
        // A crowded directory passes on only its dominant element; ties go to the greater name.
        const auto dominant =
            std::ranges::max_element(counts->second, [](const auto& a, const auto& b) {
                return std::tie(a.second, a.first) < std::tie(b.second, b.first);
            });
        suggestions.suggested[dominant->first].push_back(path);
    }
    for (auto& [element, paths] : suggestions.suggested) std::ranges::sort(paths);
    return suggestions;
}

}  // namespace tavrin::architecture_index
