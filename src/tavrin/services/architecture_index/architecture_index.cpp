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
    if (item.is_map()) return item.as_map().find("file");
    if (item.is_string()) return &item;
    return nullptr;
}

// Appends each of `elements` not yet in `found`.
void add_new(std::vector<std::string>& found, const std::vector<std::string>& elements) {
    for (const std::string& element : elements)
        if (std::find(found.begin(), found.end(), element) == found.end()) found.push_back(element);
}

std::string non_empty_text(const Map& rule, std::string_view key) {
    const Value* value = rule.find(key);
    return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

std::string rule_label(const Map& rule, std::string_view key) {
    std::string label = non_empty_text(rule, "description");
    if (label.empty()) label = non_empty_text(rule, "title");
    if (label.empty()) label = std::string(key);
    if (text::code_point_count(label) <= MAX_LABEL_LENGTH) return label;
    return std::string(text::first_code_points(label, MAX_LABEL_LENGTH - 3)) + "...";
}

// The positions of the index's paths, by element, for the scope of rules.
TextMap<std::vector<std::size_t>> paths_by_element(const FileToElements& file_to_elements) {
    TextMap<std::vector<std::size_t>> element_to_files;
    std::size_t position = 0;
    for (const auto& [path, elements] : file_to_elements) {
        for (const std::string& element : elements) {
            auto& positions = element_to_files[element];
            if (positions.empty() || positions.back() != position) positions.push_back(position);
        }
        ++position;
    }
    return element_to_files;
}

// A pattern applies to a path it matches as a whole-path glob, or that holds it as plain text.
void match_pattern(std::string_view pattern, const std::vector<std::string_view>& known_files,
                   std::vector<char>& matched) {
    const path_glob::PathGlob glob(pattern);
    for (std::size_t i = 0; i < known_files.size(); ++i) {
        if (matched[i]) continue;
        if (known_files[i].find(pattern) != std::string_view::npos || glob.matches(known_files[i]))
            matched[i] = 1;
    }
}

}  // namespace

namespace detail {

bool ends_with_path(std::string_view key, std::string_view path) {
    return key.size() > path.size() && key.ends_with(path) &&
           key[key.size() - path.size() - 1] == '/';
}

}  // namespace detail

FileToElements build_file_to_elements(const Map& map_data) {
    FileToElements file_to_elements;
    for (const auto& [key, evidence] : map_data) {
        if (key == "metadata" || key.find(".relationships.") != std::string::npos) continue;
        if (!evidence.is_list()) continue;
        for (const Value& item : evidence.as_list()) {
            const Value* path = evidence_path(item);
            if (path != nullptr && path->is_string() && !path->as_string().empty())
                file_to_elements[path->as_string()].push_back(key);
        }
    }
    return file_to_elements;
}

std::vector<std::string> lookup_elements(std::string_view filepath,
                                         const FileToElements& file_to_elements) {
    if (const auto* exact = file_to_elements.find(filepath); exact != nullptr && !exact->empty())
        return *exact;
    std::vector<std::string> found;
    for (const auto& [key, elements] : file_to_elements) {
        if (detail::ends_with_path(key, filepath)) add_new(found, elements);
    }
    if (!found.empty()) return found;
    for (const auto& [key, elements] : file_to_elements)
        if (key.ends_with('/') && filepath.starts_with(key)) add_new(found, elements);
    return found;
}

FileToRules build_file_to_rules(const Map& rules_data, const FileToElements& file_to_elements) {
    const auto element_to_files = paths_by_element(file_to_elements);
    std::vector<std::string_view> known_files;
    known_files.reserve(file_to_elements.size());
    for (const auto& entry : file_to_elements) known_files.emplace_back(entry.first);

    FileToRules file_to_rules;
    std::vector<char> matched(known_files.size());
    for (const RuleSection& section : RULE_SECTIONS) {
        const Value* rules = rules_data.find(section.name);
        if (rules == nullptr || !rules->is_map()) continue;
        for (const auto& [key, rule] : rules->as_map()) {
            if (!rule.is_map()) continue;
            std::fill(matched.begin(), matched.end(), 0);
            if (const List* scope = rule.as_map().find_list("scope")) {
                for (const Value& element : *scope) {
                    if (!element.is_string()) continue;
                    const auto files = element_to_files.find(element.as_string());
                    if (files == element_to_files.end()) continue;
                    for (std::size_t position : files->second) matched[position] = 1;
                }
            }
            if (const List* patterns = rule.as_map().find_list("applicable_files")) {
                for (const Value& pattern : *patterns)
                    if (pattern.is_string() && !pattern.as_string().empty())
                        match_pattern(pattern.as_string(), known_files, matched);
            }
            const RuleRef ref{key, std::string(section.type), rule_label(rule.as_map(), key)};
            for (std::size_t i = 0; i < known_files.size(); ++i)
                if (matched[i]) file_to_rules[known_files[i]].push_back(ref);
        }
    }
    return file_to_rules;
}

}  // namespace tavrin::architecture_index
