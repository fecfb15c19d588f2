// Refused answers of the hosted service become one error carrying a message for a person, the
// HTTP status and a machine-readable failure code.

#include <map>

#include "tavrin/protocol/api_client.hpp"
#include "tavrin/protocol/api_requests.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::api_client {

namespace {

// The views in this table don't own their text, so each value must refer to storage that lasts as
// long as the static map, as string literals do. 5xx statuses are absent because code_for_response
// covers them as a range.
const std::map<int, std::string_view>& status_fallback_codes() {
    static const std::map<int, std::string_view> codes{
        {400, "bad_request"}, {401, CODE_KEY_REJECTED}, {403, "access_denied"},
        {404, "not_found"},   {409, "conflict"},        {429, "rate_limited"}};
    return codes;
}

// A body that doesn't parse as JSON, such as a proxy's HTML page, becomes a default Value instead
// of an exception, so callers test is_map() before they look for fields.
Value parsed_body(const Response& response) {
    return json::try_parse(response.text).value_or(Value());
}

// The number 0 and the empty string count as no id, while the string "0" counts as one. A true
// result also means the optional holds a value, which refusal_message relies on when it
// dereferences project_id.
bool is_truthy_id(const std::optional<Id>& id) {
    if (!id) return false;
    if (const auto* number = std::get_if<std::int64_t>(&*id)) return *number != 0;
    return !std::get<std::string>(*id).empty();
}

std::string refusal_message(int status, const Response& response,
                            const std::optional<Id>& project_id) {
    const std::string code = std::to_string(status);
    switch (status) {
        case 401:
            return "API key was rejected (HTTP 401). Run `tavrin auth login` to re-authenticate, "
                   "or check your API key in Settings > Agent API.";
        case 403:
            return "Access denied (HTTP 403). If you're using a project-scoped key, the project "
                   "may not be in its allowlist. If you're using a user-scoped key, your account "
                   "doesn't have access to this resource. Run `tavrin auth login` to "
                   "re-authenticate as a different user, or contact a project owner.";
        case 404: {
            std::string subject =
                is_truthy_id(project_id) ? "Project " + id_text(*project_id) : "Resource";
            return subject +
                   " not found or not accessible with current API key (HTTP 404). If you "
                   "expected access, verify your key has permission for this project or run "
                   "`tavrin auth login` to re-authenticate.";
        }
        case 409: {
            // The reason is empty only when the body itself is empty: a JSON object with no usable
            // field comes back as its raw text.
            std::string reason = detail::extract_error_body(response);
            return reason.empty() ? "Request conflicts with existing state (HTTP 409)." : reason;
        }
        case 429:
            return "API rate limit exceeded (HTTP 429). Try again shortly.";
        default:
            break;
    }
    std::string reason = detail::extract_error_body(response);
    std::string suffix = reason.empty() ? "" : ": " + reason;
    if (status == 400) return "Bad request (HTTP 400)" + suffix;
    // For instance, 503 with the body {"message":"busy"} gives "Server error (HTTP 503): busy",
    // and with an empty body the colon is dropped too.
    if (status >= 500 && status <= 599) return "Server error (HTTP " + code + ")" + suffix;
    return "Unexpected response (HTTP " + code + ")" + suffix;
}

// Unlike refusal_message, this uses nothing but the status, so no text from the service's body can
// reach the summary. 400 and 409 have no case of their own and end at the last line.
std::string status_summary(int status) {
    const std::string http = " (HTTP " + std::to_string(status) + ")";
    switch (status) {
        case 401:
            return "the service refused the API key" + http;
        case 403:
            return "the service denied access" + http;
        case 404:
            return "the service knows no such project for the key" + http;
        case 429:
            return "the service asked to wait before the next request" + http;
        default:
            break;
    }
    if (status >= 500) return "the service failed" + http;
    return "the service refused the request" + http;
}

std::string transport_summary(TransportError::Kind kind) {
    switch (kind) {
        case TransportError::Kind::connection:
            return "could not connect to the service";
        case TransportError::Kind::timeout:
            return "the service did not answer in time";
        case TransportError::Kind::other:
            break;
    }
    return "the exchange with the service broke off";
}

// The summary of `error` alone, not of what is nested in it.
std::optional<std::string> own_summary(const std::exception& error) {
    // The casts look at the dynamic type, so the exception must arrive by reference; a copy sliced
    // to std::exception would match none of them.
    if (const auto* refused = dynamic_cast<const AgentApiError*>(&error))
        return status_summary(refused->status);
    if (const auto* broken = dynamic_cast<const TransportError*>(&error))
        return transport_summary(broken->kind);
    if (dynamic_cast<const json::ParseError*>(&error) != nullptr)
        return "the service's answer is not JSON";
    return std::nullopt;
}

}  // namespace

