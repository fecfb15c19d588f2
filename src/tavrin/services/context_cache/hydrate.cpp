#include "tavrin/services/context_cache/hydrate.hpp"

#include <algorithm>
#include <exception>
#include <system_error>

#include "tavrin/core/api_credentials.hpp"
#include "tavrin/core/attestation_fields.hpp"
#include "tavrin/core/local_config.hpp"
#include "tavrin/protocol/api_client.hpp"
#include "tavrin/services/context_cache/cache_writer.hpp"
#include "tavrin/services/context_cache/cached_documents.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::context_cache {
namespace {

using Clock = std::function<time::TimePoint()>;
using repository_files::RepositoryFiles;

void mark_hydrate_attempt(const RepositoryFiles& files, const std::string& key,
                          time::TimePoint now) {
    Map attempts = detail::read_hydrate_attempts(files);
    attempts.set(key, time::utc_stamp(now));
    detail::write_hydrate_attempts(files, attempts);
}

void clear_hydrate_attempt(const RepositoryFiles& files, std::string_view key) {
    Map attempts = detail::read_hydrate_attempts(files);
    if (attempts.erase(key)) detail::write_hydrate_attempts(files, attempts);
}

// What one attempt found. Without a key or a linked project nothing is asked, and the marker is
// left as it was: signing in or linking must not wait out a window that no request opened.
enum class Attempt { present, absent, not_asked };

// Suppressed calls return before anything is fetched or written, so they never extend the
// window; an attempt that raises leaves the marker as it was.
bool guarded_hydrate(const RepositoryFiles& files, const std::string& key,
                     const HydrateOptions& options, const std::function<Attempt()>& attempt) {
    if (!options.force && detail::recently_attempted(files, key, options.clock())) return false;
    const Attempt outcome = attempt();
    if (outcome == Attempt::present)
        clear_hydrate_attempt(files, key);
    else if (outcome == Attempt::absent)
        mark_hydrate_attempt(files, key, options.clock());
    return outcome == Attempt::present;
}

struct Linked {
    api_client::Endpoint api;
    api_client::Id project_id;
};

// The API key, base URL and linked project; none without a key or a project id. A refused base
// URL raises errors::CommandError before anything is fetched.
std::optional<Linked> linked_project(const RepositoryFiles& files,
                                     const local_config::LocalConfig& config) {
    api_client::Endpoint api = api_credentials::resolve_api_context(files.root(), config);
    if (api.key.empty() || !config.linked()) return std::nullopt;
    return Linked{std::move(api), api_client::to_id(config.project_id())};
}

// A failed fetch is a false answer; interrupts and exit requests still reach the caller.
template <class Fetch>
auto fetched_or_none(Fetch fetch) {
    using Answer = std::optional<decltype(fetch())>;
    return best_effort::guarded([&] { return Answer(fetch()); },
                                [](const std::exception& error) {
                                    best_effort::report("the fetch of a missing cache file", error,
                                                        {.audible = false});
                                    return Answer();
                                });
}

Attempt attempt_declarative(const RepositoryFiles& files, const local_config::LocalConfig& config,
                            const std::string& artifact) {
    auto linked = linked_project(files, config);
    if (!linked) return Attempt::not_asked;
    auto fetched = fetched_or_none([&] {
        return api_client::fetch_declarative_state(
            linked->project_id, linked->api,
            {.artifact_names = std::vector<std::string>{artifact}});
    });
    if (!fetched) return Attempt::absent;
    auto& [content, etags] = *fetched;
    if (!content.contains(artifact) || !content[artifact]) return Attempt::absent;
    write_cache_files(
        files, {},
        {.declarative_state = std::move(content), .etags = std::move(etags), .hydration = true});
    return Attempt::present;
}

// One endpoint serves specs and canonical docs; none for any failure or an empty body.
std::optional<Value> fetch_specs_batch(const Linked& linked) {
    auto fetched =
        fetched_or_none([&] { return api_client::fetch_all_specs(linked.api, linked.project_id); });
    if (!fetched || !fetched->first || !fetched->first->truthy()) return std::nullopt;
    return std::move(fetched->first);
}

struct BatchArray {
    std::string_view array;      // "specs" or "canonical_docs"
    std::string_view key_field;  // "domain" or "name"
    NamedTexts CacheWrite::*destination;
};

constexpr BatchArray SPECS{"specs", "domain", &CacheWrite::specs};
constexpr BatchArray CANONICAL_DOCS{"canonical_docs", "name", &CacheWrite::canonical_docs};

Attempt attempt_batch(const RepositoryFiles& files, const local_config::LocalConfig& config,
                      const BatchArray& which, std::optional<std::string_view> wanted) {
    auto linked = linked_project(files, config);
    if (!linked) return Attempt::not_asked;
    auto body = fetch_specs_batch(*linked);
    if (!body || !body->is_map()) return Attempt::absent;
    NamedTexts rows = usable_rows((*body)[which.array], which.key_field);
    if (rows.empty()) return Attempt::absent;
    const bool found =
        !wanted || wanted->empty() ||
        std::ranges::find(rows, *wanted, &NamedTexts::value_type::first) != rows.end();
    CacheWrite write{.hydration = true};
    write.*which.destination = std::move(rows);
    write_cache_files(files, {}, write);
    return found ? Attempt::present : Attempt::absent;
}

std::string batch_key(std::string_view prefix, std::optional<std::string_view> target) {
    return std::string(prefix) + ":" +
           (target && !target->empty() ? std::string(*target) : std::string("*"));
}

bool hydrate_batch(const RepositoryFiles& files, const local_config::LocalConfig& config,
                   const BatchArray& which, std::optional<std::string_view> target,
                   const HydrateOptions& options) {
    return guarded_hydrate(files, batch_key(which.array, target), options,
                           [&] { return attempt_batch(files, config, which, target); });
}

}  // namespace

