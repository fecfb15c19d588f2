#include "tavrin/services/context_cache/cached_documents.hpp"

#include "tavrin/services/context_cache/derived_document.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/document_file.hpp"
#include "tavrin/utils/file_status.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/value_binary.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::context_cache {

std::optional<Map> read_cached_map(const fs::path& path) {
    auto document = read_cached_map_or_why(path);
    if (!document) return std::nullopt;
    return std::move(*document);
}

namespace {

// Copies the entry at `dot_path` of `document` into `entries`, with a mapping for each step that
// leads to it; nothing when the path does not reach an entry.
void copy_entry(const value_binary::Encoded& document, std::string_view dot_path, Map& entries) {
    std::vector<std::string_view> steps = text::split(dot_path, ".");
    std::optional<value_binary::Encoded> entry = document;
    for (std::string_view step : steps) {
        entry = entry->find(step);
        if (!entry) return;
    }
    Map* into = &entries;
    for (std::size_t n = 0; n + 1 < steps.size(); ++n) {
        Value& next = into->member(steps[n]);
        if (!next.is_map()) next = Value(Map());
        into = &next.as_map();
    }
    into->set(std::string(steps.back()), entry->decode());
}

// The entries at `dot_paths` of the derived file of `path`, none without a usable one.
std::optional<Map> derived_entries(const fs::path& path,
                                   const std::vector<std::string>& dot_paths) {
    const std::optional<DerivedEncoding> encoding = read_derived_encoding(path);
    if (!encoding) return std::nullopt;
    try {
        const value_binary::Encoded document(encoding->bytes, encoding->max_values);
        if (document.is_map()) {
            Map entries;
            for (const std::string& dot_path : dot_paths) copy_entry(document, dot_path, entries);
            return entries;
        }
    } catch (const value_binary::Damaged&) {
    }
    log::debug("Derived document damaged, reading the YAML: " + path.string());
    return std::nullopt;
}

}  // namespace

std::optional<Map> read_cached_entries(const fs::path& path,
                                       const std::vector<std::string>& dot_paths) {
    if (std::optional<Map> entries = derived_entries(path, dot_paths)) return entries;
    return read_cached_map(path);
}

Expected<Map, std::string> read_cached_map_or_why(const fs::path& path) {
    if (std::optional<Map> derived = read_derived(path)) return std::move(*derived);
    auto document =
        document_file::read(path, document_file::Format::yaml, bounded_file::CACHE_MAX_BYTES);
    if (!document) return Unexpected(std::move(document.error().message));
    if (document->is_null()) return Map();
    if (!document->is_map()) return Unexpected(path.string() + " is not a YAML mapping");
    return std::move(document->as_map());
}

std::optional<Map> cached_map_of(std::string_view text) {
    if (!text::is_valid_utf8(text)) return std::nullopt;
    auto mapping = parse_cache_map(text);
    if (!mapping) return std::nullopt;
    return std::move(*mapping);
}

CachedDocuments read_cached_documents(const fs::path& repo_root) {
    CachedDocuments cache;
    cache.state = read_cached_map(paths::state_yaml(repo_root));
    cache.map = read_cached_map(paths::map_yaml(repo_root));
    cache.rules = read_cached_map(paths::rules_yaml(repo_root));
    return cache;
}

Expected<std::string, CacheTextError> read_cache_text_or_why(const fs::path& file) {
    if (!file_status::entry_exists(file)) return Unexpected(CacheTextError{.missing = true});
    auto content = bounded_file::read(file, bounded_file::CACHE_MAX_BYTES);
    if (!content) return Unexpected(CacheTextError{.reason = content.error().message});
    if (!text::is_valid_utf8(*content))
        return Unexpected(CacheTextError{.reason = "not valid UTF-8"});
    return text::normalize_newlines(*content);
}

std::optional<std::string> read_cache_text(const fs::path& file) {
    auto content = read_cache_text_or_why(file);
    if (!content) return std::nullopt;
    return std::move(*content);
}

Expected<Map, std::string> parse_cache_map(std::string_view text) {
    Value document;
    try {
        document = yaml::load(text);
    } catch (const yaml::ParseError& parse_error) {
        return Unexpected(std::string("not valid YAML (") + parse_error.what() + ")");
    }
    if (document.is_null()) return Map();
    if (!document.is_map()) return Unexpected(std::string("not a YAML mapping"));
    return std::move(document.as_map());
}

}  // namespace tavrin::context_cache
