// The transport (libcurl, one easy handle per request) and the JSON verbs built on it.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <memory>

#include "tavrin/protocol/api_client.hpp"
#include "tavrin/protocol/api_requests.hpp"
#include "tavrin/protocol/curl_loader.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/interrupts.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/transport.hpp"
#include "tavrin/utils/url.hpp"

namespace tavrin::api_client {

namespace {

// ---------------------------------------------------------------------------------------------
// Transport

struct CurlList {
    // Only a reference is kept, so the loaded library must outlive the list.
    const CurlLibrary& curl;
    curl_slist* head = nullptr;
    // A list that never got a line has a null head, which libcurl's free function accepts.
    ~CurlList() { curl.slist_free_all(head); }
    // libcurl copies the text, so a temporary string may be passed. The first append creates the
    // head, so `head` must be read after the appends.
    void append(const std::string& line) { head = curl.slist_append(head, line.c_str()); }
};

// The answer body as it arrives, up to its bound; past it the transfer stops (libcurl ends it
// when fewer bytes are taken than given).
struct BoundedBody {
    std::string& text;
    std::size_t limit;
    // Tells a body cut off here from any other failed write, since libcurl reports both with the
    // same code.
    bool overflowed = false;
};

size_t collect_body(char* data, size_t size, size_t count, void* target) {
    auto& body = *static_cast<BoundedBody*>(target);
    // The subtraction cannot wrap, because text grows only by chunks that passed this test. With a
    // limit of 100 and 90 bytes held, a chunk of 10 fits exactly and one of 11 stops the transfer.
    if (size * count > body.limit - body.text.size()) {
        body.overflowed = true;
        return 0;
    }
    body.text.append(data, size * count);
    return size * count;
}

// Whole multiples of 1 MiB are shortened: 8388608 gives "8 MiB", while 1500000 gives "1500000
// bytes".
std::string size_text(std::size_t bytes) {
    if (bytes % (std::size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

// libcurl hands over one header line per call, with its line ending and no terminating zero. The
// full size must be returned even for a line that is skipped, or libcurl ends the transfer.
size_t collect_header(char* data, size_t size, size_t count, void* target) {
    auto& headers = *static_cast<HeaderMap*>(target);
    std::string_view line(data, size * count);
    // A new status line (after an interim answer) starts a fresh set of headers.
    if (line.starts_with("HTTP/")) headers.clear();
    // Splitting at the first colon keeps later colons in the value. The blank line that closes the
    // headers has no colon and adds nothing.
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        // This also strips the CR and LF of the line. The cast is needed because std::isspace is
        // undefined for negative char values.
        while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())))
            value.remove_suffix(1);
        // A repeated header name stays as separate entries, in order of arrival.
        headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * count;
}

// Called by libcurl many times a second while a transfer runs or waits: Ctrl-C inside a wait
// stops the request at once rather than at its time limit.
// The set-up shared with the bootstrap's WebSocket: the proxy the environment names for this
// destination, decided here so that libcurl does not read the environment in its own way; the
// trust store the environment names (neither from a variable the repository's agent settings
// set: connection_environment); and the bound on connecting. libcurl copies the texts.
void share_transport_setup(const CurlLibrary& api, CURL* curl, std::string_view url,
                           long timeout_ms) {
    // A URL that cannot be split, or that has no host name, goes without a proxy.
    const auto parts = url::split(url);
    const auto host = parts ? url::hostname(*parts) : std::nullopt;
    const transport::Environment environment = connection_environment();
    const auto proxy = host ? transport::proxy_for(parts->scheme, *host, environment)
                            : std::optional<transport::Proxy>();
    // An empty string turns proxies off in libcurl. Leaving the option unset would let it read the
    // proxy variables itself.
    api.easy_setopt(curl, CURLOPT_PROXY, proxy ? proxy->url.c_str() : "");
    // The empty exception list keeps libcurl from applying its own no_proxy reading on top of the
    // choice made above.
    api.easy_setopt(curl, CURLOPT_NOPROXY, "");
    const transport::TrustStore store = transport::trust_store(environment);
    // When the environment names no file or directory, the option is left alone and libcurl keeps
    // its default trust store.
    if (store.file) api.easy_setopt(curl, CURLOPT_CAINFO, store.file->c_str());
    if (store.directory) api.easy_setopt(curl, CURLOPT_CAPATH, store.directory->c_str());
    const long connect_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(transport::CONNECT_TIMEOUT).count();
    // Connecting never gets more time than the whole request: with 3000 ms left and a larger
    // connect bound, 3000 is used.
    api.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, std::min(timeout_ms, connect_ms));
}

// A non-zero result makes libcurl abort with CURLE_ABORTED_BY_CALLBACK, which send_request turns
// into errors::Interrupted.
int stop_when_interrupted(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return interrupts::requested() ? 1 : 0;
}

// A connection attempt that runs out of time counts as a timeout, not as a connection failure,
// because libcurl reports it as CURLE_OPERATION_TIMEDOUT. TLS failures fall under other.
TransportError::Kind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return TransportError::Kind::connection;
        case CURLE_OPERATION_TIMEDOUT:
            return TransportError::Kind::timeout;
        default:
            return TransportError::Kind::other;
    }
}

