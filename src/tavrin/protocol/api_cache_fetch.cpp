// The fetches that fill the local cache: conditional GETs with entity tags for the declarative
// artifacts and the specs batch, and the project context with its systems. None of the
// conditional fetches raises for the exchange: the cache refresh must never stop on the network.

#include <algorithm>
#include <charconv>

#include "tavrin/protocol/api_client.hpp"
#include "tavrin/protocol/api_requests.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::api_client {

namespace {

// Reads the id as a decimal integer using the whole text: "42" gives 42 and "-7" gives -7, while
// "", " 42", "+42" and "42a" raise, as does a number too large for 64 bits.
std::int64_t project_number(const Id& project_id) {
    if (const auto* number = std::get_if<std::int64_t>(&project_id)) return *number;
    const std::string& text = std::get<std::string>(project_id);
    std::int64_t number = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // Two tests are needed: `error` catches text without leading digits and overflow, but "42a"
    // parses as 42 without an error and only shows in `end` stopping short.
    if (error != std::errc() || end != text.data() + text.size())
        throw std::invalid_argument("Invalid project id: " + repr(Value(text)));
    return number;
}

// Renames the service's fields to those of the cached record. The entry must have an "id", since
// the lookup is dereferenced unchecked; transform_systems_response skips entries without one
// before calling.
Value system_record(const Map& entry) {
    // A context that is present but null or empty also becomes the empty string.
    const Value* context = entry.find("context");
    return Map{{"id", *entry.find("id")},
               {"name", entry.value_or("name", "")},
               {"context", context && context->truthy() ? *context : Value("")},
               {"member_projects", entry.value_or("memberProjects", List{})},
               {"mappings", entry.value_or("mappings", List{})}};
}

// Raises only when no answer arrives. The status is left to the callers, because fetch_context
// turns a refusal into an error and fetch_system_context turns it into none.
Response get_context_endpoint(const Id& project_id, const Endpoint& endpoint) {
    HttpRequest request{.method = "GET",
                        .url = project_url(endpoint.url, project_id, "/context/full"),
                        .headers = make_api_headers(endpoint.key),
                        .max_answer_bytes = CONTEXT_ANSWER_MAX_BYTES,
                        .answer_kind = "context answer"};
    request.timeout_seconds = request_timeout();
    auto answer = send_request(request);
    // The transport error is attached as the cause, so code that walks nested errors can still
    // find its kind.
    if (!answer)
        raise_with_cause("Network error fetching context: " + std::string(answer.error().what()),
                         std::make_exception_ptr(answer.error()));
    return std::move(*answer);
}

// Turns a parse failure into the std::runtime_error that fetch_system_context catches, with the
// parser's error nested inside.
Value parse_context_body(const std::string& text) {
    try {
        return json::parse(text);
    } catch (const json::ParseError& error) {
        std::throw_with_nested(
            std::runtime_error("Invalid JSON response: " + std::string(error.what())));
    }
}

// The returned reference points into `reply`, so the caller's value must outlive it.
const Map& reply_object(const Value& reply) {
    if (!reply.is_map())
        throw std::runtime_error("Unexpected API response: the project context is not an object");
    return reply.as_map();
}

}  // namespace

// Folds each outcome into a CondResponse instead of raising for it: the body and tag travel only
// with 200, and callers can rely on the text being set for that status.
CondResponse detail::conditional_get(std::string_view url, std::string_view api_key,
                                     const ConditionalGetOptions& options) {
    HeaderMap headers = authenticated_headers(api_key, std::nullopt);
    // An empty stored tag counts as none. Without If-None-Match the request is unconditional and
    // asks for the full body.
    if (options.etag && !options.etag->empty())
        overlay_headers(headers, {{"If-None-Match", *options.etag}});
    auto answer = send_request({.method = "GET",
                                .url = std::string(url),
                                .query = options.params,
                                .headers = std::move(headers),
                                .timeout_seconds = request_timeout(),
                                .max_answer_bytes = CONTEXT_ANSWER_MAX_BYTES,
                                .answer_kind = "context answer"});
    // Status 0 is no HTTP status, so callers can tell a missing answer from a refusal.
    if (!answer) {
        log::debug("Conditional GET failed: " + std::string(url));
        return {0, std::nullopt, std::nullopt};
    }
    const int status = answer->status;
    if (status == 200) return {200, std::move(answer->text), answer->header("ETag")};
    // The stored copy still matches its tag; there is no new text, and the caller keeps what it
    // has.
    if (status == 304) return {304, std::nullopt, std::nullopt};
    if (status >= 500)
        log::warning("Server error on " + std::string(url) + ": " + std::to_string(status));
    else
        log::debug("Unexpected status on " + std::string(url) + ": " + std::to_string(status));
    return {status, std::nullopt, std::nullopt};
}