// Walks from the outermost exception inwards and stops at the first one own_summary recognises. A
// generic wrapper around a timeout is thus reported as the timeout, while a recognised wrapper
// hides its cause.
std::optional<std::string> failure_summary(const std::exception& error) {
    if (auto summary = own_summary(error)) return summary;
    try {
        // Does nothing when the error carries no nested exception, and control then falls through
        // to the empty result. A nested exception not derived from std::exception is swallowed
        // below and ends the same way.
        std::rethrow_if_nested(error);
    } catch (const std::exception& cause) {
        return failure_summary(cause);
    } catch (...) {
    }
    return std::nullopt;
}

std::string code_for_response(int status, const Value& body) {
    if (body.is_map()) {
        const Value* chosen = body.get("code");
        // "error" is consulted only when "code" is missing or falsy. With {"code":42,"error":"x"}
        // the number stays chosen, fails the string test, and the status decides the code instead.
        if (!chosen || !chosen->truthy()) chosen = body.get("error");
        if (chosen && chosen->is_string() && !chosen->as_string().empty()) {
            const std::string& text = chosen->as_string();
            // The one code translated to a local constant; other strings from the service pass
            // through unchanged, so callers may see codes that are not in the fallback table.
            return text == "ACCOUNT_NOT_ACTIVATED" ? std::string(CODE_ACCOUNT_INACTIVE) : text;
        }
    }
    const auto& fallback = status_fallback_codes();
    if (auto found = fallback.find(status); found != fallback.end())
        return std::string(found->second);
    return status >= 500 ? "server_error" : "unexpected";
}

std::string detail::extract_error_body(const Response& response) {
    Value body = parsed_body(response);
    if (body.is_map()) {
        // "message" wins over "error". A body holding just "error" supplies both the machine code
        // and the reason: {"error":"bad_limit"} with status 400 yields the code bad_limit and the
        // text "Bad request (HTTP 400): bad_limit".
        for (std::string_view key : {"message", "error"}) {
            const Value* reason = body.get(key);
            if (reason && reason->is_string() && !reason->as_string().empty())
                return reason->as_string();
        }
    }
    // The cut counts code points, not bytes, so a multi-byte character isn't split at the limit.
    return std::string(text::first_code_points(response.text, 500));
}

// Edits the response in place, so it has to run before handle_agent_error, which can copy body
// text into the exception. Bodies with a 2xx status are left as they came.
void remove_api_key_text(Response& response, const HeaderMap& request_headers) {
    if (response.status >= 200 && response.status < 300) return;
    for (const auto& [name, key] : request_headers) {
        // An empty key would match at every position and the replacement loop would never finish.
        // Header names are compared in lower case because HTTP treats them as case-insensitive.
        if (key.empty() || text::lower(name) != "x-api-key") continue;
        std::string& body = response.text;
        for (auto at = body.find(key); at != std::string::npos;
             at = body.find(key, at + API_KEY_REMOVED.size()))
            body.replace(at, key.size(), API_KEY_REMOVED);
    }
}

// Returns normally for other statuses and for a 409 whose body is not a JSON object, leaving the
// caller to raise the general error. A 409 with an object body throws even without a candidate
// list; the list is then empty.
void raise_on_409_ambiguity(const Response& response) {
    if (response.status != 409) return;
    Value body = parsed_body(response);
    if (!body.is_map()) return;
    const Value& candidates = body["candidate_systems"];
    const Value& message = body["message"];
    throw SystemAmbiguityError(
        message.is_string() ? message.as_string() : std::string(AMBIGUITY_FALLBACK_MSG),
        candidates.is_list() ? candidates.as_list() : List{});
}

// Never returns normally. The message and the code are derived separately from the same response,
// so a 404 can keep its fixed wording while carrying a specific code sent by the service.
void handle_agent_error(const Response& response, const std::optional<Id>& project_id) {
    const int status = response.status;
    Value body = parsed_body(response);
    std::string code = code_for_response(status, body.is_map() ? body : Value());
    throw AgentApiError(refusal_message(status, response, project_id), status, std::move(code));
}

}  // namespace tavrin::api_client
