// Account-level endpoints: the key check, the project, team and system listings, project
// metadata, the public catalogue, project creation and resolution, system details, and the
// project's bootstrap session.

#include "tavrin/protocol/api_client.hpp"
#include "tavrin/protocol/api_requests.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::api_client {

namespace {

// The reason a failed key check shows: the body's "error" when present (whatever its value),
// else its "message", else the first 200 characters of a body that is not a JSON object.
Value verify_failure_detail(const Response& response) {
    // Parsing does not throw here, so an HTML error page or a JSON array such as [1] simply falls
    // through to the text cut at the end.
    auto body = json::try_parse(response.text);
    if (body && body->is_map()) {
        if (const Value* error = body->get("error")) return *error;
        if (const Value* message = body->get("message")) return *message;
        // An object with neither member gives an empty detail, which verify_api_key leaves out of
        // its sentence.
        return "";
    }
    return std::string(text::first_code_points(response.text, 200));
}

// Puts a request that got no answer into words for the user. Connection and timeout failures name
// the base URL, because a wrong URL is a likely cause; the rest show the transport's own
// description.
std::string verify_transport_detail(const TransportError& error, std::string_view api_url) {
    switch (error.kind) {
        case TransportError::Kind::connection:
            return "Could not connect to " + std::string(api_url) +
                   ". Check your network and API URL.";
        case TransportError::Kind::timeout:
            return "Request to " + std::string(api_url) + " timed out.";
        case TransportError::Kind::other:
            break;
    }
    return "Network error: " + std::string(error.what());
}

// One listing: the answer's `member`, an empty list when absent, none for any failure.
std::optional<Value> fetch_listing(const Endpoint& endpoint, std::string_view path,
                                   std::string_view member) {
    auto answer = send_request({.method = "GET",
                                .url = std::string(endpoint.url) + std::string(path),
                                .headers = authenticated_headers(endpoint.key, std::nullopt),
                                .timeout_seconds = request_timeout()});
    // Only 200 counts as success; another 2xx status such as 204 is a failure here too.
    if (!answer || answer->status != 200) return std::nullopt;
    auto body = json::try_parse(answer->text);
    // An answer that is not an object cannot hold the listing: nothing could be fetched.
    if (!body || !body->is_map()) return std::nullopt;
    const Value* listing = body->get(member);
    // The listing is copied out because the pointer leads into `body`, which ends with this
    // function. Its type is not checked, so callers get whatever the member holds.
    return listing ? *listing : Value(List{});
}

// The project inside a create or resolve answer, which must name its id and title.
Value unwrap_project(const Value& answer) {
    // Both answer shapes are taken: {"data": {"projectId": 7, "title": "A"}} and {"projectId": 7,
    // "title": "A"} yield the same project. A "data" member wins whenever it is present, even if
    // it is not an object.
    const Value* data = answer.get("data");
    const Value& project = data ? *data : answer;
    // The shape is tested before the members, so a "data" holding null or a list ends in the error
    // below, which quotes what was received.
    if (!project.is_map() || !project.get("projectId") || !project.get("title"))
        throw std::runtime_error("Unexpected API response (missing projectId or title): " +
                                 json::dump(project, {.ensure_ascii = false}));
    return project;
}

// Keeps the kind of the id in the request body: the integer 42 is sent as a JSON number, the text
// "42" as a JSON string.
Value id_value(const Id& id) {
    if (const auto* number = std::get_if<std::int64_t>(&id)) return *number;
    return std::get<std::string>(id);
}

}  // namespace

// Tests the key by requesting the project listing and judging the status alone; the body of a 200
// is never parsed. Statuses 401 and 403 get advice of their own, and the rest are described from
// the body.
std::pair<bool, std::string> verify_api_key(const Endpoint& endpoint) {
    auto answer = send_request({.method = "GET",
                                .url = std::string(endpoint.url) + "/api/agent/projects",
                                .headers = make_api_headers(endpoint.key),
                                .timeout_seconds = request_timeout()});
    if (!answer) return {false, verify_transport_detail(answer.error(), endpoint.url)};
    switch (answer->status) {
        case 200:
            return {true, ""};
        case 401:
            return {false,
                    "API key was rejected by the server (HTTP 401 Unauthorized). The stored key "
                    "may be expired or revoked. Run `tavrin auth login` to re-authenticate via "
                    "browser and get a user-scoped key."};
        case 403:
            return {false,
                    "API key lacks permission to access projects (HTTP 403 Forbidden). If you're "
                    "using a project-scoped key, the project may not be in its allowlist. Run "
                    "`tavrin auth login` to get a user-scoped key that inherits your full account "
                    "access."};
        default:
            break;
    }
    // A detail that is null or empty adds nothing. A 503 with {"error": "down"} reads "Server
    // returned HTTP 503: down.", while {"error": ""} reads "Server returned HTTP 503." even if a
    // "message" is there, since the presence of "error" decides.
    Value detail = verify_failure_detail(*answer);
    std::string text = "Server returned HTTP " + std::to_string(answer->status);
    if (detail.truthy()) text += ": " + str(detail);
    return {false, text + "."};
}