// Gives the last URL segment for an artifact: "tavrinmap" becomes "map", and a name not listed
// here is used as it stands. The caller percent-encodes the result.
std::string detail::declarative_path(std::string_view artifact_name) {
    if (artifact_name == "tavrinstate") return "declarative";
    if (artifact_name == "tavrinmap") return "map";
    if (artifact_name == "tavrinrules") return "rules";
    if (artifact_name == "tavrindiagram") return "diagram";
    return std::string(artifact_name);
}

// A linear search, because the entries keep their arrival order instead of being sorted by name.
std::vector<ArtifactContent::Entry>::const_iterator ArtifactContent::find(
    std::string_view name) const {
    return std::find_if(entries_.begin(), entries_.end(),
                        [&](const Entry& entry) { return entry.first == name; });
}

// The reference is good only until the next name is added, since growing the vector may move its
// entries.
std::optional<std::string>& ArtifactContent::operator[](std::string_view name) {
    const auto found = find(name);
    // find() gives a const iterator, so its position is used to reach the writable entry.
    if (found != entries_.end()) return entries_[found - entries_.begin()].second;
    return entries_.emplace_back(std::string(name), std::nullopt).second;
}

// Fetches the artifacts one after another, each with its own stored tag. A failed one leaves its
// content empty and the loop goes on, so a partial result is normal.
DeclarativeState fetch_declarative_state_detailed(const Id& project_id, const Endpoint& endpoint,
                                                  const DeclarativeStateOptions& options) {
    path_id(project_id, "project");  // an id that cannot be sent fails before any request
    // A list that is given but empty requests nothing; the result then holds just the default
    // names, all without text.
    const auto& names = options.artifact_names ? *options.artifact_names : default_artifact_names();
    const EntityTags stored = options.etags.value_or(EntityTags{});
    DeclarativeState result;
    // Entering the defaults first fixes the order whatever was requested. Asking for "notes" and
    // "tavrinmap" still lists the four defaults first, with "notes" last if it answered 200.
    for (const auto& name : default_artifact_names()) result.content[name] = std::nullopt;
    for (const auto& name : names) {
        auto tag = stored.find(name);
        CondResponse answer = detail::conditional_get(
            state_url(endpoint.url, project_id,
                      "/" + url::encode_path_segment(detail::declarative_path(name))),
            endpoint.key,
            {.params = {{"format", "yaml"}},
             .etag = tag != stored.end() ? std::optional(tag->second) : std::nullopt});
        // Recorded before the status is tested, because `content` is none for a 304 and a failure
        // alike; only the status separates "unchanged" from "not fetched".
        result.statuses[name] = answer.status;
        if (answer.status != 200) continue;
        result.content[name] = answer.text;
        // Artifacts that answered 304 get no entry here, so a caller must keep their old tags
        // rather than replace its whole set with this one.
        if (answer.etag && !answer.etag->empty()) result.etags[name] = *answer.etag;
    }
    return result;
}

std::pair<ArtifactContent, EntityTags> fetch_declarative_state(
    const Id& project_id, const Endpoint& endpoint, const DeclarativeStateOptions& options) {
    // The statuses are dropped, so callers that need to tell an unchanged artifact from a failed
    // one should use the detailed form.
    DeclarativeState state = fetch_declarative_state_detailed(project_id, endpoint, options);
    return {std::move(state.content), std::move(state.etags)};
}

