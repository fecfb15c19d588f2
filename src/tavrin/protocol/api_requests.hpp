#pragma once
// The request layer of the API client: the per-request timeout, the path guards, the JSON verbs,
// the conditional GET and the refusal handlers. Shared by the client's own files only, except
// for the unauthenticated POST, which the device sign-in uses before an API key exists.

#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/protocol/api_client.hpp"
#include "tavrin/utils/expected.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::api_client {

// ---------------------------------------------------------------------------------------------
// Transport

// One answer of the hosted service.
struct Response {
    int status = 0;
    std::string text;
    HeaderMap headers;
    // The first header of that name, compared case-insensitively.
    std::optional<std::string> header(std::string_view name) const;
};

// A request that did not complete: the host could not be reached, the time ran out, or the
// exchange broke. `description` is the transport's own words (never a header value).
class TransportError : public std::runtime_error {
  public:
    enum class Kind { connection, timeout, other };
    TransportError(Kind kind, const std::string& description)
        : std::runtime_error(description), kind(kind) {}
    Kind kind;
};

struct HttpRequest {
    std::string method;  // "GET", "POST" or "DELETE"
    std::string url;     // base URL and path, no query
    QueryParams query;   // form-encoded in order; empty sends no query string
    HeaderMap headers;
    std::optional<std::string> body;  // sent as is
    double timeout_seconds = API_TIMEOUT;
    // The longest answer body taken in (lowered by an active budget's bound): a service that
    // never ends its answer must not fill memory or hold a hook past its budget. A longer body
    // ends the exchange with a TransportError naming `answer_kind` and the bound.
    std::size_t max_answer_bytes = API_ANSWER_MAX_BYTES;
    std::string_view answer_kind = "API answer";
};

// Sends one request: no redirect followed, no retry, certificates verified, and no phase of the
// exchange waits longer than the timeout. The API key the request carried never appears in the
// text of a refusal (remove_api_key_text). Ctrl-C inside an interrupts::Scope stops the exchange
// and raises errors::Interrupted.
Expected<Response, TransportError> send_request(const HttpRequest& request);

// A service that echoes request headers in an error body would put the API key on the user's
// screen and in logs: in every answer but a success (2xx), each occurrence of the "x-api-key"
// value of `request_headers` in the body is replaced by API_KEY_REMOVED.
inline constexpr std::string_view API_KEY_REMOVED = "[API key removed]";
void remove_api_key_text(Response& response, const HeaderMap& request_headers);

// The API headers of the key, then the provider's headers, then `extra`, each laid over the
// last.
HeaderMap authenticated_headers(std::string_view api_key, const std::optional<HeaderMap>& extra);

// Raises std::runtime_error(message) with `cause` attached as its nested exception.
[[noreturn]] void raise_with_cause(const std::string& message, const std::exception_ptr& cause);

// Lays `over` onto `headers`: a name already present (any case) is replaced in place, a new
// name is appended.
void overlay_headers(HeaderMap& headers, const HeaderMap& over);

// ---------------------------------------------------------------------------------------------
// Settings helpers

// The longest answer body a request about to be sent takes in: its own bound, or the active
// budget's when that is smaller.
std::size_t answer_limit(std::size_t request_bound);

// A request with its own bound `request_bound` dropped an answer longer than `limit` (what
// answer_limit gave it): when that limit was the active budget's, the budget notes it.
void note_answer_dropped(std::size_t request_bound, std::size_t limit);

// The registered provider's headers; none without a provider or when it fails (logged at DEBUG).
std::optional<HeaderMap> get_supplemental_headers();

// Returns `value` unless it holds "/", "\", "..", "?", "#" or "%"; then raises
// std::invalid_argument "<name> contains invalid characters: <quoted value>".
std::string safe_path_segment(std::string_view value, std::string_view name);

// The text of an id made of ASCII digits only; else std::invalid_argument
// "Invalid <label> id: <value>".
std::string path_id(const Id& value, std::string_view label);