// An empty list means the account has no projects, whereas none means the listing could not be
// had; callers must keep the two apart. The same holds for teams and systems.
std::optional<Value> list_projects(const Endpoint& endpoint) {
    return fetch_listing(endpoint, "/api/agent/projects", "projects");
}

std::optional<Value> list_teams(const Endpoint& endpoint) {
    return fetch_listing(endpoint, "/api/agent/teams", "teams");
}

std::optional<Value> list_systems(const Endpoint& endpoint) {
    return fetch_listing(endpoint, "/api/agent/systems", "systems");
}

std::optional<Value> get_project_metadata(const Endpoint& endpoint, const Id& project_id) {
    // Built outside the guarded call so that an id unfit for a path still raises to the caller.
    std::string url = project_url(endpoint.url, project_id, "/metadata");
    // Guarding std::runtime_error covers AgentApiError, which derives from it, as well as network
    // and JSON failures. std::invalid_argument is a logic_error and is not covered.
    return best_effort::guarded<std::runtime_error>(
        [&]() -> std::optional<Value> {
            return get_json(
                url, endpoint.key,
                {.project_id = project_id, .error_context = " fetching project metadata"});
        },
        [](const std::runtime_error& error) -> std::optional<Value> {
            best_effort::report("the project's metadata", error, {.audible = false});
            return std::nullopt;
        });
}

// Nothing is caught here, so a refusal or network failure reaches the caller, unlike in the
// account listings above.
Value fetch_public_catalog(const Endpoint& endpoint) {
    Value answer = get_json(std::string(endpoint.url) + "/api/projects/public/catalog",
                            endpoint.key, {.error_context = " fetching public catalog"});
    const Value* projects = answer.get("projects");
    return projects ? *projects : Value(List{});
}

Value create_project(const Endpoint& endpoint, std::string_view title,
                     const CreateProjectOptions& options) {
    // The description is sent even when empty; the optional members below are left out of the body
    // instead.
    Map body{{"title", title}, {"description", options.description}, {"connectionType", "cli"}};
    // An empty remote is treated like an absent one, and so is an empty customization hint.
    if (options.repository_remote && !options.repository_remote->empty())
        body.set("repositoryRemote", *options.repository_remote);
    // Presence alone decides for the clone id, so no integer value is treated as unset.
    if (options.clone_from_project_id)
        body.set("cloneFromProjectId", static_cast<long long>(*options.clone_from_project_id));
    if (options.clone_customization_hint && !options.clone_customization_hint->empty())
        body.set("cloneCustomizationHint", *options.clone_customization_hint);
    Value answer = post_json(std::string(endpoint.url) + "/api/agent/projects", endpoint.key, body,
                             {.error_context = " creating project"});
    return unwrap_project(answer);
}

Value resolve_project(const Endpoint& endpoint, std::string_view repository_remote,
                      const std::optional<Id>& team_id) {
    Map body{{"repositoryRemote", repository_remote}};
    // Without a team the member is omitted rather than sent as null.
    if (team_id) body.set("teamId", id_value(*team_id));
    Value answer = post_json(std::string(endpoint.url) + "/api/agent/projects/resolve",
                             endpoint.key, body, {.error_context = " resolving project"});
    // The same check as for creation, so callers of either function can read "projectId" and
    // "title" without testing for them.
    return unwrap_project(answer);
}

Value fetch_system_detail(const Id& system_id, const Endpoint& endpoint,
                          std::string_view detail_type) {
    // Both path parts are checked before the request is made, so a bad id or detail type raises
    // with nothing sent.
    std::string id = path_id(system_id, "system");
    // Checking and encoding are separate steps: this one refuses unfit text, and the accepted
    // segment is percent-encoded when it is joined to the URL.
    std::string segment = safe_path_segment(detail_type, "detail_type");
    return get_json(std::string(endpoint.url) + "/api/agent/systems/" + id + "/" +
                        url::encode_path_segment(segment),
                    endpoint.key,
                    {.error_context = " fetching system " + std::string(detail_type)});
}

Expected<Value, std::string> create_bootstrap_session(const Endpoint& endpoint,
                                                      std::int64_t project_id,
                                                      double timeout_seconds) {
    // The request is a named object because its headers are needed again after the exchange, to
    // find the key text in the answer. The timeout is the caller's value, not request_timeout().
    const HttpRequest request{.method = "POST",
                              .url = endpoint.url + "/api/agent/projects/" +
                                     std::to_string(project_id) + "/bootstrap/session",
                              .headers = {{"x-api-key", endpoint.key}},
                              .timeout_seconds = timeout_seconds};
    auto response = send_request(request);
    if (!response) return Unexpected(std::string(response.error().what()));
    // Must come before the status check, because the refusal below copies the answer's text into
    // its error and would otherwise repeat a key echoed by the server.
    remove_api_key_text(*response, request.headers);
    // The whole 2xx range passes, but the body must still be JSON: a 204 with an empty body ends
    // as "the answer is not JSON".
    if (response->status < 200 || response->status > 299)
        return Unexpected(std::to_string(response->status) + " " + response->text);
    auto answer = json::try_parse(response->text);
    if (!answer) return Unexpected(std::string("the answer is not JSON"));
    return std::move(*answer);
}

}  // namespace tavrin::api_client
