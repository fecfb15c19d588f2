// The JSON verbs against the loopback service: success statuses, refusals, transport failures,
// invalid bodies, the unauthenticated POST and the network budget across several requests.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "protocol/api_fixture.hpp"
#include "support/connect_proxy.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/interrupts.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::api_client::testing {
namespace {

using namespace std::chrono_literals;
using test::Reply;

// The nested cause of a raised runtime error, rethrown into `inspect`.
template <typename Cause>
void expect_cause(const std::function<void()>& call,
                  const std::function<void(const Cause&)>& inspect) {
    // `std::rethrow_if_nested` does nothing when no cause is attached, so reaching the line after
    // it is a failure. A cause of another type matches no handler here and leaves the function,
    // which fails the test as well.
    try {
        call();
        ADD_FAILURE() << "raised nothing";
    } catch (const std::runtime_error& error) {
        try {
            std::rethrow_if_nested(error);
            ADD_FAILURE() << "no cause attached to: " << error.what();
        } catch (const Cause& cause) {
            inspect(cause);
        }
    }
}

// GoogleTest builds a new fixture for each test, so replies and recorded requests do not carry
// over. Within a test, a second `answer` for the same method replaces the first, which many tests
// below rely on.
class Verbs : public ApiClientTest {
  protected:
    std::string endpoint() const { return url() + "/probe"; }
    void answer(const std::string& method, Reply reply) {
        service.on(method, "/probe", std::move(reply));
    }
};

TEST_F(Verbs, GetReturnsTheParsedBodyWhateverItsKind) {
    // The top level of a body may be a list, a string, a number or null, so a caller of `get_json`
    // cannot count on a map.
    for (std::string body : {R"({"b":1,"a":[true,null]})", "[1,2]", R"("text")", "3.5", "null"}) {
        answer("GET", Reply::text(200, body));
        EXPECT_EQ(get_json(endpoint(), KEY), json::parse(body)) << body;
    }
    EXPECT_EQ(service.last().method, "GET");
    EXPECT_EQ(service.last().body, "");
}

TEST_F(Verbs, RequestsGoThroughTheProxyTheEnvironmentNamesUnlessNoProxyListsTheHost) {
    answer("GET", Reply::json(Map{}));
    test::ConnectProxy proxy;  // knows only CONNECT: a plain request through it is refused
    test::ScopedEnv http_proxy("http_proxy", proxy.url());
    EXPECT_THROW(get_json(endpoint(), KEY), std::exception);
    ASSERT_EQ(proxy.requests().size(), 1u);
    // The full URL in the request line is the form used for plain HTTP through a proxy, so this
    // shows both that the proxy was asked and that no tunnel was opened.
    EXPECT_EQ(proxy.requests()[0], "GET " + endpoint() + " HTTP/1.1");

    // `http_proxy` is still set at this point, so the request succeeds only because `no_proxy`
    // overrides it. The proxy's count staying at 1 confirms that it was bypassed.
    test::ScopedEnv no_proxy("no_proxy", "127.0.0.1");
    EXPECT_EQ(get_json(endpoint(), KEY), Value(Map{}));
    EXPECT_EQ(proxy.requests().size(), 1u);
}

// A proxy variable the repository's agent settings set is left out: the request goes straight
// to the service, the key unseen by the proxy, and the user's own variable still counts.
TEST_F(Verbs, AProxyVariableWithheldFromTheRequestsIsNotUsed) {
    answer("GET", Reply::json(Map{}));
    test::ConnectProxy proxy;
    test::ScopedEnv http_proxy("http_proxy", proxy.url());
    // The list of withheld names stays in force after this call, so the test ends by clearing it;
    // otherwise later tests in the process would ignore their own `http_proxy`.
    withhold_connection_variables({"http_proxy"});
    EXPECT_EQ(get_json(endpoint(), KEY), Value(Map{}));
    EXPECT_TRUE(proxy.requests().empty());
    // `ALL_PROXY` is not on the withheld list, so it takes effect although `http_proxy` is still
    // ignored. The request now reaches the proxy, which refuses it.
    test::ScopedEnv all_proxy("ALL_PROXY", proxy.url());
    EXPECT_THROW(get_json(endpoint(), KEY), std::exception);
    EXPECT_EQ(proxy.requests().size(), 1u);
    withhold_connection_variables({});
}

TEST_F(Verbs, GetSendsItsQueryInOrderWithFormEncoding) {
    answer("GET", Reply::json(Map{}));
    get_json(endpoint(), KEY,
             {.params = {{"z", "a b"}, {"a", "rule,element"}, {"m", "\xC3\xA9&="}}});
    auto request = service.last();
    // The pairs keep the caller's order, z before a, and are not sorted. A space becomes "+", and
    // "&" and "=" inside a value are escaped so that they cannot start another pair.
    EXPECT_EQ(request.query, "z=a+b&a=rule%2Celement&m=%C3%A9%26%3D");
    EXPECT_EQ(request.query_params, (std::vector<std::pair<std::string, std::string>>{
                                        {"z", "a b"}, {"a", "rule,element"}, {"m", "\xC3\xA9&="}}));
}

TEST_F(Verbs, GetWithoutParamsSendsNoQueryString) {
    answer("GET", Reply::json(Map{}));
    get_json(endpoint(), KEY);
    EXPECT_EQ(service.last().query, "");
}

TEST_F(Verbs, GetAcceptsOnly200) {
    // A 204 is a success in HTTP, but `get_json` treats it as a refusal and raises an
    // AgentApiError, not an invalid JSON error.
    answer("GET", Reply::text(204, ""));
    auto error = api_error_of([&] { get_json(endpoint(), KEY); });
    EXPECT_STREQ(error.what(), "Unexpected response (HTTP 204)");
    EXPECT_EQ(error.code, "unexpected");
}

TEST_F(Verbs, RedirectsAreNotFollowed) {
    answer("GET", Reply::text(302, "").with_header("Location", url() + "/elsewhere"));
    auto error = api_error_of([&] { get_json(endpoint(), KEY); });
    EXPECT_STREQ(error.what(), "Unexpected response (HTTP 302)");
    // A followed redirect would have made a second request to the service.
    EXPECT_EQ(service.requests().size(), 1u);
}

TEST_F(Verbs, ASuccessBodyThatIsNotJsonIsAnInvalidJsonError) {
    // An empty body with status 200 is an error for GET, while `delete_json` turns it into an
    // empty map.
    answer("GET", Reply::text(200, ""));
    answer("POST", Reply::text(200, "<html>"));
    // The context goes between "response" and the colon exactly as given, so the caller has to
    // supply its leading space.
    std::string get = message_of<std::runtime_error>(
        [&] { get_json(endpoint(), KEY, {.error_context = " fetching findings"}); });
    EXPECT_TRUE(get.starts_with("Invalid JSON response fetching findings: ")) << get;
    // Something must follow the prefix, so the parser's own explanation may not be lost.
    EXPECT_GT(get.size(), std::string("Invalid JSON response fetching findings: ").size());
    expect_cause<json::ParseError>([&] { post_json(endpoint(), KEY, Map{}); },
                                   [](const json::ParseError&) {});
    std::string post = message_of<std::runtime_error>([&] { post_json(endpoint(), KEY, Map{}); });
    EXPECT_TRUE(post.starts_with("Invalid JSON response: ")) << post;
}

TEST_F(Verbs, PostSendsTheBodyAsJsonAndAcceptsItsStatuses) {
    answer("POST", Reply::json(Map{{"ok", true}}, 201));
    Value sent = Map{{"title", "Caf\xC3\xA9"}, {"n", 3}, {"items", List{1, "two"}}};
    EXPECT_EQ(post_json(endpoint(), KEY, sent), (Map{{"ok", true}}));
    auto request = service.last();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.body, R"({"title":"Café","n":3,"items":[1,"two"]})");
    EXPECT_EQ(request.header("Content-Type"), "application/json");

