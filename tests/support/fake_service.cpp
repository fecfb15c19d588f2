/*
 * Runs an HTTP server on a free loopback port, so that a client under test talks over a real
 * socket. For each request the server's threads log it, look up a handler and turn the Reply it
 * gives into the library's response, including delays and deliberately broken or endless bodies.
 * Routes added by a test are tried before the default table. The log, the added routes and the
 * stopping flag are shared with the test's thread under one mutex. Construction ends once the
 * server runs; destruction wakes delayed replies, then stops the server and joins its thread.
 */
#include "support/fake_service.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tavrin/utils/json.hpp"

namespace tavrin::test {

namespace {

// Bounds on the loopback server's own waits. The I/O one is the library's default, named here so
// that no test comes to rely on the server waiting longer.
constexpr auto IO_DEADLINE = std::chrono::seconds(5);
constexpr auto START_DEADLINE = std::chrono::seconds(30);

// Compares header names without regard to ASCII case; different lengths are unequal. The
// characters are taken as unsigned because `std::tolower` is undefined for negative values.
bool same_name(std::string_view a, std::string_view b) {
    return std::ranges::equal(
        a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// The text before the leading slash counts as an empty first part: "/api/state" gives "", "api",
// "state". A trailing slash adds an empty last part, which is why the loop runs while `start`
// equals the size. The parts are views, so the text behind `path` must outlive them.
std::vector<std::string_view> segments(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

// A pattern part starting with a colon stands for exactly one non-empty part of the path.
// "/api/state/:id/map" matches "/api/state/12/map" but neither "/api/state//map" nor
// "/api/state/12/map/", which has one part more.
bool path_matches(std::string_view pattern, std::string_view path) {
    auto want = segments(pattern);
    auto got = segments(path);
    if (want.size() != got.size()) return false;
    for (std::size_t i = 0; i < want.size(); ++i) {
        // True means a mismatch: an empty part where a placeholder stands, or a literal that
        // differs.
        if (want[i].starts_with(':') ? got[i].empty() : want[i] != got[i]) return false;
    }
    return true;
}

// Indexes count the empty part before the leading slash: in "/api/agent/systems/7/context", 4 is
// "7" and 5 is "context". An index past the end gives an empty string. The path is still
// percent-encoded here.
std::string segment(const RecordedRequest& request, std::size_t index) {
    auto parts = segments(request.path);
    return index < parts.size() ? std::string(parts[index]) : std::string();
}

// The first of several equal names wins. A name sent without a value gives an empty string, which
// differs from the nullopt of an absent one.
std::optional<std::string> query_value(const RecordedRequest& request, std::string_view key) {
    for (const auto& [name, value] : request.query_params)
        if (name == key) return value;
    return std::nullopt;
}

// With `plus_is_space`, "a%2Fb+c" becomes "a/b c". A percent sign without two hex digits after it
// is kept as it stands, so "50%" comes through unchanged.
std::string percent_decode(std::string_view text, bool plus_is_space) {
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+' && plus_is_space) {
            decoded += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            decoded +=
                static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            // Skips the two digits; the loop's own step passes the percent sign.
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

// Splits first and decodes afterwards, so an encoded "%26" or "%3D" inside a value does not act as
// a separator. "type=rules&x" gives ("type", "rules") and ("x", ""). Order and repeated names are
// kept.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> params;
    // Without this return the loop would give one pair of empty strings for an empty query.
    if (query.empty()) return params;
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t amp = query.find('&', start);
        if (amp == std::string_view::npos) amp = query.size();
        std::string_view pair = query.substr(start, amp - start);
        std::size_t equals = pair.find('=');
        // With no equals sign, `equals` is npos and the whole pair becomes the key.
        std::string_view key = pair.substr(0, equals);
        std::string_view value = equals == std::string_view::npos ? "" : pair.substr(equals + 1);
        params.emplace_back(percent_decode(key, true), percent_decode(value, true));
        start = amp + 1;
    }
    return params;
}

// ----------------------------------------------------------------------------------------------
// Default answers: every endpoint of the client, with the shapes the service gives.

Reply artifact(const RecordedRequest& request, std::string name, bool with_etag) {
    // The quotes belong to the tag, as HTTP writes it: the name "tavrinmap" gives "tavrinmap-1" in
    // double quotes. A request sending exactly that text back gets a 304 with no body; a list of
    // tags or a weak form does not match.
    std::string tag = "\"" + name + "-1\"";
    if (with_etag && request.header("If-None-Match") == tag) return Reply::text(304, "");
    Reply reply = Reply::text(200, "kind: " + name + "\n");
    // This assignment replaces the whole header list, so it must come before the ETag is added.
    reply.headers = {{"Content-Type", "application/yaml"}};
    if (with_etag) reply.with_header("ETag", tag);
    return reply;
}

Reply specs(const RecordedRequest& request) {
    // Anything but the exact value "true" gives the short listing, which has neither contents nor
    // an ETag and so is not answered with a 304.
    if (query_value(request, "include_content") != "true")
        return Reply::json(Map{{"specs", List{Map{{"domain", "auth"}}}}});
    const std::string tag = "\"specs-1\"";
    if (request.header("If-None-Match") == tag) return Reply::text(304, "");
    return Reply::json(Map{{"specs", List{Map{{"domain", "auth"}, {"content", "# Auth\n"}}}},
                           {"canonical_docs",
                            List{Map{{"name", "overview"}, {"content", "# Overview\n"}}}}})
        .with_header("ETag", tag);
}

Value empty_facets() {
    return Map{{"categories", List{}}, {"sourceAgents", List{}}, {"tags", List{}}};
}

Value sample_system() {
    return Map{{"id", 7},
               {"name", "Platform"},
               {"context", "Shared platform services."},
               {"memberProjects", List{12}},
               {"mappings", List{}}};
}

long long list_size(const RecordedRequest& request, std::string_view key) {
    // The parsed body needs a name of its own, because `items` points into it. A missing key or a
    // value that is not a list counts as 0.
    const Value body = request.json();
    const Value* items = body.get(key);
    return items && items->is_list() ? static_cast<long long>(items->as_list().size()) : 0;
}

struct Route {
    std::string method;
    std::string pattern;
    Handler handler;
};

// The closure owns the value and builds a new Reply from it at each call.
Handler fixed(Value body) {
    return [body = std::move(body)](const RecordedRequest&) { return Reply::json(body); };
}

// Order matters where a literal and a placeholder share a position:
// "/api/agent/systems/:id/changes" stands before "/api/agent/systems/:id/:detail", which would
// otherwise take "changes" as a detail. The same holds for "specs/changes" and "specs/:domain".
std::vector<Route> default_routes() {
    // More specific patterns come first: the first match answers.
    return {
        {"GET", "/api/agent/projects",
         fixed(Map{{"projects", List{Map{{"id", 12},
                                         {"title", "Demo"},
                                         {"description", "A demo project"},
                                         {"githubRepoOwner", "acme"},
                                         {"githubRepoName", "demo"},
                                         {"githubBranch", "main"}}}}})},
        {"GET", "/api/agent/teams",
         fixed(Map{
             {"teams",
              List{Map{
                  {"id", 3}, {"name", "Acme"}, {"isPersonal", false}, {"teamRole", "owner"}}}}})},
        {"GET", "/api/agent/systems",
         fixed(Map{
             {"systems", List{Map{{"id", 7}, {"name", "Platform"}, {"description", "Shared"}}}}})},
        {"GET", "/api/projects/public/catalog",
         fixed(Map{{"projects", List{Map{{"id", 2},
                                         {"title", "Starter"},
                                         {"description", "A starter"},
                                         {"techStack", List{"C++"}}}}}})},
        {"POST", "/api/agent/projects",
         [](const RecordedRequest& request) {
             // Gives back the title that was posted, with the status for a created resource.
             return Reply::json(Map{{"projectId", 99}, {"title", request.json()["title"]}}, 201);
         }},
        {"POST", "/api/auth/device/init",
         fixed(Map{{"device_code", "device-code-1"},
                   {"user_code", "WXYZ-1234"},
                   {"interval", 5},
                   {"expires_in", 900}})},
        {"POST", "/api/auth/device/token",
         fixed(Map{{"api_key", "minted-key-1"}, {"user_email", "dev@example.test"}})},
        {"POST", "/api/agent/projects/resolve",
         fixed(Map{{"projectId", 12}, {"title", "Demo"}, {"created", false}})},
        {"GET", "/api/agent/projects/:id/metadata",
         fixed(Map{{"title", "Demo"},
                   {"team", Map{{"id", 3}, {"name", "Acme"}}},
                   {"subscription", Map{{"plan", "team"}}},
                   {"automations", List{}},
                   {"github_connected", true}})},
        {"POST", "/api/agent/projects/:id/attestations",
         [](const RecordedRequest& request) {
             // The count follows the request: three attestations posted give 3, and a body without
             // that list gives 0.
             return Reply::json(Map{{"inserted", list_size(request, "attestations")}});
         }},
        {"GET", "/api/agent/projects/:id/attestations/stats",
         fixed(Map{{"days", 30}, {"total_commits", 0}, {"total_tokens", 0}})},
        {"GET", "/api/agent/projects/:id/changes", fixed(Map{{"changes", List{}}, {"total", 0}})},
        {"GET", "/api/agent/systems/:id/changes",
         fixed(Map{{"changes", List{}}, {"projects", List{}}, {"total", 0}})},
        {"GET", "/api/agent/systems/:id/:detail",
         [](const RecordedRequest& request) {
             // Part 5 is what stood in place of `:detail`.
             return Reply::json(Map{{"type", segment(request, 5)}, {"content", ""}});
         }},
        {"GET", "/api/agent/projects/:id/findings",
         fixed(Map{{"findings", List{}}, {"total", 0}, {"limit", 50}, {"offset", 0}})},
        {"GET", "/api/agent/projects/:id/state", fixed(Map{{"metadata", Map{}}})},
        {"GET", "/api/agent/projects/:id/context/full",
         fixed(Map{{"schema_version", "1.0.0"},
                   {"context_hash", "abc123"},
                   {"architecture", List{}},
                   {"capabilities", List{}},
                   {"rules", List{}},
                   {"systems", List{sample_system()}},
                   {"fetched_at", "2024-01-01T00:00:00Z"}})},
        {"GET", "/api/agent/projects/:id/context",
         [](const RecordedRequest& request) {
             // Repeats the asked-for type, or an empty string when the query has none.
             return Reply::json(Map{{"type", query_value(request, "type").value_or("")},
                                    {"content", "# Document\n"}});
         }},
        {"GET", "/api/agent/projects/:id/architecture/elements/:element",
         [](const RecordedRequest& request) {
             // Part 7 is the element, counted from the empty part before the leading slash. An
             // escaped id comes back still escaped.
             return Reply::json(Map{{"id", segment(request, 7)}, {"knowledge", List{}}});
         }},
        {"GET", "/api/agent/projects/:id/data-flows", fixed(Map{{"data_flows", List{}}})},
        {"GET", "/api/agent/projects/:id/capabilities", fixed(Map{{"capabilities", List{}}})},
        {"GET", "/api/state/:id/declarative",
         [](const RecordedRequest& r) { return artifact(r, "tavrinstate", true); }},
        {"GET", "/api/state/:id/map",
         [](const RecordedRequest& r) { return artifact(r, "tavrinmap", true); }},
        {"GET", "/api/state/:id/rules",
         [](const RecordedRequest& r) { return artifact(r, "tavrinrules", false); }},
        {"GET", "/api/state/:id/diagram",
         [](const RecordedRequest& r) { return artifact(r, "tavrindiagram", true); }},
        {"GET", "/api/state/:id/specs", specs},
        {"GET", "/api/state/:id/specs/changes", fixed(Map{{"change_specs", List{}}})},
        {"GET", "/api/state/:id/specs/:domain",
         [](const RecordedRequest& request) {
             // These paths have the id at 3, so part 5 is the domain.
             return Reply::json(Map{{"domain", segment(request, 5)}, {"content", "# Spec\n"}});
         }},
        {"POST", "/api/agent/projects/:id/specs/deltas", fixed(Map{{"merged", true}})},
        {"GET", "/api/agent/:scopes/:id/rules", fixed(Map{{"rules", List{}}})},
        {"GET", "/api/agent/rules", fixed(Map{{"rules", List{}}})},
        {"POST", "/api/agent/:scopes/:id/rules",
         [](const RecordedRequest& request) {
             // The posted body returns unchanged under "rule", with no id or other field added.
             // The other creating routes for rules, skills and memories answer in the same way
             // under their own key.
             return Reply::json(Map{{"rule", request.json()}}, 201);
         }},
        {"POST", "/api/agent/rules",
         [](const RecordedRequest& request) {
             return Reply::json(Map{{"rule", request.json()}}, 201);
         }},
        {"GET", "/api/agent/:scopes/:id/skills", fixed(Map{{"skills", List{}}})},
        {"GET", "/api/agent/skills", fixed(Map{{"skills", List{}}})},
        {"POST", "/api/agent/:scopes/:id/skills",
         [](const RecordedRequest& request) {
             return Reply::json(Map{{"skill", request.json()}}, 201);
         }},
        {"POST", "/api/agent/skills",
         [](const RecordedRequest& request) {
             return Reply::json(Map{{"skill", request.json()}}, 201);
         }},
        {"POST", "/api/agent/projects/:id/memories/bulk",
         [](const RecordedRequest& request) {
             // Counts the posted memories as the attestations route counts its list.
             return Reply::json(Map{{"inserted", list_size(request, "memories")}});
         }},
        {"GET", "/api/agent/:scopes/:id/memories",
         fixed(Map{{"memories", List{}}, {"facets", empty_facets()}})},
        {"GET", "/api/agent/memories",
         fixed(Map{{"memories", List{}}, {"facets", empty_facets()}, {"scope", "team"}})},
        {"POST", "/api/agent/:scopes/:id/memories",
         [](const RecordedRequest& request) {
             return Reply::json(Map{{"memory", request.json()}}, 201);
         }},
        {"POST", "/api/agent/memories",
         [](const RecordedRequest& request) {
             return Reply::json(Map{{"memory", request.json()}}, 201);
         }},
        {"DELETE", "/api/agent/:scopes/:id/memories/:key",
         [](const RecordedRequest&) { return Reply::text(204, ""); }},
        {"POST", "/api/agent/:scopes/:id/memories/:key/restore", fixed(Map{{"restored", true}})},
        {"GET", "/api/agent/projects/:id/govern/rules/resolved",
         fixed(Map{{"rules", List{}}, {"guardrails", List{}}})},
        {"GET", "/api/agent/projects/:id/custom-docs",
         fixed(Map{
             {"system", List{}},
             {"project",
              List{Map{{"slug", "runbook"}, {"name", "Runbook"}, {"content", "# Runbook\n"}}}}})},
        {"GET", "/api/agent/projects/:id/tech-stack",
         fixed(Map{{"languages", List{"C++"}}, {"dependencies", List{}}})},
        {"GET", "/api/agent/guidance",
         [](const RecordedRequest& request) {
             // A missing intent is answered with an empty string, not an error.
             return Reply::json(Map{{"intent", query_value(request, "intent").value_or("")},
                                    {"guidance", "Keep functions small."}});
         }},
    };
}

}  // namespace

// ----------------------------------------------------------------------------------------------

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    // When a header was sent more than once, the first one recorded is returned.
    for (const auto& [key, value] : headers)
        if (same_name(key, name)) return value;
    return std::nullopt;
}

// Parses anew at each call, so a handler reading several fields does better to keep the result.
Value RecordedRequest::json() const { return tavrin::json::parse(body); }

Reply Reply::json(const Value& value, int status) {
    return Reply{.status = status, .body = tavrin::json::dump(value, {.ensure_ascii = false})};
}

Reply Reply::text(int status, std::string body) {
    return Reply{.status = status, .body = std::move(body)};
}

// `serve` checks this flag before the body, so a body set on the same reply is not sent.
Reply Reply::dropped() { return Reply{.drop_connection = true}; }

// The status, headers and delay of such a reply still apply; only its body is replaced by the
// endless one.
Reply Reply::endless_body() { return Reply{.endless = true}; }

Handler in_turn(std::vector<Reply> replies) {
    // The counter is shared because looking up a route copies its handler: copies with counters of
    // their own would each begin at the first reply. It is atomic because requests may be served
    // on several threads at once.
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    return [replies = std::move(replies), next](const RecordedRequest&) {
        const std::size_t turn = next->fetch_add(1);
        // The last reply repeats: with two replies, turns 0, 1, 2, 3 give replies 0, 1, 1, 1. The
        // list must not be empty, as `at` would then throw.
        return replies.at(std::min(turn, replies.size() - 1));
    };
}

// Appends without replacing an earlier header of the same name. Returning the reply itself lets
// calls be chained.
Reply& Reply::with_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

// A second call replaces the first delay; the two do not add up.
Reply& Reply::after(std::chrono::milliseconds wait) {
    delay = wait;
    return *this;
}

// `mutex` guards `stopping`, `routes` and `received`, which the test's thread and the server's
// threads both use. `defaults` is not changed after construction.
struct FakeService::State {
    httplib::Server server;
    std::thread listener;
    int port = 0;

