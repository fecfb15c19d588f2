// The network budget, the supplemental-header provider, the request headers on the wire and the
// guards that keep outside values out of URL paths.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <set>

#include "protocol/api_fixture.hpp"
#include "support/manual_clock.hpp"

namespace tavrin::api_client::testing {
namespace {

using namespace std::chrono_literals;

// The result is a set, so arrival order and repeated headers don't show in it. Names keep the
// spelling the recorded request holds, so comparing against it is case-sensitive.
std::set<std::string> header_names(const test::RecordedRequest& request) {
    std::set<std::string> names;
    for (const auto& [name, value] : request.headers) names.insert(name);
    return names;
}

// ---------------------------------------------------------------------------------------------
// Network budget

TEST(NetworkBudget, TimeoutIsTheDefaultOutsideABudgetAndAgainAfterIt) {
    test::ManualClock clock;
    EXPECT_EQ(request_timeout(), API_TIMEOUT);
    {
        auto budget = network_budget(2.0, clock);
        // 200 ms gone from a budget of 2.0 s leaves 1.8 s, which lies between the two bounds
        // checked next.
        clock.advance(200ms);
        double first = request_timeout();
        EXPECT_LE(first, 2.0);
        EXPECT_GT(first, 1.5);
    }
    // The literal is used here while the first check uses API_TIMEOUT. Together they hold the
    // default at 30 seconds, so changing the constant alone makes this test fail.
    EXPECT_EQ(request_timeout(), 30.0);
}

TEST(NetworkBudget, TimeoutIsTheTimeLeftAndStopsAtTheFloor) {
    test::ManualClock clock;
    auto budget = network_budget(10.0, clock);
    clock.advance(50ms);
    const double left = request_timeout();
    // 10.0 s less 50 ms is 9.95 s. The tolerance only absorbs rounding in the floating-point
    // arithmetic.
    EXPECT_NEAR(left, 9.95, 1e-9);
    EXPECT_LT(left, 9.96);

    // This budget opens while the 10 s one is still open, and the innermost budget decides. Its
    // 0.05 s are overdrawn by 50 ms after the advance, so the answer is the floor, neither a
    // negative time nor what the outer budget has left.
    auto short_budget = network_budget(0.05, clock);
    clock.advance(100ms);
    EXPECT_EQ(request_timeout(), BUDGET_FLOOR);
}

TEST(NetworkBudget, ZeroOrNegativeLengthGivesTheFloor) {
    // No clock is passed, but the outcome doesn't depend on timing: with a length of zero or less
    // the deadline has passed at the moment of opening. The literal also fixes the floor at one
    // millisecond.
    for (double length : {0.0, -5.0}) {
        auto budget = network_budget(length);
        EXPECT_EQ(request_timeout(), 0.001) << length;
    }
}

TEST(NetworkBudget, InnerScopeCountsFromItsOwnOpeningAndTheOuterOneResumes) {
    test::ManualClock clock;
    auto outer = network_budget(0.2, clock);
    clock.advance(250ms);
    ASSERT_EQ(request_timeout(), BUDGET_FLOOR);  // the outer deadline has passed
    {
        auto inner = network_budget(5.0, clock);
        EXPECT_GT(request_timeout(), 4.0);  // not capped by the spent outer budget
        EXPECT_LE(request_timeout(), 5.0);
    }
    // Closing the inner scope brings back the outer deadline as it was. The time spent inside
    // neither extends nor restarts the outer budget, which was overdrawn before the inner one
    // opened.
    EXPECT_EQ(request_timeout(), BUDGET_FLOOR);
}

TEST(NetworkBudget, InnerScopeNeverExceedsItsOwnLength) {
    auto outer = network_budget(5.0);
    {
        auto inner = network_budget(2.0);
        EXPECT_LE(request_timeout(), 2.0);
    }
    // This test has no manual clock, so real time passes, and the bound leaves almost a second for
    // a slow machine. A value above 4.0 also can't come from the 2.0 s inner budget, so it shows
    // that the outer one is back.
    EXPECT_GT(request_timeout(), 4.0);
}

TEST(NetworkBudget, AnErrorLeavingTheScopeRestoresThePreviousBudget) {
    // The budget lives inside the block given to the macro, so stack unwinding destroys it before
    // the exception is caught. The timeout read afterwards therefore shows what its destructor
    // restored.
    EXPECT_THROW(
        {
            auto budget = network_budget(1.0);
            throw std::runtime_error("boom");
        },
        std::runtime_error);
    EXPECT_EQ(request_timeout(), API_TIMEOUT);
}

TEST(NetworkBudget, WorkerThreadsTakeTheirTimeoutFromTheOpenBudget) {
    auto budget = network_budget(1.0);
    // The async policy forces a separate thread. With a deferred launch the lambda would run on
    // this thread inside get(), and the test would say nothing about workers. A budget kept in
    // thread-local storage would give the worker the 30 s default and fail the first check.
    double seen = std::async(std::launch::async, [] { return request_timeout(); }).get();
    EXPECT_LE(seen, 1.0);
    EXPECT_GT(seen, BUDGET_FLOOR);
}

// ---------------------------------------------------------------------------------------------
// Headers

TEST_F(ApiClientTest, RequestsCarryExactlyTheThreeApiHeaders) {
    // A missing function, one that returns no map and one that returns an empty map must all give
    // the same request on the wire.
    for (SupplementalHeadersFn provider :
         {SupplementalHeadersFn{}, SupplementalHeadersFn([] { return std::nullopt; }),
          SupplementalHeadersFn([] { return HeaderMap{}; })}) {
        set_supplemental_headers(provider);
        fetch_tech_stack(12, {KEY, url()});
        auto request = service.last();
        // The whole set is compared, so an additional header fails the test as surely as a missing
        // one. Host is the fourth name because HTTP/1.1 requires it, not because it belongs to the
        // API headers.
        EXPECT_EQ(header_names(request),
                  (std::set<std::string>{"Host", "x-api-key", "Content-Type", "Accept"}));
        EXPECT_EQ(request.header("x-api-key"), KEY);
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        EXPECT_EQ(request.header("Accept"), "application/json");
    }
}

TEST(ApiHeaders, KeepOrderAndTheKeyUnchanged) {
    // HeaderMap compares as a sequence of pairs, so the order of the three entries counts. The
    // spaces around the key must survive, which means no trimming happens on the way.
    EXPECT_EQ(make_api_headers(" k "), (HeaderMap{{"x-api-key", " k "},
                                                  {"Content-Type", "application/json"},
                                                  {"Accept", "application/json"}}));
    EXPECT_EQ(make_api_headers("")[0], (std::pair<std::string, std::string>{"x-api-key", ""}));
}

TEST_F(ApiClientTest, ProviderHeadersAreAddedAndMayReplaceTheKey) {
    // The provider writes the key header in capitals while the built-in one is lower-case. The
    // value expected below depends on header names being matched without regard to case.
    set_supplemental_headers([] {
        return HeaderMap{{"X-Tavrin-Client", "cli/1.0"}, {"X-API-KEY", "from-provider"}};
    });
    fetch_guardrails(12, {KEY, url()});
    auto request = service.last();
    EXPECT_EQ(request.header("X-Tavrin-Client"), "cli/1.0");
    EXPECT_EQ(request.header("x-api-key"), "from-provider");
}

TEST_F(ApiClientTest, PerCallHeadersWinOverProviderHeaders) {
    set_supplemental_headers([] {
        return HeaderMap{{"X-Agent-Session", "provider"}, {"X-Tavrin-Client", "cli"}};
    });
    // The per-call header differs in case from the provider's and still has to win. Merging goes
    // name by name: X-Tavrin-Client, which the call doesn't set, keeps the provider's value. The
    // empty list of attestations still produces a request, which the checks below read.
    upload_attestations({KEY, url()}, 12, List{},
                        {.extra_headers = HeaderMap{{"x-agent-session", "per-call"}}});
    auto request = service.last();
    EXPECT_EQ(request.header("X-Agent-Session"), "per-call");
    EXPECT_EQ(request.header("X-Tavrin-Client"), "cli");
}

TEST_F(ApiClientTest, AFailingProviderIsLoggedOncePerRequestAndTheRequestStillGoesOut) {
    // The return type must be spelled out. A lambda that only throws would be deduced as returning
    // void, which the provider type can't accept.
    set_supplemental_headers(
        []() -> std::optional<HeaderMap> { throw std::runtime_error("provider broke"); });
    std::string logged = log_of([&] {
        fetch_tech_stack(12, {KEY, url()});
        fetch_guardrails(12, {KEY, url()});
    });
    EXPECT_EQ(service.requests().size(), 2u);
    EXPECT_EQ(service.last().header("x-api-key"), KEY);
    std::size_t lines = 0;
    // Each search restarts one character after the previous hit, so every occurrence is counted
    // exactly once.
    for (auto at = logged.find("Supplemental headers function failed"); at != std::string::npos;
         at = logged.find("Supplemental headers function failed", at + 1))
        ++lines;
    // Two requests give two lines: a failure neither silences the provider for the next request
    // nor gets logged twice for the same one.
    EXPECT_EQ(lines, 2u);
    EXPECT_NE(logged.find("provider broke"), std::string::npos);
}

TEST_F(ApiClientTest, AClearedProviderIsNoLongerAsked) {
    std::atomic<int> calls = 0;
    // The lambda holds a reference to the local counter, so it must not be called after the test
    // returns. The clearing call further down also ends that dependency. The counter is atomic, so
    // counting is well defined whichever thread asks the provider.
    set_supplemental_headers([&] {
        ++calls;
        return HeaderMap{{"X-Tavrin-Client", "cli"}};
    });
    fetch_tech_stack(12, {KEY, url()});
    EXPECT_EQ(calls, 1);
    set_supplemental_headers({});
    fetch_tech_stack(12, {KEY, url()});
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(service.last().header("X-Tavrin-Client"));
}

// A loopback listener that takes one request, answers it with `answer` ("{}" unless given) and
// closes the connection. However the caller's request ends (answered, refused, never sent, or
// by throwing), the listener stops when the object goes, so nothing waits for a connection that
// will not come.
class OneRequestListener {
  public:
    explicit OneRequestListener(
        std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}")
        : answer_(std::move(answer)) {
        // Zero initialisation leaves the port at 0, which lets the system pick a free one, so
        // parallel test runs don't collide. The getsockname() call after the bind reads the chosen
        // port back for the URL.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        ::listen(fd_, 1);
        url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
        // The socket is already listening here, so a client that connects before the thread
        // reaches accept() waits in the backlog instead of being refused. The descriptor and the
        // answer are captured by value, so the thread never touches members of this object.
        received_ = std::async(std::launch::async,
                               [fd = fd_, answer = answer_] { return serve_one(fd, answer); });
    }
    ~OneRequestListener() {
        // The thread has to finish before the descriptor is closed. Otherwise the number could be
        // reused for another file while accept() is still working with it.
        stop();
        ::close(fd_);
    }
    // A copy would close the same descriptor a second time. Declaring these also suppresses the
    // implicit moves, so the object stays where it was built.
    OneRequestListener(const OneRequestListener&) = delete;
    OneRequestListener& operator=(const OneRequestListener&) = delete;

