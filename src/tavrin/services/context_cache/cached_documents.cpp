#include "tavrin/services/context_cache/cached_documents.hpp"

#include "tavrin/services/context_cache/derived_document.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/document_file.hpp"
#include "tavrin/utils/file_status.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::context_cache {

std::optional<Map> read_cached_map(const fs::path& path) {
    auto document = read_cached_map_or_why(path);
    if (!document) return std::nullopt;
    return std::move(*document);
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