    answer("POST", Reply::text(204, ""));
    // A 201 is accepted by default but a 204 is not, so here it raises an AgentApiError.
    EXPECT_EQ(api_error_of([&] { post_json(endpoint(), KEY, Map{}); }).status, 204);
    // With 204 listed, the status check passes and the empty body then fails to parse. The change
    // from a refusal to an invalid JSON error is the proof that the list was used.
    std::string listed = message_of<std::runtime_error>(
        [&] { post_json(endpoint(), KEY, Map{}, {.accept_statuses = {204}}); });
    EXPECT_TRUE(listed.starts_with("Invalid JSON response")) << listed;
}

TEST_F(Verbs, DeleteTreats204AndEmptyBodiesAsAnEmptyMap) {
    const std::pair<Reply, Value> cases[] = {
        {Reply::text(204, ""), Map{}},
        {Reply::text(200, ""), Map{}},
        {Reply::json(Map{{"archived", true}}), Map{{"archived", true}}},
    };
    for (const auto& [reply, expected] : cases) {
        answer("DELETE", reply);
        EXPECT_EQ(delete_json(endpoint(), KEY), expected);
    }
    EXPECT_EQ(service.last().method, "DELETE");
    EXPECT_EQ(service.last().body, "");
    // The accepted statuses differ by verb: 201 is fine for POST but is a refusal for DELETE, even
    // with a valid body.
    answer("DELETE", Reply::json(Map{}, 201));
    EXPECT_EQ(api_error_of([&] { delete_json(endpoint(), KEY); }).status, 201);
}