    const std::string& url() const { return url_; }
    // The raw request, once the caller's request is over; empty when none came.
    std::string request() {
        // Stopping first guarantees that get() returns even if nobody connected. The future gives
        // up its result on the first get(), so call this method at most once per object.
        stop();
        return received_.get();
    }

  private:
    static std::string serve_one(int listener, const std::string& answer) {
        const int connection = ::accept(listener, nullptr, nullptr);
        // accept() fails once stop() has shut the listener down, which is how a call that never
        // connected turns into an empty text.
        if (connection < 0) return "";
        // Each recv() waits ten seconds at most, so a client that connects and then goes silent
        // can't hold up the thread, and with it the destructor, for ever.
        const timeval limit{10, 0};
        ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string text;
        char buffer[4096];
        // The headers may arrive in several pieces, so the blank line that ends them is searched
        // for in everything collected so far, not just in the latest chunk. Reading stops there,
        // so a request body is not reliably part of the text.
        while (text.find("\r\n\r\n") == std::string::npos) {
            ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
            // Zero means the peer closed its side, and a negative value is an error or the time
            // limit. Whatever arrived until then is kept, and the answer is still sent.
            if (got <= 0) break;
            text.append(buffer, static_cast<std::size_t>(got));
        }
        ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(connection);
        return text;
    }
    // Wakes an accept() still waiting; a connection already taken is not affected.
    void stop() {
        ::shutdown(fd_, SHUT_RDWR);
        // After request() has taken the result the future is no longer valid, and waiting on it
        // would be undefined. The destructor reaches this point in exactly that state.
        if (received_.valid()) received_.wait();
    }