std::pair<std::optional<Value>, std::optional<std::string>> fetch_all_specs(
    const Endpoint& endpoint, const Id& project_id, const AllSpecsOptions& options) {
    std::string url = state_url(endpoint.url, project_id, "/specs");
    CondResponse answer = detail::conditional_get(
        url, endpoint.key, {.params = {{"include_content", "true"}}, .etag = options.etag});
    if (answer.status != 200 || !answer.text) return {std::nullopt, std::nullopt};
    auto parsed = json::try_parse(*answer.text);
    // The tag is withheld along with the bad body. Stored alone, it could bring a 304 next time
    // for content the caller never received in usable form.
    if (!parsed) {
        log::debug("Invalid JSON from specs batch for project " + id_text(project_id));
        return {std::nullopt, std::nullopt};
    }
    return {std::move(*parsed), answer.etag};
}

namespace {

// Builds the record from the reply, filling in absent members. The project id comes from the
// caller, not the reply, and is stored as a number: "42" becomes 42.
Value transform_context_response(const Value& data, const Id& project_id) {
    const Map& reply = reply_object(data);
    return Map{{"project_id", project_number(project_id)},
               {"schema_version", reply.value_or("schema_version", "1.0.0")},
               {"context_hash", reply.value_or("context_hash", nullptr)},
               {"architecture", reply.value_or("architecture", List{})},
               {"capabilities", reply.value_or("capabilities", List{})},
               {"rules", reply.value_or("rules", List{})},
               {"systems", reply.value_or("systems", List{})},
               {"fetched_at", reply.value_or("fetched_at", nullptr)}};
}

// An entry that is not an object fails the whole list, while one whose id is missing, null or
// empty is passed over.
std::optional<Value> transform_systems_response(const List& systems) {
    List records;
    for (const Value& entry : systems) {
        if (!entry.is_map())
            throw std::runtime_error("Unexpected API response: a system entry is not an object");
        const Value* id = entry.get("id");
        if (!id || !id->truthy()) continue;
        records.push_back(system_record(entry.as_map()));
    }
    // A list whose entries were all skipped gives none, just like an empty one.
    if (records.empty()) return std::nullopt;
    return Map{{"systems", std::move(records)}};
}

}  // namespace

Value fetch_context(const Id& project_id, const Endpoint& endpoint) {
    Response response = get_context_endpoint(project_id, endpoint);
    // The status and its failure code go with the message, so that a caller can say what
    // happened without repeating the message; no body is read.
    const auto refused = [&](const std::string& message) {
        return AgentApiError(message, response.status, code_for_response(response.status, {}));
    };
    if (response.status == 404)
        throw refused("Project " + id_text(project_id) +
                      " not found or not accessible with current API key (HTTP 404). If you "
                      "expected access, run `tavrin auth login` to re-authenticate and get a "
                      "user-scoped key that inherits your full account access.");
    if (response.status != 200)
        throw refused("API returned status " + std::to_string(response.status));
    // Reached only with a 200; a malformed body or a reply that is not an object raises from here.
    return transform_context_response(parse_context_body(response.text), project_id);
}

std::optional<Value> fetch_system_context(const Id& project_id, const Endpoint& endpoint,
                                          const SystemContextOptions& options) {
    // Checks the id even when the systems are supplied and no request follows, so a bad id fails
    // the same way on both routes.
    path_id(project_id, "project");
    // This route lies outside the try below, so a malformed entry raises to the caller.
    if (options.systems) return transform_systems_response(*options.systems);
    Value reply;
    try {
        Response response = get_context_endpoint(project_id, endpoint);
        if (response.status != 200) return std::nullopt;
        // Parsing belongs inside the try: a body that is not JSON is logged and gives none, like a
        // network failure.
        reply = parse_context_body(response.text);
    } catch (const std::runtime_error& error) {
        // The second line stands in for the traceback: the transport's or the parser's words.
        log::warning("Failed to fetch system context for project " + id_text(project_id) + "\n" +
                     error.what());
        return std::nullopt;
    }
    // Shape checks come after the try on purpose of control flow: a reply that is valid JSON but
    // not an object raises instead of being logged as a failed fetch.
    const Value* systems = reply_object(reply).find("systems");
    // Emptiness is tested before the type, so null or an empty value means no systems, while a
    // non-empty value that is not a list raises.
    if (!systems || !systems->truthy()) return std::nullopt;
    if (!systems->is_list())
        throw std::runtime_error("Unexpected API response: the systems are not a list");
    return transform_systems_response(systems->as_list());
}

}  // namespace tavrin::api_client
