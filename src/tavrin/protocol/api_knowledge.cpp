// Read endpoints of a project's knowledge: its state, source-of-truth documents, elements,
// data flows and capabilities; its specs and change specs; its guardrails, custom docs and tech
// stack; and general guidance.

#include "tavrin/protocol/api_client.hpp"
#include "tavrin/protocol/api_requests.hpp"

namespace tavrin::api_client {

Value fetch_project_state(const Id& project_id, const Endpoint& endpoint,
                          const ProjectStateOptions& options) {
    QueryParams query;
    add_if_set(query, "path", options.path);
    add_if_set(query, "include", options.include);
    add_if_set(query, "lifecycle_state", options.lifecycle_state);
    // Sent only when true; false leaves the parameter out rather than sending "false".
    if (options.metadata_only) query.emplace_back("metadata_only", "true");
    return get_project_json(
        project_id, endpoint, "/state",
        {.params = std::move(query), .error_context = " fetching project state"});
}

// The document type travels as a query value, not as part of the path, so it is encoded with the
// query and needs no path guard.
Value fetch_source_of_truth_doc(const Id& project_id, const Endpoint& endpoint,
                                std::string_view doc_type) {
    return get_project_json(
        project_id, endpoint, "/context",
        {.params = QueryParams{{"type", std::string(doc_type)}, {"format", "compact_markdown"}},
         .error_context = " fetching " + std::string(doc_type) + " doc"});
}

Value fetch_architecture_spec(const Id& project_id, const Endpoint& endpoint) {
    return fetch_source_of_truth_doc(project_id, endpoint, "architecture_spec");
}

Value fetch_element_details(const Id& project_id, const Endpoint& endpoint,
                            std::string_view element_id) {
    // The result is dropped because only the check matters: if both ids are bad, the error names
    // the project.
    path_id(project_id, "project");  // the id is refused before the element
    // An id such as "a/b" raises here, before anything is sent, so it cannot reach a different
    // endpoint.
    std::string element = safe_path_segment(element_id, "element_id");
    // Encoding comes after the guard, which has already refused "%", so no sequence encoded by the
    // caller gets encoded twice.
    return get_project_json(project_id, endpoint,
                            "/architecture/elements/" + url::encode_path_segment(element),
                            {.error_context = " fetching element details"});
}

Value fetch_data_flows(const Id& project_id, const Endpoint& endpoint,
                       const DataFlowsOptions& options) {
    QueryParams query;
    // This query name is in camel case, unlike the snake case of the other filters, and must stay
    // as the service reads it.
    add_if_set(query, "traceId", options.trace_id);
    return get_project_json(project_id, endpoint, "/data-flows",
                            {.params = std::move(query), .error_context = " fetching data flows"});
}

// The filters are independent, and each one set adds a parameter. With none set, the request has
// no query string.
Value fetch_capabilities(const Id& project_id, const Endpoint& endpoint,
                         const CapabilitiesOptions& options) {
    QueryParams query;
    add_if_set(query, "category", options.category);
    add_if_set(query, "feature", options.feature);
    add_if_set(query, "status", options.status);
    add_if_set(query, "search", options.search);
    return get_project_json(
        project_id, endpoint, "/capabilities",
        {.params = std::move(query), .error_context = " fetching capabilities"});
}

// Specs are read below /api/state/<id>, not below the agent project path, so get_project_json does
// not fit. The project id is therefore set by hand in the options, where it serves only the
// not-found message.
Value fetch_specs_list(const Endpoint& endpoint, const Id& project_id) {
    return get_json(state_url(endpoint.url, project_id, "/specs"), endpoint.key,
                    {.project_id = project_id, .error_context = " fetching specs list"});
}

Value fetch_spec_content(const Endpoint& endpoint, const Id& project_id, std::string_view domain) {
    // Called for its check alone; without it, state_url would report a bad project id only after
    // the domain had been judged.
    path_id(project_id, "project");  // the id is refused before the domain
    // A domain such as "auth/login" raises std::invalid_argument and no request is made.
    std::string checked = safe_path_segment(domain, "domain");
    return get_json(
        state_url(endpoint.url, project_id, "/specs/" + url::encode_path_segment(checked)),
        endpoint.key,
        {.project_id = project_id,
         .error_context = " fetching spec for domain '" + std::string(domain) + "'"});
}

Value fetch_change_specs(const Endpoint& endpoint, const Id& project_id,
                         const ChangeSpecsOptions& options) {
    QueryParams query;
    add_if_set(query, "status", options.status);
    Value answer = get_json(state_url(endpoint.url, project_id, "/specs/changes"), endpoint.key,
                            {.params = std::move(query),
                             .project_id = project_id,
                             .error_context = " fetching change specs"});
    // The pointer refers into the local answer, so the list is copied out on return. An answer
    // without the key gives an empty list, and callers need not tell a missing list from an empty
    // one.
    const Value* change_specs = answer.get("change_specs");
    return change_specs ? *change_specs : Value(List{});
}

Value upload_change_spec_deltas(const Endpoint& endpoint, const Id& project_id,
                                std::string_view feature_slug, const Map& payload,
                                const SpecDeltasOptions& options) {
    Map body{{"feature_slug", feature_slug}};
    // The payload's entries are set beside the slug, not nested below it: a payload {"deltas":
    // [...]} for the slug "login" is sent as {"feature_slug": "login", "deltas": [...]}.
    for (const auto& [key, value] : payload) body.set(key, value);
    // Only 200 counts as success here, where the default list would also take 201; any other
    // status raises.
    return post_project_json(project_id, endpoint, "/specs/deltas", body,
                             {.error_context = " uploading spec deltas",
                              .accept_statuses = {200},
                              .extra_headers = options.extra_headers});
}

Value fetch_guardrails(const Id& project_id, const Endpoint& endpoint) {
    return get_project_json(project_id, endpoint, "/govern/rules/resolved",
                            {.error_context = " fetching guardrails"});
}

Value fetch_custom_docs(const Id& project_id, const Endpoint& endpoint) {
    Value answer = get_project_json(project_id, endpoint, "/custom-docs",
                                    {.error_context = " fetching custom docs"});
    // Builds a new map with just these two keys. Both are present whatever the service left out,
    // and any other member of the answer is dropped.
    return Map{{"system", answer.members().list_or_empty("system")},
               {"project", answer.members().list_or_empty("project")}};
}

Value fetch_tech_stack(const Id& project_id, const Endpoint& endpoint) {
    return get_project_json(project_id, endpoint, "/tech-stack",
                            {.error_context = " fetching tech stack"});
}

// Guidance belongs to no project, so the address is built directly from the endpoint and the
// options carry no project id; a not-found answer therefore names no project.
Value fetch_guidance(const Endpoint& endpoint, std::string_view intent,
                     const GuidanceOptions& options) {
    // The intent is sent on every call, even when empty, while the filters below join only when
    // they hold something.
    QueryParams query{{"intent", std::string(intent)}};
    add_if_set(query, "category", options.category);
    // The keywords travel as one joined parameter, not as one parameter for each word.
    add_joined_if_set(query, "keywords", options.keywords);
    add_if_set(query, "format", options.fmt);
    return get_json(std::string(endpoint.url) + "/api/agent/guidance", endpoint.key,
                    {.params = std::move(query), .error_context = " fetching guidance"});
}

}  // namespace tavrin::api_client