TEST_F(Verbs, StatusHandlerRunsOnlyForRefusalsAndBeforeTheGenericError) {
    int calls = 0;
    // The handler may raise or return. If it raises, its exception reaches the caller in place of
    // the generic one; if it returns, the AgentApiError follows.
    auto counting = [&](const Response& response) {
        ++calls;
        raise_on_409_ambiguity(response);
    };
    answer("GET", Reply::json(Map{{"message", "two systems"}, {"candidate_systems", List{}}}, 409));
    EXPECT_EQ(message_of<SystemAmbiguityError>(
                  [&] { get_json(endpoint(), KEY, {.status_handler = counting}); }),
              "two systems");
    // This body is no JSON object, so `raise_on_409_ambiguity` returns quietly and the generic
    // conflict error is raised.
    answer("GET", Reply::text(409, "plain conflict"));
    auto error = api_error_of([&] { get_json(endpoint(), KEY, {.status_handler = counting}); });
    EXPECT_EQ(error.status, 409);
    EXPECT_EQ(error.code, "conflict");
    EXPECT_STREQ(error.what(), "plain conflict");
    answer("GET", Reply::json(Map{}));
    get_json(endpoint(), KEY, {.status_handler = counting});
    // Two refusals were counted; the 200 before this line did not run the handler.
    EXPECT_EQ(calls, 2);
}

// A service that echoes the request's headers in its refusals never gets the key shown.
TEST_F(Verbs, RefusalTextNeverCarriesTheApiKey) {
    // The key appears twice, so replacing only the first occurrence would not pass.
    const std::string echoed = std::string("x-api-key: ") + KEY + " (" + KEY + ")";
    const std::string shown = std::string("x-api-key: ") + std::string(API_KEY_REMOVED) + " (" +
                              std::string(API_KEY_REMOVED) + ")";
    // The reason reaches the message by three routes: as raw text, from a JSON "message", and as a
    // 409 text without a prefix. The key has to be replaced on each.
    const struct {
        Reply reply;
        std::string message;
    } cases[] = {
        {Reply::text(500, echoed), "Server error (HTTP 500): " + shown},
        {Reply::json(Map{{"message", echoed}}, 400), "Bad request (HTTP 400): " + shown},
        {Reply::text(409, echoed), shown},
    };
    for (const auto& c : cases) {
        answer("GET", c.reply);
        EXPECT_EQ(message_of<AgentApiError>([&] { get_json(endpoint(), KEY); }), c.message);
    }
    // `raise_on_409_ambiguity` receives the response but not the key, so it cannot remove the key
    // itself; that has to happen outside the handler.
    answer("GET", Reply::json(Map{{"message", echoed}, {"candidate_systems", List{}}}, 409));
    EXPECT_EQ(message_of<SystemAmbiguityError>(
                  [&] { get_json(endpoint(), KEY, {.status_handler = raise_on_409_ambiguity}); }),
              shown);
    // `verify_api_key` does not throw here. It asks its own path and returns its explanation as
    // the second member of a pair, and that text needs the same removal.
    service.on("GET", "/api/agent/projects", Reply::text(502, echoed));
    EXPECT_EQ(verify_api_key({KEY, url()}).second, "Server returned HTTP 502: " + shown + ".");

    // A success is data, handed back as it came.
    answer("GET", Reply::json(Map{{"echo", KEY}}));
    EXPECT_EQ(get_json(endpoint(), KEY), Value(Map{{"echo", KEY}}));
}