// "/<scope>s/<id>/<primitive>" for a hosted scope, "/<primitive>" for a team without an id.
std::string scoped_path(std::string_view scope, const std::optional<Id>& scope_id,
                        std::string_view primitive);

// Query building: a value joins only when it holds something.
void add_if_set(QueryParams& query, std::string key, const std::optional<std::string>& value);
void add_joined_if_set(QueryParams& query, std::string key, const std::optional<StringList>& items);

// "<api_url>/api/agent/projects/<checked id><tail>".
std::string project_url(std::string_view api_url, const Id& project_id, std::string_view tail);
// "<api_url>/api/state/<checked id><tail>".
std::string state_url(std::string_view api_url, const Id& project_id, std::string_view tail);

// The text of an id as a message or a log line shows it (decimal, or the string itself).
std::string id_text(const Id& id);

// ---------------------------------------------------------------------------------------------
// Refusals

// A status hook: raises SystemAmbiguityError for a 409 whose body is a JSON object.
void raise_on_409_ambiguity(const Response& response);

// Always raises AgentApiError with the curated message for the answer's status.
[[noreturn]] void handle_agent_error(const Response& response,
                                     const std::optional<Id>& project_id = std::nullopt);

// ---------------------------------------------------------------------------------------------
// JSON verbs

using StatusHandler = std::function<void(const Response&)>;

struct GetOptions {
    QueryParams params;
    std::optional<Id> project_id;  // names the project in a 404 message; never sent
    std::string error_context;     // begins with a space, e.g. " fetching findings"
    std::optional<HeaderMap> extra_headers;
    StatusHandler status_handler;  // called first for a status other than 200
};

struct PostOptions {
    std::optional<Id> project_id;
    std::string error_context;
    std::vector<int> accept_statuses{200, 201};
    std::optional<HeaderMap> extra_headers;
};

struct DeleteOptions {
    std::optional<Id> project_id;
    std::string error_context;
};

struct UnauthenticatedPostOptions {
    std::string error_context;
    std::vector<int> accept_statuses{200, 201};
    bool raise_on_error = true;
};

// GET, 200 only; the parsed body as it came.
Value get_json(std::string_view url, std::string_view api_key, const GetOptions& options = {});
// POST of `body` as JSON; a status in `accept_statuses` is success.
Value post_json(std::string_view url, std::string_view api_key, const Value& body,
                const PostOptions& options = {});
// DELETE, 200 or 204; an empty map for 204 or an empty body.
Value delete_json(std::string_view url, std::string_view api_key,
                  const DeleteOptions& options = {});
// POST without the API key or provider headers. With `raise_on_error` false a refused answer's
// parsed body is returned, or {"error": "http_<status>"} when it is not JSON.
Value post_json_unauthenticated(std::string_view url, const Value& body,
                                const UnauthenticatedPostOptions& options = {});

// GET and POST at "<api_url>/api/agent/projects/<checked id><tail>": the project's own
// endpoints, whose not-found message names the project.
Value get_project_json(const Id& project_id, const Endpoint& endpoint, std::string_view tail,
                       GetOptions options = {});
Value post_project_json(const Id& project_id, const Endpoint& endpoint, std::string_view tail,
                        const Value& body, PostOptions options = {});

// ---------------------------------------------------------------------------------------------
// Steps exposed for their tests only

struct ConditionalGetOptions {
    QueryParams params;
    std::optional<std::string> etag;  // sent as "If-None-Match" when non-empty
};

namespace detail {

// A best-effort reason from a refused answer's body: its "message" or "error" string, else the
// first 500 characters of the text.
std::string extract_error_body(const Response& response);

// Never raises for the exchange: a failure is status 0 (logged at DEBUG).
CondResponse conditional_get(std::string_view url, std::string_view api_key,
                             const ConditionalGetOptions& options = {});

std::string declarative_path(std::string_view artifact_name);

}  // namespace detail

}  // namespace tavrin::api_client
