#include "tavrin/services/context_cache/derived_document.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "tavrin/core/tool_folder.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/atomic_file.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/file_status.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/sha256.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/value_binary.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::context_cache {
namespace {

// Aliases may make a mapping larger than its text, never by more than the YAML reader allows.
constexpr std::size_t DERIVED_MAX_BYTES = 2 * bounded_file::CACHE_MAX_BYTES;

// The first line of a derived file, before the identity of its document and the check of what
// follows the line. The tool's version is part of it: another version may read YAML otherwise.
std::string stamp_prefix() {
    return std::string("tavrin derived document ") + TAVRIN_VERSION + " 1 ";
}

// Read a piece at a time, a document is hashed without holding megabytes of it.
constexpr std::size_t HASH_CHUNK_BYTES = 256 * 1024;
// Enough for the first line of any derived file.
constexpr std::size_t HEAD_MAX_BYTES = 4096;

// "<length> <sha-256>" of the document's text.
std::string identity_of(std::string_view text) {
    return fmt::format("{} {}", text.size(), sha256_hex(text));
}

// The document's file as it stands: its length, and its identity as identity_of gives it.
struct FileIdentity {
    std::size_t length = 0;
    std::string identity;
};

// The identity of the document's file; none where the YAML road refuses the file too (missing,
// not a regular file, larger than the cache limit, unreadable).
std::optional<FileIdentity> identity_of_file(const fs::path& document) {
    auto file = bounded_file::RegularFile::open(document);
    if (!file || file->size() > bounded_file::CACHE_MAX_BYTES) return std::nullopt;
    Sha256 hash;
    std::size_t length = 0;
    for (;;) {
        auto chunk = file->read_at(length, HASH_CHUNK_BYTES);
        if (!chunk) return std::nullopt;
        if (chunk->empty()) break;
        length += chunk->size();
        if (length > bounded_file::CACHE_MAX_BYTES) return std::nullopt;
        hash.update(*chunk);
    }
    return FileIdentity{length, fmt::format("{} {}", length, hash.hex_digest())};
}

// A check of the encoded mapping against damage (not against a forger: whoever can write the
// derived file can write the document too), much cheaper than a second SHA-256 of megabytes.
std::string check_of(std::string_view payload) {
    return fmt::format("{:016x}", std::hash<std::string_view>{}(payload));
}

// Whether the derived file whose first line is `line` and whose encoded mapping is `payload`
// belongs to the document of `identity`; why not when it does not ("stale", "damaged", "from
// another version").
std::optional<std::string_view> unusable(std::string_view line, std::string_view payload,
                                         std::string_view identity) {
    const std::string prefix = stamp_prefix();
    if (!line.starts_with(prefix)) return "from another version";
    const std::string_view rest = line.substr(prefix.size());
    const std::size_t check_at = rest.rfind(' ');
    if (check_at == std::string_view::npos) return "damaged";
    if (rest.substr(0, check_at) != identity) return "stale";
    if (rest.substr(check_at + 1) != check_of(payload)) return "damaged";
    return std::nullopt;
}

// The first line of the derived file and its encoded mapping, read apart so that the megabytes
// of the mapping are never moved; why not when the file cannot be read that way.
Expected<std::pair<std::string, std::string>, std::string_view> read_derived_file(
    const fs::path& path) {
    auto file = bounded_file::RegularFile::open(path);
    if (!file || file->size() > DERIVED_MAX_BYTES)
        return Unexpected(std::string_view("unreadable"));
    auto head = file->read_at(
        0, static_cast<std::size_t>(std::min<std::uint64_t>(file->size(), HEAD_MAX_BYTES)));
    if (!head) return Unexpected(std::string_view("unreadable"));
    const std::size_t line_end = head->find('\n');
    if (line_end == std::string::npos) return Unexpected(std::string_view("damaged"));
    head->resize(line_end);
    auto payload =
        file->read_at(line_end + 1, static_cast<std::size_t>(file->size()) - line_end - 1);
    if (!payload) return Unexpected(std::string_view("unreadable"));
    return std::pair{std::move(*head), std::move(*payload)};
}

}  // namespace

fs::path derived_path(const fs::path& document) {
    return document.parent_path() / paths::DERIVED_DIR / (document.filename().string() + ".bin");
}

std::optional<DerivedEncoding> read_derived_encoding(const fs::path& document) {
    const fs::path path = derived_path(document);
    if (!file_status::entry_exists(path)) return std::nullopt;
    const std::optional<FileIdentity> identity = identity_of_file(document);
    if (!identity) return std::nullopt;
    auto derived = read_derived_file(path);
    std::optional<std::string_view> why =
        derived ? unusable(derived->first, derived->second, identity->identity) : derived.error();
    if (why) {
        log::debug("Derived " + path.string() + " " + std::string(*why) + ", reading the YAML");
        return std::nullopt;
    }
    return DerivedEncoding{std::move(derived->second), yaml::most_values(identity->length)};
}

std::optional<Map> read_derived(const fs::path& document) {
    const std::optional<DerivedEncoding> encoding = read_derived_encoding(document);
    if (!encoding) return std::nullopt;
    std::optional<Value> mapping = value_binary::decode(encoding->bytes, encoding->max_values);
    if (!mapping || !mapping->is_map()) {
        log::debug("Derived " + derived_path(document).string() + " damaged, reading the YAML");
        return std::nullopt;
    }
    return std::move(mapping->as_map());
}

void write_derived(const fs::path& repo_root, const fs::path& document, std::string_view text,
                   const Map& mapping) {
    const fs::path path = derived_path(document);
    // The YAML road reads no mapping from text that is not UTF-8: neither may the derived one.
    if (!text::is_valid_utf8(text)) return;
    try {
        if (!tool_folder::usable(repo_root, path.parent_path())) return;
        const std::string bytes = detail::derived_bytes(text, mapping);
        if (bytes.size() > DERIVED_MAX_BYTES) return;
        if (const auto current = bounded_file::read(path, DERIVED_MAX_BYTES);
            current && *current == bytes)
            return;
        if (auto written = atomic_file::write(path, bytes, {.durable = false}); !written)
            log::debug("Cannot write " + path.string() + ": " + written.error().message());
    } catch (const std::exception& error) {
        log::debug("Cannot write " + path.string() + ": " + error.what());
    }
}

namespace detail {

std::string derived_bytes(std::string_view text, const Map& mapping) {
    return derived_bytes_of_encoding(text, value_binary::encode(mapping));
}

std::string derived_bytes_of_encoding(std::string_view text, std::string_view payload) {
    return stamp_prefix() + identity_of(text) + " " + check_of(payload) + "\n" +
           std::string(payload);
}

}  // namespace detail

}  // namespace tavrin::context_cache