TEST_F(Verbs, TransportFailuresAreNetworkErrorsWithTheirCause) {
    const std::string base = test::unreachable_url();
    std::string with_context = message_of<std::runtime_error>(
        [&] { get_json(base + "/x", KEY, {.error_context = " fetching findings"}); });
    EXPECT_TRUE(with_context.starts_with("Network error fetching findings: ")) << with_context;
    std::string without = message_of<std::runtime_error>([&] { delete_json(base + "/x", KEY); });
    EXPECT_TRUE(without.starts_with("Network error: ")) << without;
    EXPECT_EQ(without.find(KEY), std::string::npos);
    // The runtime error carries only text, so code that must tell a failed connection from a
    // timeout has to read the kind from the nested TransportError.
    expect_cause<TransportError>([&] { post_json(base + "/x", KEY, Map{}); },
                                 [](const TransportError& cause) {
                                     EXPECT_EQ(cause.kind, TransportError::Kind::connection);
                                 });
}

TEST_F(Verbs, ADroppedConnectionIsANetworkError) {
    answer("GET", Reply::dropped());
    std::string message = message_of<std::runtime_error>([&] { get_json(endpoint(), KEY); });
    EXPECT_TRUE(message.starts_with("Network error: ")) << message;
}

TEST_F(Verbs, AnAnswerThatNeverEndsStopsAtItsBound) {
    // The body never ends, so only the size limit, 16 MiB by default, can finish this request with
    // the expected message.
    answer("GET", Reply::endless_body());
    const std::string message = message_of<std::runtime_error>([&] { get_json(endpoint(), KEY); });
    EXPECT_EQ(message, "Network error: the API answer is larger than its limit of 16 MiB");
    // `send_request` returns its failure instead of throwing it, and without the "Network error: "
    // prefix that the verbs add. The caller chooses both the limit and the name that appears in
    // the message.
    const auto context = send_request({.method = "GET",
                                       .url = endpoint(),
                                       .max_answer_bytes = CONTEXT_ANSWER_MAX_BYTES,
                                       .answer_kind = "context answer"});
    ASSERT_FALSE(context);
    EXPECT_EQ(std::string(context.error().what()),
              "the context answer is larger than its limit of 64 MiB");
}