// ---------------------------------------------------------------------------------------------
// Verb helpers

// Sends at once, taking the timeout last so that a budget gives the time left right now.
Response send_or_raise(HttpRequest request, std::string_view error_context) {
    // Replaces whatever timeout the request came with; the request is a copy, so the caller's
    // object is untouched.
    request.timeout_seconds = request_timeout();
    auto answer = send_request(request);
    // raise_with_cause does not return, so the dereference below is reached only with an answer.
    if (!answer)
        raise_with_cause(
            "Network error" + std::string(error_context) + ": " + answer.error().what(),
            std::make_exception_ptr(answer.error()));
    return std::move(*answer);
}

Value parse_or_raise(const std::string& text, std::string_view error_context) {
    try {
        return json::parse_allowing_non_finite(text);
    } catch (const json::ParseError& error) {
        // This must run inside the handler: std::throw_with_nested attaches the exception being
        // handled, here the parse error. The context brings its own leading space, as in "Invalid
        // JSON response fetching specs list: ...".
        std::throw_with_nested(std::runtime_error(
            "Invalid JSON response" + std::string(error_context) + ": " + error.what()));
    }
}

std::string json_body(const Value& body) {
    return json::dump(body, {.layout = json::Layout::compact, .ensure_ascii = false});
}

bool accepted(const std::vector<int>& statuses, int status) {
    return std::ranges::find(statuses, status) != statuses.end();
}

}  // namespace

HeaderMap authenticated_headers(std::string_view api_key, const std::optional<HeaderMap>& extra) {
    HeaderMap headers = make_api_headers(api_key);
    if (auto supplemental = get_supplemental_headers(); supplemental && !supplemental->empty())
        overlay_headers(headers, *supplemental);
    if (extra && !extra->empty()) overlay_headers(headers, *extra);
    return headers;
}

// Rethrowing makes `cause` the current exception, which is what std::throw_with_nested captures.
// `cause` must not be null, since rethrowing a null pointer is undefined.
void raise_with_cause(const std::string& message, const std::exception_ptr& cause) {
    try {
        std::rethrow_exception(cause);
    } catch (...) {
        std::throw_with_nested(std::runtime_error(message));
    }
}

// Any HTTP status, even 404 or 500, is returned as a Response; the error side is only for
// exchanges that failed or were cut off. Judging the status is left to the verbs below.
Expected<Response, TransportError> send_request(const HttpRequest& request) {
    const auto library = curl_library();
    if (!library) return Unexpected(TransportError(TransportError::Kind::other, library.error()));
    const CurlLibrary& api = **library;
    // The handle is released on every way out, including the throw for an interrupt.
    std::unique_ptr<CURL, void (*)(CURL*)> handle(api.easy_init(), api.easy_cleanup);
    if (!handle)
        return Unexpected(TransportError(TransportError::Kind::other, "cannot start a request"));
    CURL* curl = handle.get();

    std::string url = request.url;
    if (!request.query.empty()) url += "?" + url::query_string(request.query);
    CurlList headers{api};
    for (const auto& [name, value] : request.headers)
        // "Name;" is how libcurl sends a header with an empty value.
        headers.append(value.empty() ? name + ";" : name + ": " + value);
    // A name with nothing after the colon removes that header. Otherwise libcurl may add "Expect:
    // 100-continue" to a larger POST and wait for an interim answer before sending the body.
    headers.append("Expect:");

    // libcurl reads zero as "no limit": a spent budget still gets one millisecond.
    long timeout_ms = std::max(1L, static_cast<long>(request.timeout_seconds * 1000.0 + 0.5));
    // One bound serves the body sink, the announced-length check and the error message, so all
    // three agree.
    const std::size_t answer_bound = answer_limit(request.max_answer_bytes);
    Response response;
    // The sink refers to response.text, so the body lands in the answer without a further copy.
    BoundedBody body_sink{.text = response.text, .limit = answer_bound};
    // Zeroed so that an empty first byte later means libcurl wrote no detail.
    char error_text[CURL_ERROR_SIZE] = {};
    api.easy_setopt(curl, CURLOPT_URL, url.c_str());
    api.easy_setopt(curl, CURLOPT_HTTPHEADER, headers.head);
    // Keeps libcurl from using signals for its timeouts, which would be process-wide and
    // unsuitable with several threads.
    api.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // A redirect comes back as a plain 3xx status, so the request's headers are not sent on to a
    // second address.
    api.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    api.easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    api.easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // Bounds the whole transfer, connecting included. A timeout of 0.25 s gives 250 here; zero or
    // a negative rest gives 1.
    api.easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
    share_transport_setup(api, curl, url, timeout_ms);
    api.easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    api.easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
    api.easy_setopt(curl, CURLOPT_WRITEDATA, &body_sink);
    // An answer that announces a longer body ends before any of it is read.
    api.easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(answer_bound));
    api.easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
    api.easy_setopt(curl, CURLOPT_HEADERDATA, &response.headers);
    api.easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, stop_when_interrupted);
    // libcurl calls the progress function only when this is zero; without it Ctrl-C would go
    // unnoticed until the transfer ended.
    api.easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    if (request.method == "POST") {
        // libcurl reads the body during the transfer: point it at the request's own storage.
        std::string_view body = request.body ? std::string_view(*request.body) : "";
        api.easy_setopt(curl, CURLOPT_POST, 1L);
        // The explicit size keeps libcurl from measuring the body up to its first zero byte.
        api.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        // A missing body is sent as zero bytes. The pointer must still be non-null, because with a
        // null one libcurl takes the body from its read callback.
        api.easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    } else if (request.method != "GET") {
        // Only POST sends request.body; for other methods it is ignored. GET needs no option,
        // being libcurl's default.
        api.easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    CURLcode code = api.easy_perform(curl);
    if (code == CURLE_ABORTED_BY_CALLBACK && interrupts::requested()) throw errors::Interrupted();
    // Tested before the general failure, because an overflow reaches this point as a mere write
    // error. The flag covers bodies that grew too long, the code those that announced it.
    if (body_sink.overflowed || code == CURLE_FILESIZE_EXCEEDED) {
        note_answer_dropped(request.max_answer_bytes, answer_bound);
        return Unexpected(
            TransportError(TransportError::Kind::other, "the " + std::string(request.answer_kind) +
                                                            " is larger than its limit of " +
                                                            size_text(answer_bound)));
    }
    if (code != CURLE_OK) {
        // The buffer holds the details of this failure; the generic text for the code is the
        // fallback.
        std::string description = error_text[0] ? error_text : api.easy_strerror(code);
        return Unexpected(TransportError(kind_of(code), description));
    }
    long status = 0;
    // libcurl writes this value through a pointer to long, hence the separate variable.
    api.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    // Done before the answer leaves, so that handlers quoting the body never see the key in a
    // refusal.
    remove_api_key_text(response, request.headers);
    return response;
}

