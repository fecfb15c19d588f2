#include "tavrin/services/context_cache/derived_document.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <system_error>
#include <utility>

#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/atomic_file.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/file_status.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/private_folder.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/sha256.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/value_binary.hpp"

namespace tavrin::context_cache {
namespace {

// Aliases may make a mapping larger than its text, never by more than the YAML reader allows.
constexpr std::size_t DERIVED_MAX_BYTES = 2 * bounded_file::CACHE_MAX_BYTES;

// How every derived file begins, whichever version of the tool wrote it.
constexpr std::string_view STAMP_START = "tavrin derived document ";

// The first line of a derived file, before the identity of its document and the check of what
// follows the second line, which names the document. The tool's version is part of it: another
// version may read YAML otherwise.
std::string stamp_prefix() { return std::string(STAMP_START) + TAVRIN_VERSION + " 2 "; }

// Read a piece at a time, a document is hashed without holding megabytes of it.
constexpr std::size_t HASH_CHUNK_BYTES = 256 * 1024;
// Enough for the two first lines of any derived file: a path is at most 4096 bytes.
constexpr std::size_t HEAD_MAX_BYTES = 8192;

// "<length> <sha-256>" of the document's text.
std::string identity_of(std::string_view text) {
    return fmt::format("{} {}", text.size(), sha256_hex(text));
}

// The document's file as it stands, as identity_of gives it; none where the YAML road refuses
// the file too (missing, not a regular file, larger than the cache limit, unreadable).
std::optional<std::string> identity_of_file(const fs::path& document) {
    auto opened =
        repository_files::RepositoryFiles(paths::repository_root_of(document)).open(document);
    if (!opened || !*opened) return std::nullopt;
    const bounded_file::RegularFile& file = **opened;
    if (file.size() > bounded_file::CACHE_MAX_BYTES) return std::nullopt;
    Sha256 hash;
    std::size_t length = 0;
    for (;;) {
        auto chunk = file.read_at(length, HASH_CHUNK_BYTES);
        if (!chunk) return std::nullopt;
        if (chunk->empty()) break;
        length += chunk->size();
        if (length > bounded_file::CACHE_MAX_BYTES) return std::nullopt;
        hash.update(*chunk);
    }
    return fmt::format("{} {}", length, hash.hex_digest());
}

// How a derived file names its document: the absolute path, which also keys its file name.
std::string document_name(const fs::path& document) {
    return fs::absolute(document).lexically_normal().string();
}

// A check of the encoded mapping against damage, much cheaper than a second SHA-256 of
// megabytes. Not against a forger: the file lies in the user's own folder, which only the user
// can write.
std::string check_of(std::string_view payload) {
    return fmt::format("{:016x}", std::hash<std::string_view>{}(payload));
}

// A derived file read apart: its first line and its encoded mapping.
struct DerivedFile {
    std::string stamp;
    std::string payload;
};

// Whether `derived` belongs to the document text of `identity`; why not when it does not
// ("stale", "damaged", "from another version").
std::optional<std::string_view> unusable(const DerivedFile& derived, std::string_view identity) {
    const std::string prefix = stamp_prefix();
    if (!derived.stamp.starts_with(prefix)) return "from another version";
    const std::string_view rest = std::string_view(derived.stamp).substr(prefix.size());
    const std::size_t check_at = rest.rfind(' ');
    if (check_at == std::string_view::npos) return "damaged";
    if (rest.substr(0, check_at) != identity) return "stale";
    if (rest.substr(check_at + 1) != check_of(derived.payload)) return "damaged";
    return std::nullopt;
}

// The two first lines of a derived file, without their line ends: the stamp and the document
// it names, and where the encoding that follows them begins.
struct Head {
    std::string stamp;
    std::string document;
    std::size_t payload_at = 0;
};

// The head of the derived file open at `file`; none when the file has no two whole lines within
// HEAD_MAX_BYTES.
std::optional<Head> read_head(const bounded_file::RegularFile& file) {
    auto head = file.read_at(
        0, static_cast<std::size_t>(std::min<std::uint64_t>(file.size(), HEAD_MAX_BYTES)));
    if (!head) return std::nullopt;
    const std::size_t stamp_end = head->find('\n');
    if (stamp_end == std::string::npos) return std::nullopt;
    const std::size_t name_end = head->find('\n', stamp_end + 1);
    if (name_end == std::string::npos) return std::nullopt;
    return Head{head->substr(0, stamp_end), head->substr(stamp_end + 1, name_end - stamp_end - 1),
                name_end + 1};
}

// The derived file at `path` read apart, so that the megabytes of the mapping are never moved;
// why not when it cannot be read that way.
Expected<DerivedFile, std::string_view> read_derived_file(const fs::path& path) {
    auto file = bounded_file::RegularFile::open(path);
    if (!file || file->size() > DERIVED_MAX_BYTES)
        return Unexpected(std::string_view("unreadable"));
    std::optional<Head> head = read_head(*file);
    if (!head) return Unexpected(std::string_view("damaged"));
    auto payload =
        file->read_at(head->payload_at, static_cast<std::size_t>(file->size()) - head->payload_at);
    if (!payload) return Unexpected(std::string_view("unreadable"));
    return DerivedFile{std::move(head->stamp), std::move(*payload)};
}

// The derived file of `document`; none without a home folder to keep it in.
std::optional<fs::path> derived_file_of(const fs::path& document) {
    try {
        return paths::derived_file(document);
    } catch (const std::exception& error) {
        log::debug(std::string("No derived file: ") + error.what());
        return std::nullopt;
    }
}

// Removes the derived files in `folder` whose documents no longer exist, so that the folder
// holds one file per document there still is, however many repositories came and went. A file
// that names no document (another layout, damage) is left for the write that replaces it.
void remove_orphans(const fs::path& folder) {
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        if (it->path().extension() != ".bin" ||
            it->symlink_status(ignored).type() != fs::file_type::regular)
            continue;
        auto file = bounded_file::RegularFile::open(it->path());
        const std::optional<Head> head = file ? read_head(*file) : std::nullopt;
        if (!head || !head->stamp.starts_with(STAMP_START)) continue;
        const fs::path document(head->document);
        if (!document.is_absolute() || file_status::entry_exists(document)) continue;
        fs::remove(it->path(), ignored);
    }
}

}  // namespace

