// Attestation upload, spend statistics, change history and findings.

#include "tavrin/protocol/api_client.hpp"
#include "tavrin/protocol/api_requests.hpp"

namespace tavrin::api_client {

namespace {

// Builds the filters shared by project and system history. The limit is sent on every call,
// whereas the other filters are optional; the two list filters go through the joining helper, so
// each is passed as a single parameter.
QueryParams change_history_params(int limit, const std::optional<std::string>& since,
                                  const std::optional<StringList>& primitive_type,
                                  const std::optional<std::string>& element,
                                  const std::optional<StringList>& source,
                                  const std::optional<std::string>& commit) {
    QueryParams query{{"limit", std::to_string(limit)}};
    add_if_set(query, "since", since);
    add_joined_if_set(query, "type", primitive_type);
    add_if_set(query, "element", element);
    add_joined_if_set(query, "source", source);
    add_if_set(query, "commit", commit);
    return query;
}

// A template because the project and system calls take separate option types that merely share
// these six field names. Renaming one of the fields in either type breaks the build here.
template <typename Options>
QueryParams history_params(const Options& options) {
    return change_history_params(options.limit, options.since, options.primitive_type,
                                 options.element, options.source, options.commit);
}

}  // namespace

// The whole list travels in one request under the "attestations" key; nothing here splits a long
// one, so batch size is up to the caller.
Value upload_attestations(const Endpoint& endpoint, const Id& project_id, const List& attestations,
                          const UploadAttestationsOptions& options) {
    // 201 Created is as much an acceptance as 200: refusing it would report every batch failed
    // and upload it again at every sync.
    return post_project_json(project_id, endpoint, "/attestations",
                             Map{{"attestations", attestations}},
                             {.error_context = " uploading attestations",
                              .accept_statuses = {200, 201},
                              .extra_headers = options.extra_headers});
}

Value fetch_attestation_stats(const Endpoint& endpoint, const Id& project_id,
                              const AttestationStatsOptions& options) {
    // The day count is sent as given, with no range check here.
    return get_project_json(project_id, endpoint, "/attestations/stats",
                            {.params = {{"days", std::to_string(options.days)}},
                             .error_context = " fetching attestation stats"});
}

Value get_changes(const Id& project_id, const Endpoint& endpoint, const ChangesOptions& options) {
    QueryParams query = history_params(options);
    if (options.include_findings) query.emplace_back("include_findings", "true");
    if (options.include_attestations) query.emplace_back("include_attestations", "true");
    // This flag is sent in the opposite sense to the two above: changes are included unless
    // refused, so only false is written out. With all three flags false the query gains just
    // include_changes=false.
    if (!options.include_changes) query.emplace_back("include_changes", "false");
    // Category is a joined list here, but a single value in get_findings.
    add_joined_if_set(query, "category", options.category);
    add_if_set(query, "severity", options.severity);
    return get_project_json(
        project_id, endpoint, "/changes",
        {.params = std::move(query), .error_context = " fetching change history"});
}

// Limit and offset are both sent even when zero. To page through results, the caller advances the
// offset itself: with a limit of 50, the second page starts at offset 50. One call makes one
// request.
Value get_findings(const Id& project_id, const Endpoint& endpoint, const FindingsOptions& options) {
    QueryParams query{{"limit", std::to_string(options.limit)},
                      {"offset", std::to_string(options.offset)}};
    add_if_set(query, "severity", options.severity);
    add_if_set(query, "category", options.category);
    add_if_set(query, "feature_slug", options.feature_slug);
    add_if_set(query, "source", options.source);
    add_if_set(query, "since", options.since);
    return get_project_json(project_id, endpoint, "/findings",
                            {.params = std::move(query), .error_context = " fetching findings"});
}

Value get_system_changes(const Id& system_id, const Endpoint& endpoint,
                         const SystemChangesOptions& options) {
    // "auto" asks the service to find the system from the project; it is the one id that
    // enters a path unchecked.
    const auto* literal = std::get_if<std::string>(&system_id);
    // An integer id leaves the pointer null and so goes through path_id, as does any string other
    // than exactly "auto"; "Auto" gets no exemption.
    std::string id = literal && *literal == "auto" ? "auto" : path_id(system_id, "system");
    QueryParams query = history_params(options);
    if (options.include_surface) query.emplace_back("include_surface", "true");
    // The project goes into the query as well as into the request options below, so the service
    // receives it even though the path names only the system.
    if (options.project_id) query.emplace_back("project_id", id_text(*options.project_id));
    // The path is built by hand because it hangs off a system, not a project. The handler turns a
    // 409 with a JSON object body into SystemAmbiguityError, which hands the caller the candidate
    // systems to choose from. The designated initialisers must stay in the order the options type
    // declares its fields, or C++ rejects them.
    return get_json(std::string(endpoint.url) + "/api/agent/systems/" + id + "/changes",
                    endpoint.key,
                    {.params = std::move(query),
                     .project_id = options.project_id,
                     .error_context = " fetching system change history",
                     .status_handler = raise_on_409_ambiguity});
}

}  // namespace tavrin::api_client