    std::string answer_;
    // The initialiser runs before the constructor body, so the body can bind the socket at once.
    // SOCK_CLOEXEC keeps programs started by other tests from inheriting it.
    int fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::string url_;
    std::future<std::string> received_;
};

// The packaged test server drops headers with empty values, so this one reads the raw request.
std::string raw_request_of(const std::function<void(const std::string& url)>& call) {
    OneRequestListener listener;
    call(listener.url());
    return listener.request();
}

TEST(RawRequest, ACallThatThrowsOrNeverConnectsEndsTheWait) {
    EXPECT_THROW(raw_request_of([](const std::string&) { throw std::runtime_error("refused"); }),
                 std::runtime_error);
    EXPECT_EQ(raw_request_of([](const std::string&) {}), "");
}

TEST_F(ApiClientTest, AnEmptyKeyIsSentAsAnEmptyHeaderValue) {
    std::string raw = raw_request_of([](const std::string& base) {
        fetch_tech_stack(1, {"", base});
    });
    // The line break in front ties the name to the start of a line, and the one directly behind
    // the colon admits no value, not even a space.
    EXPECT_NE(raw.find("\r\nx-api-key:\r\n"), std::string::npos) << raw;
    EXPECT_EQ(raw.find("Expect:"), std::string::npos) << raw;
    EXPECT_EQ(raw.find("User-Agent"), std::string::npos) << raw;
}

// ---------------------------------------------------------------------------------------------
// The answer bound a budget carries

// Inside a budget that bounds answers, a longer answer is a failed exchange that names the
// bound, whichever way it arrives; a request's own smaller bound stays; a budget without a bound
// and the end of the budget give every request its own bound back.
TEST_F(ApiClientTest, ABudgetsAnswerBoundDropsLongerAnswersWhileItIsOpen) {
    // One byte over the bound, and the wrapping of each reply adds a few more. The same text has
    // to come back whole at the end, when no budget lowers the bound.
    const std::string over_the_bound(HOOK_ANSWER_MAX_BYTES + 1, 'x');
    service.on("GET", "/probe/sized", test::Reply::text(200, "\"" + over_the_bound + "\""));
    service.on("GET", "/probe/endless", test::Reply::endless_body());
    service.on("GET", "/api/state/12/declarative",
               test::Reply::text(200, "padding: " + over_the_bound + "\n")
                   .with_header("ETag", "\"tavrinstate-2\""));
    const auto get = [&](const std::string& path) {
        return message_of<std::runtime_error>([&] { get_json(url() + path, KEY); });
    };
    const std::string hook_bound =
        "Network error: the API answer is larger than its limit of 4 MiB";
    {
        // The time allowed is the ordinary default, so the size bound is what differs from a plain
        // request.
        const NetworkBudget budget(API_TIMEOUT, HOOK_ANSWER_MAX_BYTES);
        EXPECT_EQ(get("/probe/sized"), hook_bound) << "a length announced past the bound";
        EXPECT_EQ(get("/probe/endless"), hook_bound) << "an answer that never ends";
        // Unlike get_json, this call doesn't throw when an exchange fails. It reports status 0 for
        // the artifact, with no content, and doesn't hand back the entity tag that was sent as if
        // it were still current.
        const DeclarativeState state = fetch_declarative_state_detailed(
            12, {KEY, url()},
            {.etags = EntityTags{{"tavrinstate", "\"tavrinstate-1\""}},
             .artifact_names = std::vector<std::string>{"tavrinstate"}});
        EXPECT_EQ(state.statuses.at("tavrinstate"), 0) << "a failed fetch";
        EXPECT_FALSE(state.content.begin()->second);
        EXPECT_TRUE(state.etags.empty());
    }
    {
        // The same endless answer now ends at 16 MiB, so the limit and its message come from the
        // open budget and not from a fixed number.
        const NetworkBudget budget(API_TIMEOUT, CONTEXT_ANSWER_MAX_BYTES);
        EXPECT_EQ(get("/probe/endless"),
                  "Network error: the API answer is larger than its limit of 16 MiB");
    }
    {
        const NetworkBudget budget(API_TIMEOUT);
        EXPECT_EQ(get_json(url() + "/probe/sized", KEY), Value(over_the_bound));
    }
    EXPECT_EQ(get_json(url() + "/probe/sized", KEY), Value(over_the_bound));
    const DeclarativeState after = fetch_declarative_state_detailed(
        12, {KEY, url()}, {.artifact_names = std::vector<std::string>{"tavrinstate"}});
    EXPECT_EQ(after.statuses.at("tavrinstate"), 200);
    EXPECT_EQ(after.etags.at("tavrinstate"), "\"tavrinstate-2\"");
}

// An answer whose announced length passes the bound ends before its body is read: this one
// announces 60 MiB, sends a few bytes and closes, which a transfer that read on would report as
// a body cut short.
TEST(AnswerBound, AnAnswerAnnouncingALongerBodyEndsBeforeItIsRead) {
    OneRequestListener listener("HTTP/1.1 200 OK\r\nContent-Length: 62914560\r\n\r\n{\"a\": ");
    const NetworkBudget budget(API_TIMEOUT, HOOK_ANSWER_MAX_BYTES);
    EXPECT_EQ(message_of<std::runtime_error>([&] { get_json(listener.url() + "/probe", KEY); }),
              "Network error: the API answer is larger than its limit of 4 MiB");
}

// ---------------------------------------------------------------------------------------------
// Path guards

TEST(SafePathSegment, RefusesSeparatorsTraversalAndUrlSyntax) {
    // The second member is the full message. The value is quoted with its backslashes doubled, in
    // single quotes unless it contains one itself, as it's/x does. Two dots in a row are refused
    // anywhere in the value, not only when they are all of it.
    const std::pair<std::string, std::string> refused[] = {
        {"a/b", "domain contains invalid characters: 'a/b'"},
        {"a\\b", "domain contains invalid characters: 'a\\\\b'"},
        {"..", "domain contains invalid characters: '..'"},
        {"a..b", "domain contains invalid characters: 'a..b'"},
        {"x?y", "domain contains invalid characters: 'x?y'"},
        {"x#y", "domain contains invalid characters: 'x#y'"},
        {"50%", "domain contains invalid characters: '50%'"},
        {"it's/x", "domain contains invalid characters: \"it's/x\""},
    };
    for (const auto& [value, message] : refused)
        EXPECT_EQ(message_of<std::invalid_argument>([&] { safe_path_segment(value, "domain"); }),
                  message);
    // Accepted values come back unchanged, without percent-encoding: the space in "a b" is still a
    // space.
    for (std::string value : {"a.b", ".", "", "a b"})
        EXPECT_EQ(safe_path_segment(value, "domain"), value);
}

TEST(PathId, AcceptsAsciiDigitsOnly) {
    EXPECT_EQ(path_id(42, "project"), "42");
    EXPECT_EQ(path_id(std::string("42"), "project"), "42");
    // The text is checked but not converted to a number, so leading zeros survive into the path.
    EXPECT_EQ(path_id(std::string("007"), "project"), "007");
    // An Id holds either an integer or a text, and the message shows which: -1 stands bare while
    // '12a' is quoted. Rows with no expected message are checked for the common prefix only.
    const std::pair<Id, std::string> refused[] = {
        {std::string(""), "Invalid project id: ''"},
        {std::int64_t{-1}, "Invalid project id: -1"},
        {std::string("12a"), "Invalid project id: '12a'"},
        {std::string(" 12"), "Invalid project id: ' 12'"},
        {std::string("1/../2"), "Invalid project id: '1/../2'"},
        {std::string("\xD9\xA1\xD9\xA2"), ""},  // Arabic-Indic digits
        {std::string("\xEF\xBC\x91"), ""},      // full-width digit one
    };
    for (const auto& [value, message] : refused) {
        std::string got = message_of<std::invalid_argument>([&] { path_id(value, "project"); });
        if (!message.empty()) {
            EXPECT_EQ(got, message);
        }
        EXPECT_TRUE(got.starts_with("Invalid project id: ")) << got;
    }
}

TEST(ScopedPath, BuildsScopedRoutesAndRefusesTheRest) {
    // Team is the one scope here that works without an ID, and it then gives the unscoped route.
    // Project and system without one are refused below.
    EXPECT_EQ(scoped_path("team", std::nullopt, "rules"), "/rules");
    EXPECT_EQ(scoped_path("team", Id{3}, "rules"), "/teams/3/rules");
    EXPECT_EQ(scoped_path("project", Id{12}, "memories"), "/projects/12/memories");
    EXPECT_EQ(scoped_path("system", Id{std::string("7")}, "skills"), "/systems/7/skills");
    // Scope names are matched exactly, so Team is not team. An unknown scope is refused even when
    // a valid ID comes with it, and a malformed ID fails with the same message path_id gives.
    const std::tuple<std::string, std::optional<Id>, std::string> refused[] = {
        {"project", std::nullopt, "project scope requires an ID"},
        {"system", std::nullopt, "system scope requires an ID"},
        {"personal", std::nullopt, "Invalid hosted context scope: personal"},
        {"auto", Id{1}, "Invalid hosted context scope: auto"},
        {"Team", std::nullopt, "Invalid hosted context scope: Team"},
        {"project", Id{std::string("1/../2")}, "Invalid project id: '1/../2'"},
        {"team", Id{std::string("")}, "Invalid team id: ''"},
    };
    for (const auto& [scope, id, message] : refused)
        EXPECT_EQ(message_of<std::invalid_argument>([&] { scoped_path(scope, id, "rules"); }),
                  message);
}

}  // namespace
}  // namespace tavrin::api_client::testing