bool hydrate_declarative_cache(const RepositoryFiles& files,
                               const local_config::LocalConfig& config, std::string_view artifact,
                               const HydrateOptions& options) {
    const std::string name(artifact);
    return guarded_hydrate(files, "declarative:" + name, options,
                           [&] { return attempt_declarative(files, config, name); });
}

bool hydrate_specs_cache(const RepositoryFiles& files, const local_config::LocalConfig& config,
                         std::optional<std::string_view> domain, const HydrateOptions& options) {
    return hydrate_batch(files, config, SPECS, domain, options);
}

bool hydrate_canonical_docs_cache(const RepositoryFiles& files,
                                  const local_config::LocalConfig& config,
                                  std::optional<std::string_view> name,
                                  const HydrateOptions& options) {
    return hydrate_batch(files, config, CANONICAL_DOCS, name, options);
}

void clear_all_hydrate_attempts(const repository_files::RepositoryFiles& files) {
    // A clone can carry the marker as a link: the link stays, named as left alone.
    (void)files.remove(paths::hydrate_attempts_yaml(files.root()));
}

namespace detail {

Map read_hydrate_attempts(const RepositoryFiles& files) {
    // Checked from the repository root, as the write is, so that a linked marker is named once.
    auto text =
        files.read(paths::hydrate_attempts_yaml(files.root()), bounded_file::CACHE_MAX_BYTES);
    if (!text || !*text || !text::is_valid_utf8(**text)) return {};
    auto document = yaml::try_load(**text);
    if (!document || !document->is_map()) return {};
    return std::move(document->as_map());
}

void write_hydrate_attempts(const RepositoryFiles& files, const Map& attempts) {
    files.require_folder(paths::platform_dir(files.root()));
    try {
        files.write_or_throw(paths::hydrate_attempts_yaml(files.root()),
                             yaml::dump(Value(attempts)));
    } catch (const repository_files::LeftAlone&) {
        // A marker left alone (said once) costs only a repeated fetch: the read it belongs to
        // goes on.
    }
}

bool recently_attempted(const RepositoryFiles& files, std::string_view key, time::TimePoint now) {
    const Map attempts = read_hydrate_attempts(files);
    const Value* stamp = attempts.find(key);
    auto parsed = stamp != nullptr ? parse_stamp(*stamp) : std::nullopt;
    if (!parsed) return false;
    const double age = std::chrono::duration<double>(now - time::to_time_point(*parsed)).count();
    return age < HYDRATE_ATTEMPT_TTL_SECONDS;
}

}  // namespace detail

}  // namespace tavrin::context_cache
