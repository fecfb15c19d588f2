// The device sign-in against the loopback hosted service: the start request and the reading of
// its answer, the poll and each of its ends, the browser launcher and the stored key.

#include "tavrin/services/device_sign_in.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_service.hpp"
#include "support/temp.hpp"
#include "tavrin/settings/settings.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::device_sign_in {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeService;
using test::Reply;

// Both paths serve twice: to register the fake answers and to check or count the requests that
// arrive.
constexpr const char* INIT = "/api/auth/device/init";
constexpr const char* TOKEN = "/api/auth/device/token";

// A clock that never sleeps: each pause moves its time forward and is recorded. With
// `interrupt_on_sleep` the first pause delivers Ctrl-C instead.
class FakeClock : public interrupts::WaitClock {
  public:
    interrupts::Clock::time_point now() const override { return now_; }
    void sleep_for(interrupts::Clock::duration duration) override {
        // This is a real signal to the test's own process. Its default action would end the
        // process, so the poll must have its own handling in place before it pauses.
        if (interrupt_on_sleep) ::kill(::getpid(), SIGINT);
        // The cast drops fractions of a second, so the tests can compare pauses as plain whole
        // numbers.
        pauses.push_back(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
        // Moving the time is what lets a deadline pass without any real waiting.
        now_ += duration;
    }
    std::vector<long long> pauses;
    bool interrupt_on_sleep = false;

  private:
    interrupts::Clock::time_point now_{};
};

// What a call raised: its kind's message, its hint and whether a cause is attached.
struct Raised {
    std::string message;
    std::optional<std::string> hint;
    bool has_cause = false;
};

// Error must have a hint() besides what(). If the call raises something else or nothing, the test
// is marked as failed and an empty result is returned, so the caller's own checks still run.
template <typename Error>
Raised raised(const std::function<void()>& call) {
    try {
        call();
    } catch (const Error& error) {
        bool has_cause = false;
        // rethrow_if_nested throws only when the error carries a nested exception, and landing in
        // the handler is therefore the sign of an attached cause.
        try {
            std::rethrow_if_nested(error);
        } catch (const std::exception&) {
            has_cause = true;
        }
        return {error.what(), error.hint(), has_cause};
    } catch (const std::exception& other) {
        ADD_FAILURE() << "raised another error: " << other.what();
        return {};
    }
    ADD_FAILURE() << "raised nothing";
    return {};
}

class DeviceFlowTest : public ::testing::Test {
  protected:
    DeviceFlow start(Reply answer) {
        // The answer is registered on every call, so a loop over cases can give each one its own.
        service.on("POST", INIT, std::move(answer));
        return start_device_flow(service.url(), "tavrin-cli/1.2.3");
    }
    // The answers are served one after the other and the last one repeats: the deadline test
    // passes a single PENDING and counts three requests. Without on_pending the poll gets an empty
    // function, which it must not call, since that would throw.
    DeviceToken poll(std::vector<Reply> answers, std::int64_t interval = 5,
                     std::int64_t expires_in = 900, const std::function<void()>& on_pending = {}) {
        service.on("POST", TOKEN, test::in_turn(std::move(answers)));
        return poll_for_token(service.url(), "device-secret", interval, expires_in, on_pending,
                              clock);
    }
    std::size_t token_requests() const {
        std::size_t count = 0;
        // The comparison adds 1 for a request to the token path and 0 for any other.
        for (const auto& request : service.requests()) count += request.path == TOKEN;
        return count;
    }