Value get_json(std::string_view url, std::string_view api_key, const GetOptions& options) {
    Response response =
        send_or_raise({.method = "GET",
                       .url = std::string(url),
                       .query = options.params,
                       .headers = authenticated_headers(api_key, options.extra_headers)},
                      options.error_context);
    if (response.status != 200) {
        // The hook may raise a more specific error of its own. If it returns, handle_agent_error
        // raises, so parsing is reached only with a 200.
        if (options.status_handler) options.status_handler(response);
        handle_agent_error(response, options.project_id);
    }
    return parse_or_raise(response.text, options.error_context);
}

Value post_json(std::string_view url, std::string_view api_key, const Value& body,
                const PostOptions& options) {
    Response response =
        send_or_raise({.method = "POST",
                       .url = std::string(url),
                       .headers = authenticated_headers(api_key, options.extra_headers),
                       .body = json_body(body)},
                      options.error_context);
    // With the default list, 200 and 201 pass and a 202 raises.
    if (!accepted(options.accept_statuses, response.status))
        handle_agent_error(response, options.project_id);
    return parse_or_raise(response.text, options.error_context);
}

Value get_project_json(const Id& project_id, const Endpoint& endpoint, std::string_view tail,
                       GetOptions options) {
    // Overwrites any project_id in the caller's options, so the id in the address and in a 404
    // message are the same.
    options.project_id = project_id;
    return get_json(project_url(endpoint.url, project_id, tail), endpoint.key, options);
}

Value post_project_json(const Id& project_id, const Endpoint& endpoint, std::string_view tail,
                        const Value& body, PostOptions options) {
    options.project_id = project_id;
    return post_json(project_url(endpoint.url, project_id, tail), endpoint.key, body, options);
}

Value delete_json(std::string_view url, std::string_view api_key, const DeleteOptions& options) {
    Response response = send_or_raise({.method = "DELETE",
                                       .url = std::string(url),
                                       .headers = authenticated_headers(api_key, std::nullopt)},
                                      options.error_context);
    if (response.status != 200 && response.status != 204)
        handle_agent_error(response, options.project_id);
    // An empty text is not valid JSON, so a 200 without a body has to be caught before parsing.
    if (response.status == 204 || response.text.empty()) return Map{};
    return parse_or_raise(response.text, options.error_context);
}

Value post_json_unauthenticated(std::string_view url, const Value& body,
                                const UnauthenticatedPostOptions& options) {
    Response response = send_or_raise(
        {.method = "POST",
         .url = std::string(url),
         .headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
         .body = json_body(body)},
        options.error_context);
    if (accepted(options.accept_statuses, response.status))
        return parse_or_raise(response.text, options.error_context);
    // This option covers refused statuses only. A network failure, or an accepted answer that is
    // not JSON, raises either way.
    if (!options.raise_on_error) {
        if (auto parsed = json::try_parse(response.text)) return *parsed;
        // For example, a 502 with an HTML page gives {"error": "http_502"}.
        return Map{{"error", "http_" + std::to_string(response.status)}};
    }
    handle_agent_error(response);
}

}  // namespace tavrin::api_client