std::optional<DerivedEncoding> read_derived_encoding(const fs::path& document) {
    const std::optional<fs::path> path = derived_file_of(document);
    if (!path || !file_status::entry_exists(*path)) return std::nullopt;
    const std::optional<std::string> identity = identity_of_file(document);
    if (!identity) return std::nullopt;
    auto derived = read_derived_file(*path);
    std::optional<std::string_view> why = derived ? unusable(*derived, *identity) : derived.error();
    if (why) {
        log::debug("Derived " + path->string() + " " + std::string(*why) + ", reading the YAML");
        return std::nullopt;
    }
    return DerivedEncoding{.bytes = std::move(derived->payload)};
}

std::optional<Map> read_derived(const fs::path& document) {
    const std::optional<DerivedEncoding> encoding = read_derived_encoding(document);
    if (!encoding) return std::nullopt;
    std::optional<Value> mapping = value_binary::decode(encoding->bytes, encoding->max_values);
    if (!mapping || !mapping->is_map()) {
        log::debug("Derived form of " + document.string() + " damaged, reading the YAML");
        return std::nullopt;
    }
    return std::move(mapping->as_map());
}

void write_derived(const fs::path& document, std::string_view text, const Map& mapping) {
    // The YAML road reads no mapping from text that is not UTF-8: neither may the derived one.
    if (!text::is_valid_utf8(text)) return;
    try {
        // The document's name is a line of the file.
        if (document_name(document).find('\n') != std::string::npos) return;
        const fs::path path = paths::derived_file(document);
        const std::string payload = value_binary::encode(mapping);
        // What the reader would refuse is not written: it would only be read and refused.
        if (payload.size() > DERIVED_MAX_BYTES) return;
        try {
            value_binary::Encoded(payload, DERIVED_MAX_VALUES);
        } catch (const value_binary::Damaged&) {
            return;
        }
        const std::string bytes = detail::derived_bytes_of_encoding(document, text, payload);
        if (bytes.size() - payload.size() > HEAD_MAX_BYTES) return;
        if (const auto current = bounded_file::read(path, DERIVED_MAX_BYTES);
            current && *current == bytes)
            return;
        private_folder::prepare(path.parent_path());
        if (auto written = atomic_file::write(path, bytes,
                                              {.mode = private_folder::OWNER_ONLY_FILE,
                                               .create_parents = false,
                                               .durable = false});
            !written) {
            log::debug("Cannot write " + path.string() + ": " + written.error().message());
            return;
        }
        remove_orphans(path.parent_path());
    } catch (const std::exception& error) {
        log::debug("Cannot write the derived form of " + document.string() + ": " + error.what());
    }
}

namespace detail {

std::string derived_bytes_of_encoding(const fs::path& document, std::string_view text,
                                      std::string_view payload) {
    return stamp_prefix() + identity_of(text) + " " + check_of(payload) + "\n" +
           document_name(document) + "\n" + std::string(payload);
}

}  // namespace detail

}  // namespace tavrin::context_cache