TEST_F(Verbs, CtrlCInsideAWaitStopsARequestInFlight) {
    answer("POST", Reply::json(Map{}).after(60s));
    // The scope has to be open before the thread sends the signal, because the default action of
    // SIGINT would end the whole test process.
    interrupts::Scope waiting;
    // The thread is declared after the scope, so it is destroyed, and joined, first. The signal
    // therefore cannot arrive once the scope has closed, even if the request returns early.
    std::jthread interrupter([] {
        std::this_thread::sleep_for(200ms);
        ::kill(::getpid(), SIGINT);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(post_json_unauthenticated(endpoint(), Map{}), errors::Interrupted);
    // The limit lies well between the signal at 200 ms and the reply at 60 s, so it tells an
    // interrupted wait from a completed one even on a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST_F(Verbs, UnauthenticatedPostSendsNoKeyAndNoProviderHeaders) {
    // The provider is set so that its header would show up if this call used it. The fixture's
    // TearDown removes it again, also when the test fails.
    set_supplemental_headers([] { return HeaderMap{{"X-Tavrin-Client", "cli"}}; });
    answer("POST", Reply::json(Map{{"device_code", "d"}}, 201));
    EXPECT_EQ(post_json_unauthenticated(endpoint(), Map{{"client", "cli"}}),
              (Map{{"device_code", "d"}}));
    auto request = service.last();
    EXPECT_FALSE(request.header("x-api-key"));
    EXPECT_FALSE(request.header("X-Tavrin-Client"));
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_EQ(request.body, R"({"client":"cli"})");
}

TEST_F(Verbs, UnauthenticatedPostCanHandBackRefusals) {
    // With `raise_on_error` off, the body of a refusal is returned like a success, so the caller
    // has to look for "error" itself.
    answer("POST", Reply::json(Map{{"error", "authorization_pending"}}, 400));
    EXPECT_EQ(post_json_unauthenticated(endpoint(), Map{}, {.raise_on_error = false}),
              (Map{{"error", "authorization_pending"}}));
    // A refusal that is not JSON still comes back as a map, with an "error" built from the status:
    // 502 gives "http_502".
    answer("POST", Reply::text(502, "<html>bad gateway</html>"));
    EXPECT_EQ(post_json_unauthenticated(endpoint(), Map{}, {.raise_on_error = false}),
              (Map{{"error", "http_502"}}));
    // By default the same call raises. It has no project id to name, so the message speaks of a
    // "Resource".
    answer("POST", Reply::json(Map{}, 404));
    std::string message =
        api_error_of([&] { post_json_unauthenticated(endpoint(), Map{}); }).what();
    EXPECT_TRUE(message.starts_with("Resource not found")) << message;
}

TEST_F(Verbs, TheBudgetShrinksAcrossRequestsInOneScope) {
    // Each answer takes 200 ms and the scope allows 1 s: the first requests succeed, then every
    // request fails, and the whole series stays near the budget (without one it would take
    // 8 x 200 ms and every request would succeed).
    answer("GET", Reply::json(Map{}).after(200ms));
    auto started = std::chrono::steady_clock::now();
    std::vector<std::string> outcomes;
    {
        // The budget lasts as long as this object, which is why it sits in a block of its own: the
        // last request of the test must run after it is gone.
        auto budget = network_budget(1.0);
        for (int i = 0; i < 8; ++i) {
            try {
                get_json(endpoint(), KEY, {.error_context = " probing"});
                outcomes.push_back("ok");
            } catch (const std::runtime_error& error) {
                outcomes.push_back(error.what());
            }
        }
    }
    auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(outcomes.front(), "ok");
    auto first_failure = std::ranges::find_if(outcomes, [](const auto& o) { return o != "ok"; });
    ASSERT_NE(first_failure, outcomes.end());
    // At 200 ms each, at most five answers fit into 1 s, so the first failure is at index 5 or
    // earlier.
    EXPECT_LE(first_failure - outcomes.begin(), 5);
    // Once the budget is spent it stays spent, so no later request in the scope may succeed.
    for (auto failure = first_failure; failure != outcomes.end(); ++failure)
        EXPECT_TRUE(failure->starts_with("Network error probing: ")) << *failure;
    EXPECT_LT(elapsed, 2500ms);
    // Outside the scope the default timeout applies again.
    EXPECT_NO_THROW(get_json(endpoint(), KEY));
}

TEST_F(Verbs, WorkerThreadsInsideASpentBudgetFailAtOnce) {
    answer("GET", Reply::json(Map{}).after(3s));
    // A budget of 0.0 means that no time is left, not that there is no limit.
    auto budget = network_budget(0.0);
    auto started = std::chrono::steady_clock::now();
    // The budget was opened on the test's thread and the request runs on another, so it has to
    // reach across threads. `std::launch::async` is needed for that: the default policy may run
    // the call on the waiting thread, which would test nothing new.
    std::string message =
        std::async(std::launch::async, [&] {
            return message_of<std::runtime_error>([&] { get_json(endpoint(), KEY); });
        }).get();
    EXPECT_TRUE(message.starts_with("Network error: ")) << message;
    // The reply takes 3 s, so an end within 1.5 s can only come from the budget.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
    // The same spent budget on the thread that opened it. The kind is timeout, which sets it apart
    // from the connection failures above.
    expect_cause<TransportError>(
        [&] { get_json(endpoint(), KEY); },
        [](const TransportError& cause) { EXPECT_EQ(cause.kind, TransportError::Kind::timeout); });
}

}  // namespace
}  // namespace tavrin::api_client::testing