    // Declared before the service and the clock, so the temporary home is in place first and is
    // removed last.
    test::TempHome home;
    FakeService service;
    FakeClock clock;
};

// The pending answer comes with HTTP 400, so the poll has to read the body of a failed request
// before it decides anything.
const Reply PENDING = Reply::json(Map{{"error", "authorization_pending"}}, 400);
const Reply APPROVED =
    Reply::json(Map{{"api_key", "minted-key"}, {"user_email", "dev@example.test"}});

TEST_F(DeviceFlowTest, StartSendsTheClientNameWithoutAKeyAndBuildsTheApprovalPageItself) {
    // Both addresses in the answer point to a foreign host and must be ignored. The interval and
    // the lifetime are left out on purpose of the defaults checked below.
    service.on("POST", INIT,
               Reply::json(Map{{"device_code", "device-secret"},
                               {"user_code", "AB CD&E-F"},
                               {"verification_uri", "https://elsewhere.example/phish"},
                               {"verification_uri_complete", "https://elsewhere.example/p?c=1"}},
                           201));
    // The trailing slashes must go before the path is added, or the request path and the approval
    // page would hold doubled slashes.
    const DeviceFlow flow = start_device_flow(service.url() + "///", "tavrin-cli/1.2.3");

    const auto request = service.last();
    EXPECT_EQ(request.path, INIT);
    EXPECT_EQ(request.json(), (Map{{"client_name", "tavrin-cli/1.2.3"}}));
    EXPECT_FALSE(request.header("x-api-key"));
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Accept"), "application/json");

    EXPECT_EQ(flow.device_code, "device-secret");
    EXPECT_EQ(flow.user_code, "AB CD&E-F");
    // The answer named neither value, so 5 and 900 seconds are the defaults.
    EXPECT_EQ(flow.interval, 5);
    EXPECT_EQ(flow.expires_in, 900);
    EXPECT_EQ(flow.verification_uri, service.url() + "/auth/device");
    // The code is percent-encoded as a query value: the space becomes %20 and the ampersand %26,
    // which would otherwise begin a new parameter. The hyphen stays.
    EXPECT_EQ(flow.verification_uri_complete, service.url() + "/auth/device?code=AB%20CD%26E-F");
}

TEST_F(DeviceFlowTest, StartTimingsAreWholeSecondsAndBadOnesMakeTheAnswerIncomplete) {
    // Fractions are cut towards zero, so 7.9 gives 7 and -1.5 gives -1, and a string of digits
    // such as "600" is read as a number. A null, a word, a list or a number too large for 64 bits
    // makes the whole answer incomplete.
    const struct {
        Value interval;
        Value expires_in;
        std::optional<std::int64_t> expected_interval;  // none: the incomplete-answer error
        std::int64_t expected_expires_in;
    } cases[] = {
        {Value(7.9), Value("600"), 7, 600},
        {Value(-3), Value(-1.5), 0, -1},  // a negative interval counts as no pause
        {Value(), Value(600), std::nullopt, 0},
        {Value(5), Value(), std::nullopt, 0},
        {Value("soon"), Value(600), std::nullopt, 0},
        {Value(5), Value(List{600}), std::nullopt, 0},
        {Value(1e300), Value(600), std::nullopt, 0},
    };
    for (const auto& c : cases) {
        // Both timing keys are present even when null. That is not the same as leaving them out,
        // which gives the defaults.
        const Reply answer = Reply::json(Map{{"device_code", "d"},
                                             {"user_code", "u"},
                                             {"interval", c.interval},
                                             {"expires_in", c.expires_in}});
        if (!c.expected_interval) {
            const Raised error = raised<DeviceAuthError>([&] { start(answer); });
            EXPECT_TRUE(error.message.starts_with("Server returned an incomplete device-flow"))
                << error.message;
            continue;
        }
        const DeviceFlow flow = start(answer);
        EXPECT_EQ(flow.interval, *c.expected_interval);
        EXPECT_EQ(flow.expires_in, c.expected_expires_in);
    }
}

TEST_F(DeviceFlowTest, AnAnswerWithoutBothCodesIsIncompleteWithoutHint) {
    // An empty string, null, 0 and false all count as a missing code, and a list cannot hold the
    // codes at all.
    const Value answers[] = {
        Map{{"user_code", "u"}},
        Map{{"device_code", "d"}, {"user_code", ""}},
        Map{{"device_code", Value()}, {"user_code", "u"}},
        Map{{"device_code", 0}, {"user_code", "u"}},
        Map{{"device_code", "d"}, {"user_code", false}},
        List{"d", "u"},
    };
    for (const Value& answer : answers) {
        const Raised error = raised<DeviceAuthError>([&] { start(Reply::json(answer)); });
        EXPECT_EQ(error.message,
                  "Server returned an incomplete device-flow response. Try again later, or check "
                  "the tavrin status page.");
        EXPECT_FALSE(error.hint);
    }
}

TEST_F(DeviceFlowTest, AFailedStartCarriesTheClientsMessageAndCause) {
    // For an HTTP error the client's own text opens the message, without the "starting device
    // flow" wording of the two failures below.
    const Raised refused =
        raised<DeviceFlowNetworkError>([&] { start(Reply::text(500, "<html>oops</html>")); });
    EXPECT_TRUE(refused.message.starts_with("Server error (HTTP 500)")) << refused.message;
    EXPECT_FALSE(refused.hint);
    EXPECT_TRUE(refused.has_cause);

    // The status is a success here, so the failure comes from parsing the body.
    const Raised not_json = raised<DeviceFlowNetworkError>([&] { start(Reply::text(200, "hi")); });
    EXPECT_TRUE(not_json.message.starts_with("Invalid JSON response starting device flow: "))
        << not_json.message;

    const Raised unreachable = raised<DeviceFlowNetworkError>(
        [&] { start_device_flow(test::unreachable_url(), "tavrin-cli/1"); });
    EXPECT_TRUE(unreachable.message.starts_with("Network error starting device flow: "))
        << unreachable.message;
    EXPECT_TRUE(unreachable.has_cause);
}

TEST_F(DeviceFlowTest, PendingAnswersPauseTheIntervalUntilTheKeyArrives) {
    int pending_calls = 0;
    const DeviceToken token = poll({PENDING, PENDING, APPROVED}, 5, 900, [&] { ++pending_calls; });
    EXPECT_EQ(token.api_key, "minted-key");
    EXPECT_EQ(token.user_email, "dev@example.test");
    EXPECT_EQ(pending_calls, 2);
    // Two pending answers give two pauses. None comes before the first request or after the
    // approval.
    EXPECT_EQ(clock.pauses, (std::vector<long long>{5, 5}));
    for (const auto& request : service.requests()) {
        EXPECT_EQ(request.json(), (Map{{"device_code", "device-secret"}}));
        EXPECT_FALSE(request.header("x-api-key"));
    }
}

TEST_F(DeviceFlowTest, TokenAnswersThatEndThePoll) {
    // The unexpected answer is written in Python's notation, with single quotes. A body that is
    // not JSON is replaced by its status, so the 502 page appears as 'http_502'. An empty api_key
    // is no approval.
    const struct {
        Reply answer;
        std::string message;
        std::optional<std::string> hint;
    } cases[] = {
        {Reply::json(Map{{"error", "expired_token"}}, 400),
         "The device code expired or was never approved.",
         "Run `tavrin auth login` again to get a new code."},
        {Reply::json(Map{{"error", "access_denied"}}, 403), "The authorization request was denied.",
         std::nullopt},
        {Reply::text(502, "<html>Bad gateway</html>"),
         "Unexpected response from server: {'error': 'http_502'}", std::nullopt},
        {Reply::json(List{"a"}), "Unexpected response from server: ['a']", std::nullopt},
        {Reply::json(Map{{"api_key", ""}}), "Unexpected response from server: {'api_key': ''}",
         std::nullopt},
        // Neither the device code nor a key-like value is written out.
        {Reply::json(Map{{"error", "odd"}, {"device_code", "device-secret"}, {"api_key", 42}}),
         "Unexpected response from server: {'error': 'odd', 'device_code': '[device code "
         "removed]', 'api_key': '[API key removed]'}",
         std::nullopt},
    };
    for (const auto& c : cases) {
        // Cleared for each case, so that the count below covers this case alone.
        service.clear_requests();
        const Raised error = raised<DeviceAuthError>([&] { poll({c.answer}); });
        EXPECT_EQ(error.message, c.message);
        EXPECT_EQ(error.hint, c.hint);
        EXPECT_EQ(token_requests(), 1u) << c.message;
    }
    // The clock is shared by all the cases, so an empty list shows that none of them paused before
    // ending.
    EXPECT_TRUE(clock.pauses.empty());
}

TEST_F(DeviceFlowTest, TheKindsOfTheEnds) {
    // No error status is given here, so the kind of the error must come from the body's "error"
    // field.
    EXPECT_THROW(poll({Reply::json(Map{{"error", "expired_token"}})}), DeviceFlowExpiredError);
    EXPECT_THROW(poll({Reply::json(Map{{"error", "access_denied"}})}), DeviceFlowDeniedError);
    // A key in the answer outweighs an error beside it, and a missing address becomes an empty
    // string.
    const DeviceToken both = poll({Reply::json(Map{{"api_key", "k"}, {"error", "access_denied"}})});
    EXPECT_EQ(both.api_key, "k");
    EXPECT_EQ(both.user_email, "");
}

TEST_F(DeviceFlowTest, SlowDownLengthensEveryLaterPauseByFiveSeconds) {
    const Reply slow_down = Reply::json(Map{{"error", "slow_down"}}, 400);
    int pending_calls = 0;
    const DeviceToken token =
        poll({PENDING, slow_down, PENDING, slow_down, APPROVED}, 5, 900, [&] { ++pending_calls; });
    EXPECT_EQ(token.api_key, "minted-key");
    // The first pending answer pauses 5 seconds. slow_down raises the interval to 10 before its
    // own pause, the next pending answer keeps 10, and the second slow_down makes it 15.
    EXPECT_EQ(clock.pauses, (std::vector<long long>{5, 10, 10, 15}));
    // Only the two pending answers reach the callback; slow_down does not.
    EXPECT_EQ(pending_calls, 2);
}

TEST_F(DeviceFlowTest, TheDeadlineIsTestedBeforeEachRequest) {
    const std::string timed_out = "Timed out waiting for approval. Run `tavrin auth login` again.";
    // The approval is ready, but a lifetime of zero or less has already run out, so it is never
    // asked for.
    for (const std::int64_t expires_in : {0, -5}) {
        service.clear_requests();
        const Raised error =
            raised<DeviceFlowExpiredError>([&] { poll({APPROVED}, 5, expires_in); });
        EXPECT_EQ(error.message, timed_out);
        EXPECT_FALSE(error.hint);
        EXPECT_EQ(token_requests(), 0u);
    }
    // Requests at 0, 5 and 10 seconds; the test at 15 ends the poll without a fourth.
    service.clear_requests();
    // The pause is not shortened to fit the lifetime: the one begun at 10 seconds runs to 15
    // although the code expires at 12.
    EXPECT_EQ(raised<DeviceFlowExpiredError>([&] { poll({PENDING}, 5, 12); }).message, timed_out);
    EXPECT_EQ(token_requests(), 3u);
}

TEST_F(DeviceFlowTest, AnIntervalOfZeroPollsBackToBack) {
    EXPECT_EQ(poll({PENDING, PENDING, PENDING, APPROVED}, 0).api_key, "minted-key");
    // A pause of zero still goes through the clock, whose time then stands still, so the deadline
    // comes no nearer.
    EXPECT_EQ(clock.pauses, (std::vector<long long>{0, 0, 0}));
}

TEST_F(DeviceFlowTest, ANetworkFailureWhilePollingEndsItWithTheReconnectHint) {
    const Raised not_json = raised<DeviceFlowNetworkError>([&] { poll({Reply::text(200, "ok")}); });
    EXPECT_TRUE(not_json.message.starts_with("Invalid JSON response polling device-flow token: "))
        << not_json.message;
    // A failed start has no hint, but here the user had already begun to approve and is told how
    // to go on.
    EXPECT_EQ(not_json.hint, "Run `tavrin auth login` again once your connection is back.");
    EXPECT_TRUE(not_json.has_cause);

    const Raised unreachable = raised<DeviceFlowNetworkError>(
        [&] { poll_for_token(test::unreachable_url(), "device-secret", 5, 900, {}, clock); });
    EXPECT_TRUE(unreachable.message.starts_with("Network error polling device-flow token: "))
        << unreachable.message;
    // The device code is sent in the request, and it must not show up in the error text.
    EXPECT_EQ(unreachable.message.find("device-secret"), std::string::npos);
}

TEST_F(DeviceFlowTest, CtrlCDuringAPauseAndAnErrorOfTheCallbackReachTheCaller) {
    clock.interrupt_on_sleep = true;
    // The signal arrives during the pause after the pending answer and comes out as Interrupted,
    // not as one of the sign-in errors.
    EXPECT_THROW(poll({PENDING}), errors::Interrupted);
    clock.interrupt_on_sleep = false;

    // The callback's exception passes through unchanged, neither swallowed nor wrapped in a
    // sign-in error.
    EXPECT_THROW(poll({PENDING}, 5, 900, [] { throw std::logic_error("presenter failed"); }),
                 std::logic_error);
}

// ---- the browser --------------------------------------------------------------------------

class BrowserTest : public ::testing::Test {
  protected:
    // A launcher named like the platform's that records its arguments and exits with `status`.
    void install_launcher(int status) {
        const fs::path launcher = bin / LAUNCHER;
        // The script names /bin/sh in full and otherwise needs only printf, which shells have
        // built in, because PATH holds nothing but the test's directory. It appends, so several
        // launches add up in one record.
        test::write_file(launcher, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" + record.string() +
                                       "\"\nexit " + std::to_string(status) + "\n");
        // Without the execute permission the file could not be started as a program.
        fs::permissions(launcher, fs::perms(0755));
    }
    // One line per argument of every launch, in the order the launcher ran.
    std::string recorded() const { return test::wait_for_lines(record); }

#ifdef __APPLE__
    static constexpr const char* LAUNCHER = "open";
#else
    static constexpr const char* LAUNCHER = "xdg-open";
#endif
    test::TempDir dir;
    // Members are set up in the order of declaration, so bin must stay below dir and above path,
    // which uses it.
    fs::path bin = dir / "bin";
    fs::path record = dir / "launched";
    // PATH is replaced and not extended, so the machine's real launcher is not found and no
    // browser opens during the tests.
    test::ScopedEnv path{"PATH", bin.string()};
};

TEST_F(BrowserTest, TheLauncherGetsTheAddressAsOneArgument) {
    fs::create_directories(bin);
    install_launcher(0);
    // A shell would split this at the semicolon and run the command in parentheses. Arriving whole
    // on one line shows that the address is passed on as it is.
    const std::string uri = "https://api.example/auth/device?code=AB%20CD;$(touch x)";
    EXPECT_TRUE(open_verification_browser(uri));
    EXPECT_EQ(recorded(), uri + "\n");
}

TEST_F(BrowserTest, ALauncherThatFindsNoBrowserStillCountsAsOpened) {
    fs::create_directories(bin);
    // The launcher's exit status has no effect on the result: true says that a launcher was
    // started, not that a page appeared.
    install_launcher(3);
    EXPECT_TRUE(open_verification_browser("http://127.0.0.1:8080/auth/device"));
    EXPECT_EQ(recorded(), "http://127.0.0.1:8080/auth/device\n");
}

TEST_F(BrowserTest, NoLauncherOrAnAddressThatIsNoWebPageIsNotOpened) {
    fs::create_directories(bin);
    // The directory is still empty at this point, so there is no launcher to find.
    EXPECT_FALSE(open_verification_browser("https://api.example/auth/device"));
    install_launcher(0);
    // Plain http is accepted for the loopback host, as the test above shows, but not for
    // api.example. 127.0.0.1.example only begins like the loopback address and is refused. A
    // leading dash could be taken for an option by the launcher.
    for (const char* uri :
         {"file:///etc/passwd", "-x https://a.example", "javascript:alert(1)", "https:no-slashes",
          "http://api.example/auth/device", "http://127.0.0.1.example/auth/device", ""})
        EXPECT_FALSE(open_verification_browser(uri)) << uri;
    // An address that is opened marks the point by which a launch of any refused one would have
    // been recorded: only it is.
    EXPECT_TRUE(open_verification_browser("https://api.example/auth/device"));
    EXPECT_EQ(recorded(), "https://api.example/auth/device\n");
}

// ---- the stored key -------------------------------------------------------------------------

TEST(SaveApiKey, SetsTheKeyAndScopeAndKeepsEveryOtherKeyOwnerOnly) {
    test::TempHome home;
    // Both variables differ from what the file should hold, so an environment value that slipped
    // into the saved settings would show below.
    test::ScopedEnv env_key("TAVRIN_API_KEY", "from-environment");
    test::ScopedEnv env_url("TAVRIN_API_URL", "https://env.example");
    test::write_file(settings::get_config_file(),
                     "api_url: https://self.example\nprojects:\n  /repo: 12\n"
                     "credential_scope: project\nunknown_key: kept\n");
    // The file starts out readable by everyone, so the last check proves that saving narrows the
    // permissions of an existing file too.
    fs::permissions(settings::get_config_file(), fs::perms(0644));

    const fs::path saved = save_api_key("minted-key");

    EXPECT_EQ(saved, settings::get_config_file());
    Map stored = settings::load_config();
    EXPECT_EQ(stored["api_key"], Value("minted-key"));
    // The stored scope was "project". Saving a key from a sign-in sets it to "user".
    EXPECT_EQ(stored["credential_scope"], Value("user"));
    EXPECT_EQ(stored["api_url"], Value("https://self.example"));
    EXPECT_EQ(stored["unknown_key"], Value("kept"));
    // The nested map is compared as YAML text, which also shows that 12 is still a number and has
    // not become a quoted string.
    EXPECT_EQ(yaml::dump(stored["projects"]), "/repo: 12\n");
    EXPECT_EQ(fs::status(saved).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace tavrin::device_sign_in