    mutable std::mutex mutex;
    std::condition_variable stopping_signal;
    bool stopping = false;
    std::vector<Route> routes;  // the test's own, newest last
    std::vector<Route> defaults = default_routes();
    std::vector<RecordedRequest> received;

    // Searches the test's routes from the newest back, so a later `on` for the same method and
    // pattern overrides an earlier one, and then the defaults from the front. The query plays no
    // part in the match. The handler is returned as a copy and runs after the lock is gone, so it
    // may itself call `on` or `requests` without a deadlock.
    Handler find_handler(const RecordedRequest& request) {
        std::lock_guard lock(mutex);
        for (auto route = routes.rbegin(); route != routes.rend(); ++route)
            if (route->method == request.method && path_matches(route->pattern, request.path))
                return route->handler;
        for (const auto& route : defaults)
            if (route.method == request.method && path_matches(route.pattern, request.path))
                return route.handler;
        return [](const RecordedRequest&) { return Reply::json(Map{{"error", "not found"}}, 404); };
    }

    // Sleeps for the delay unless the service is being torn down, in which case it returns at
    // once. The lock is given up while waiting, so other requests go on being served.
    void wait(std::chrono::milliseconds delay) {
        std::unique_lock lock(mutex);
        stopping_signal.wait_for(lock, delay, [&] { return stopping; });
    }

