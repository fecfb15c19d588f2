/*
 * Turns the cached YAML and markdown files into values for callers, and judges the age of the last
 * sync from the configuration alone. State and diagram share one route, read_cached_yaml, with a
 * common size limit, while specs and canonical docs share read_named_text, which pairs a text with
 * its modification time. Names from the caller pass the slug test before they become part of a
 * path. Nothing here is kept between calls, so a caller that wants several state categories does
 * better to ask for them together.
 */
#include "tavrin/services/context_cache/cache_readers.hpp"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "tavrin/core/attestation_fields.hpp"
#include "tavrin/services/context_cache/cache_writer.hpp"
#include "tavrin/services/context_cache/cached_documents.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/document_file.hpp"
#include "tavrin/utils/file_status.hpp"
#include "tavrin/utils/repository_files.hpp"

namespace tavrin::context_cache {
namespace {

constexpr std::string_view SPEC_FILE = "spec.md";
// Applies when the configuration has no stale_after_hours. The writer has its own constant of this
// name, and the two must stay equal, or the limit would shift once a sync stores it.
constexpr double DEFAULT_STALE_AFTER_HOURS = 24;

// The cache file itself is never read through a link, nor unless it is a regular file.
auto read_cached_yaml(const repository_files::RepositoryFiles& files, const fs::path& path) {
    return document_file::read(files, path, document_file::Format::yaml,
                               bounded_file::CACHE_MAX_BYTES);
}

// Uses the error_code form of last_write_time, so a file that has vanished gives none and does not
// throw.
std::optional<std::string> modified_at(const fs::path& file) {
    std::error_code error;
    const auto modified = fs::last_write_time(file, error);
    if (error) return std::nullopt;
    return time::utc_stamp(time::from_file_time(modified));
}

// All or nothing: if the file goes away between the read and the time lookup, the text is dropped
// too, so a caller never sees content without a time.
CachedText read_named_text(const repository_files::RepositoryFiles& files, const fs::path& file) {
    auto content = read_cache_text(files, file);
    if (!content) return {};
    auto updated_at = modified_at(file);
    if (!updated_at) return {};
    return {std::move(content), std::move(updated_at)};
}

// The time `last_synced` names, when it carries a UTC offset.
std::optional<time::TimePoint> sync_time(const Value& last_synced) {
    // A time without an offset cannot be placed on the clock that `now` uses, so it is refused. A
    // trailing "Z" passes, as parse_stamp has already turned it into "+00:00".
    auto parsed = detail::parse_stamp(last_synced);
    if (!parsed || !parsed->utc_offset_minutes) return std::nullopt;
    return time::to_time_point(*parsed);
}

}  // namespace

// front() is there because the call below returns one result for each name asked for, even when
// there is no file.
StateCategory read_state_category(const repository_files::RepositoryFiles& files,
                                  std::string_view category) {
    return std::move(read_state_categories(files, {&category, 1}).front());
}

std::vector<StateCategory> read_state_categories(const repository_files::RepositoryFiles& files,
                                                 std::span<const std::string_view> categories) {
    const fs::path file = paths::state_yaml(files.root());
    // Tested before the read, so that a state file which exists but cannot be read still reports
    // cache_present as true, with a null value.
    if (!file_status::entry_exists(file)) return {categories.size(), StateCategory{Value(), false}};
    auto document = read_cached_yaml(files, file);
    std::vector<StateCategory> read;
    for (std::string_view category : categories) {
        // The member is moved out of the document to spare a copy. This is why a category may be
        // named only once: a second lookup would find the moved-from value.
        Value* member =
            document && document->is_map() ? document->as_map().find(category) : nullptr;
        read.push_back({member != nullptr ? std::move(*member) : Value(), true});
    }
    return read;
}

// A missing file, a failed read and a YAML list all end as none here; unlike the state readers,
// this one does not tell them apart.
std::optional<Map> read_diagram(const repository_files::RepositoryFiles& files) {
    const fs::path file = paths::diagram_yaml(files.root());
    auto document = read_cached_yaml(files, file);
    if (!document || !document->is_map()) return std::nullopt;
    return std::move(document->as_map());
}

std::vector<SpecListing> list_cached_specs(const repository_files::RepositoryFiles& files) {
    std::vector<SpecListing> listing;
    const fs::path folder = paths::specs_dir(files.root());
    const auto entries = files.list(folder);
    // The result has two levels, and both must hold a value before the entries can be walked.
    if (!entries || !*entries) return listing;
    for (const repository_files::Entry& entry : **entries) {
        const fs::path spec = folder / entry.name / SPEC_FILE;
        if (entry.type != fs::file_type::directory) continue;
        if (const auto type = files.type_of(spec); !type || *type != fs::file_type::regular)
            continue;
        // A spec whose time cannot be read stays in the list with no time, whereas read_named_text
        // would report it as a miss.
        listing.push_back({entry.name, modified_at(spec)});
    }
    std::ranges::sort(listing, {}, &SpecListing::domain);
    return listing;
}

CachedText read_cached_spec(const repository_files::RepositoryFiles& files,
                            std::string_view domain) {
    if (!attestation_fields::is_change_spec_slug(domain)) return {};
    return read_named_text(files, paths::specs_dir(files.root()) / std::string(domain) / SPEC_FILE);
}

// Docs are flat files, not folders like specs. The suffix is joined to the name as text, since the
// path operator would make it a component of its own.
CachedText read_cached_canonical_doc(const repository_files::RepositoryFiles& files,
                                     std::string_view name) {
    if (!attestation_fields::is_change_spec_slug(name)) return {};
    return read_named_text(files,
                           paths::canonical_docs_dir(files.root()) / (std::string(name) + ".md"));
}

// Three outcomes in order: nothing recorded gives none, something unusable gives true, and
// otherwise the age decides. With a limit of 24, an age of 24.5 hours is stale and exactly 24 is
// not; a sync time after `now` gives a negative age.
std::optional<bool> is_cache_stale(const local_config::LocalConfig& config, time::TimePoint now) {
    const Value* cache = config.find(local_config::Key::cache);
    if (cache == nullptr || !cache->truthy()) return std::nullopt;
    if (!cache->is_map())
        throw std::invalid_argument("the configuration's cache must be a map, not " +
                                    std::string(cache->type_name()));
    const Value* last_synced = cache->as_map().find("last_synced");
    if (last_synced == nullptr || !last_synced->truthy()) return std::nullopt;
    const Value* hours = cache->as_map().find("stale_after_hours");
    // Only an absent key takes the default. A limit stored as null is kept, fails the number test
    // below and makes the cache stale.
    const Value limit = hours != nullptr ? *hours : Value(DEFAULT_STALE_AFTER_HOURS);
    const auto synced = sync_time(*last_synced);
    if (!synced || !limit.is_number()) return true;
    const double age_hours = std::chrono::duration<double>(now - *synced).count() / 3600.0;
    return age_hours > (limit.is_int() ? static_cast<double>(limit.as_int()) : limit.as_float());
}

}  // namespace tavrin::context_cache
