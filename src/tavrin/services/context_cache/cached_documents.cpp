/*
 * Turns cached YAML documents into mappings or plain text for the views. The mapping readers that
 * take a path try the binary derived form first and parse the YAML only when that gives nothing,
 * so damage to the derived form costs time, not the answer. Partial readers walk the encoding and
 * decode just the parts asked for. The text readers go straight to the file, and parse_cache_map
 * turns text into a mapping. Functions ending in `_or_why` carry the reason for a failure; their
 * plain counterparts call them and drop it.
 */
#include "tavrin/services/context_cache/cached_documents.hpp"

#include <functional>

#include "tavrin/services/context_cache/derived_document.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/document_file.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/text_map.hpp"
#include "tavrin/utils/value_binary.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::context_cache {

repository_files::RepositoryFiles files_of(const fs::path& cache_file) {
    return repository_files::RepositoryFiles(paths::repository_root_of(cache_file));
}

std::optional<Map> read_cached_map(const fs::path& path) {
    auto document = read_cached_map_or_why(path);
    if (!document) return std::nullopt;
    return std::move(*document);
}

namespace {

// Copies the entry at `dot_path` of `document` into `entries`, with a mapping for each step that
// leads to it; nothing when the path does not reach an entry.
void copy_entry(const value_binary::Encoded& document, std::string_view dot_path, Map& entries) {
    // A dot always separates steps here, so a member whose own key contains a dot cannot be
    // reached this way; read_cached_members compares whole keys instead.
    std::vector<std::string_view> steps = text::split(dot_path, ".");
    // The full path is walked before `entries` is touched, so a path that breaks off halfway
    // leaves no empty mappings behind.
    std::optional<value_binary::Encoded> entry = document;
    for (std::string_view step : steps) {
        entry = entry->find(step);
        if (!entry) return;
    }
    Map* into = &entries;
    // For "a.b.c" the loop runs for "a" and "b", and the last step, "c", is set after it. A
    // mapping already there is kept, so "a.b" and "a.c" end up side by side under one "a".
    for (std::size_t n = 0; n + 1 < steps.size(); ++n) {
        Value& next = into->member(steps[n]);
        if (!next.is_map()) next = Value(Map());
        into = &next.as_map();
    }
    into->set(std::string(steps.back()), entry->decode());
}

// What `pick` copies out of the derived mapping of `path` into an empty mapping; none without a
// usable derived file.
std::optional<Map> derived_part(
    const fs::path& path, const std::function<void(const value_binary::Encoded&, Map&)>& pick) {
    // Owns the bytes that `document` walks in place, so it has to stay alive until `pick` is done.
    const std::optional<DerivedEncoding> encoding = read_derived_encoding(path);
    if (!encoding) return std::nullopt;
    try {
        const value_binary::Encoded document(encoding->bytes, encoding->max_values);
        if (document.is_map()) {
            // Local to the try block: if damage is met midway through `pick`, the half-filled
            // mapping is dropped rather than returned.
            Map part;
            pick(document, part);
            return part;
        }
    } catch (const value_binary::Damaged&) {
    }
    // Reached both when decoding throws and when the root is not a mapping.
    log::debug("Derived document damaged, reading the YAML: " + path.string());
    return std::nullopt;
}

}  // namespace

std::optional<Map> read_cached_entries(const fs::path& path,
                                       const std::vector<std::string>& dot_paths) {
    std::optional<Map> entries =
        derived_part(path, [&](const value_binary::Encoded& document, Map& part) {
            for (const std::string& dot_path : dot_paths) copy_entry(document, dot_path, part);
        });
    // An empty mapping still counts as an answer: when none of the paths exist, the YAML is not
    // read to confirm it.
    if (entries) return entries;
    // Tries the derived file once more, by a full decode, before parsing the YAML. The result may
    // hold far more than was asked for, so callers should look entries up, not count or iterate
    // them.
    return read_cached_map(path);
}

std::optional<Map> read_cached_members(const fs::path& path, const std::vector<std::string>& keys) {
    // One pass over the members, however many keys a short path matched.
    const TextSet wanted(keys.begin(), keys.end());
    std::optional<Map> members = derived_part(path, [&](const value_binary::Encoded& document,
                                                        Map& part) {
        document.for_each_member([&](std::string_view key, const value_binary::Encoded& member) {
            // A key "a.b" matches the top-level member named exactly "a.b"; unwanted members are
            // passed over without being decoded.
            if (wanted.contains(key)) part.set(std::string(key), member.decode());
        });
    });
    if (members) return members;
    return read_cached_map(path);
}

Expected<Map, std::string> read_cached_map_or_why(const fs::path& path) {
    if (std::optional<Map> derived = read_derived(path)) return std::move(*derived);
    auto document = document_file::read(files_of(path), path, document_file::Format::yaml,
                                        bounded_file::CACHE_MAX_BYTES);
    if (!document) return Unexpected(std::move(document.error().message));
    // Tested before is_map, since a null document would otherwise be reported as not a mapping.
    if (document->is_null()) return Map();
    if (!document->is_map()) return Unexpected(path.string() + " is not a YAML mapping");
    return std::move(document->as_map());
}

std::optional<Map> cached_map_of(std::string_view text) {
    // parse_cache_map does not check the encoding itself, so it is done here.
    if (!text::is_valid_utf8(text)) return std::nullopt;
    auto mapping = parse_cache_map(text);
    if (!mapping) return std::nullopt;
    return std::move(*mapping);
}

Expected<std::string, CacheTextError> read_cache_text_or_why(const fs::path& file) {
    return read_cache_text_or_why(files_of(file), file);
}

Expected<std::string, CacheTextError> read_cache_text_or_why(
    const repository_files::RepositoryFiles& files, const fs::path& file) {
    auto content = files.read(file, bounded_file::CACHE_MAX_BYTES);
    // A refusal has been said in full where it was met: the reason only points back to it.
    if (!content && repository_files::is_refused(content.error().code))
        return Unexpected(CacheTextError{.reason = "it is left alone"});
    if (!content) return Unexpected(CacheTextError{.reason = content.error().message});
    // Two layers: the outer one failed above if the read went wrong, the inner one is empty when
    // there is no file. A file of zero bytes is neither and yields empty text.
    if (!*content) return Unexpected(CacheTextError{.missing = true});
    if (!text::is_valid_utf8(**content))
        return Unexpected(CacheTextError{.reason = "not valid UTF-8"});
    return text::normalize_newlines(**content);
}

std::optional<std::string> read_cache_text(const fs::path& file) {
    return read_cache_text(files_of(file), file);
}

std::optional<std::string> read_cache_text(const repository_files::RepositoryFiles& files,
                                           const fs::path& file) {
    auto content = read_cache_text_or_why(files, file);
    if (!content) return std::nullopt;
    return std::move(*content);
}

Expected<Map, std::string> parse_cache_map(std::string_view text) {
    Value document;
    try {
        // Only parse errors become a reason; any other exception passes through to the caller.
        document = yaml::load(text);
    } catch (const yaml::ParseError& parse_error) {
        return Unexpected(std::string("not valid YAML (") + parse_error.what() + ")");
    }
    if (document.is_null()) return Map();
    if (!document.is_map()) return Unexpected(std::string("not a YAML mapping"));
    return std::move(document.as_map());
}

}  // namespace tavrin::context_cache