    // The request is recorded before its handler runs, so a test can see it while the reply is
    // still being delayed. The delay comes after the handler: the reply is already chosen when the
    // wait begins.
    void serve(const httplib::Request& raw, httplib::Response& out) {
        RecordedRequest request = record(raw);
        Reply reply = find_handler(request)(request);
        if (reply.delay.count() > 0) wait(reply.delay);
        out.status = reply.status;
        // The content type is set apart from the other headers because the library takes it
        // together with the body. JSON is the default, used unless the reply names another type.
        std::string content_type = "application/json";
        for (const auto& [name, value] : reply.headers) {
            if (same_name(name, "Content-Type"))
                content_type = value;
            else
                out.set_header(name, value);
        }
        // The special bodies return early, so the ordinary body is set only for a plain reply.
        if (reply.drop_connection) {
            // Promise a body, then fail to write it: the client sees the exchange break.
            out.set_content_provider(
                64, "application/json",
                [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
            return;
        }
        if (reply.endless) {
            // Chunks of JSON-looking text for as long as the client reads them.
            out.set_chunked_content_provider(
                content_type, [](std::size_t, httplib::DataSink& sink) {
                    // Built once and reused by later requests: one bracket and 65,536 spaces,
                    // 65,537 bytes in all. The array is never closed, so no amount of reading
                    // completes the document. A failed write returns false, which ends the stream.
                    static const std::string chunk = "[" + std::string(64 * 1024, ' ');
                    return sink.write(chunk.data(), chunk.size());
                });
            return;
        }
        // A 204 with an empty body is the one plain reply left without content, and so without a
        // content type. Other empty replies, a 304 among them, still pass through here.
        if (!reply.body.empty() || reply.status != 204) out.set_content(reply.body, content_type);
    }

    // Keeps the request as it was sent. "/api/x?a=1" is stored as path "/api/x", query "a=1" and
    // the decoded pair ("a", "1"); without a question mark the whole target is the path and the
    // query stays empty.
    RecordedRequest record(const httplib::Request& raw) {
        RecordedRequest request;
        request.method = raw.method;
        // The raw target is used because the library's own `path` is already decoded, which would
        // hide how the client escaped it.
        std::string_view target = raw.target;
        std::size_t question = target.find('?');
        request.path = std::string(target.substr(0, question));
        if (question != std::string_view::npos)
            request.query = std::string(target.substr(question + 1));
        request.query_params = parse_query(request.query);
        // The library adds these four entries about the connection to the headers; leaving them
        // out keeps the list to what the client sent.
        for (const auto& [name, value] : raw.headers)
            if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" &&
                name != "LOCAL_PORT")
                request.headers.emplace_back(name, value);
        request.body = raw.body;
        // The lock covers the append alone. The caller keeps its own copy, so clearing the log
        // does not disturb a request being served.
        std::lock_guard lock(mutex);
        received.push_back(request);
        return request;
    }
};

// Sends the handled methods through one handler, whatever the path, so that routing stays in
// `find_handler`. The handler and the listener thread hold a plain pointer to the state, which
// lives on the heap until the destructor has joined the thread.
FakeService::FakeService() : state_(std::make_unique<State>()) {
    auto handler = [state = state_.get()](const httplib::Request& request,
                                          httplib::Response& response) {
        state->serve(request, response);
    };
    state_->server.Get(".*", handler);
    state_->server.Post(".*", handler);
    state_->server.Delete(".*", handler);
    state_->server.Put(".*", handler);
    state_->server.Patch(".*", handler);
    // One request per connection: a worker is not kept busy by a client holding an idle connection
    // open, and a client's next request has to connect again.
    state_->server.set_keep_alive_max_count(1);
    // A client that stops sending or reading mid-request frees its worker after these, so a
    // broken test fails on its own instead of leaving the server (and the shard) waiting.
    state_->server.set_read_timeout(IO_DEADLINE);
    state_->server.set_write_timeout(IO_DEADLINE);
    // Binding before the thread starts makes the port known here, and lets a failure be thrown
    // while there is no thread to join.
    state_->port = state_->server.bind_to_any_port("127.0.0.1");
    if (state_->port <= 0) throw std::runtime_error("fake service: cannot bind to 127.0.0.1");
    // `listen_after_bind` blocks until the server is stopped, hence the thread.
    state_->listener = std::thread([state = state_.get()] { state->server.listen_after_bind(); });
    wait_until_listening();
}

// Keeps the constructor from returning before the server runs, so that a later `stop` has a
// running server to act on. The steady clock keeps the deadline independent of changes to the
// system time.
void FakeService::wait_until_listening() {
    const auto deadline = std::chrono::steady_clock::now() + START_DEADLINE;
    while (!state_->server.is_running()) {
        if (std::chrono::steady_clock::now() > deadline) {
            state_->server.stop();
            // An exception thrown from the constructor means the destructor will not run, and
            // destroying a joinable thread would end the process, so the join belongs here.
            state_->listener.join();
            throw std::runtime_error("fake service: the server did not start listening");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The order matters. The flag is set under the mutex so that a waiting reply cannot miss it
// between its check and its sleep, and the waiters are woken before the stop. Otherwise a reply
// with a ten-second delay could hold up the join for that long.
FakeService::~FakeService() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->stopping_signal.notify_all();
    state_->server.stop();
    if (state_->listener.joinable()) state_->listener.join();
}

std::string FakeService::url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

// Wraps the reply in a handler that returns a copy for each request. Naming `Handler` explicitly
// selects the other overload.
void FakeService::on(std::string method, std::string pattern, Reply reply) {
    on(std::move(method), std::move(pattern),
       Handler([reply = std::move(reply)](const RecordedRequest&) { return reply; }));
}

// Takes effect from the next lookup, also while the server is running. Earlier routes stay in the
// list behind the new one.
void FakeService::on(std::string method, std::string pattern, Handler handler) {
    std::lock_guard lock(state_->mutex);
    state_->routes.push_back({std::move(method), std::move(pattern), std::move(handler)});
}

// Returns a copy made under the lock, so the caller can go through it while further requests
// arrive.
std::vector<RecordedRequest> FakeService::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->received;
}

RecordedRequest FakeService::last() const {
    std::lock_guard lock(state_->mutex);
    // With nothing received, the running test is marked as failed but goes on with a blank
    // request, since `back` on an empty vector is undefined.
    if (state_->received.empty()) {
        ADD_FAILURE() << "the fake service received no request";
        return {};
    }
    return state_->received.back();
}

// Forgets the requests alone; the routes a test has added stay in force.
void FakeService::clear_requests() {
    std::lock_guard lock(state_->mutex);
    state_->received.clear();
}

// Repeated calls give the same address: the port is chosen on the first call, and the language
// makes that initialisation happen once even when threads call together.
std::string unreachable_url() {
    // The port stays bound, never listening, for the life of the process: connecting is refused,
    // and no server of a test running meanwhile can be handed the same port, as it could once
    // the socket were closed.
    static const int port = [] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port zero asks the kernel for a free port, which `getsockname` then reads back.
        address.sin_port = 0;
        socklen_t length = sizeof address;
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        return static_cast<int>(ntohs(address.sin_port));
    }();
    return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace tavrin::test
