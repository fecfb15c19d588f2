// Failure codes and the curated messages of refused answers.

#include "protocol/api_fixture.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::api_client::testing {
namespace {

// These tests drive the error mapping with hand-built responses and no service. `answer` fills in
// only a status and a text, and `refusal` passes that to `handle_agent_error` and returns the
// AgentApiError it throws, so a test can compare message, status and code. If nothing is thrown,
// `api_error_of` records a failure and returns an error with status 0, so the comparisons after it
// fail too. The code lookup, the body extraction and the 409 ambiguity check are also called
// directly.
Response answer(int status, std::string body) {
    return Response{.status = status, .text = std::move(body)};
}

AgentApiError refusal(int status, std::string body, std::optional<Id> project_id = std::nullopt) {
    return api_error_of([&] { handle_agent_error(answer(status, std::move(body)), project_id); });
}

TEST(CodeForResponse, PrefersTheBodysCodeThenItsErrorThenTheStatus) {
    struct Case {
        int status;
        std::string body;
        std::string code;
    };
    // An empty string, 0 and null in "code" count as absent, so the lookup moves on to "error" and
    // then to the status. The value 7 stops the lookup, but it is no string, so the status
    // decides: 400 gives "bad_request". Statuses have no upper limit for "server_error", as 600
    // shows.
    const Case cases[] = {
        {403, R"({"code":"ACCOUNT_NOT_ACTIVATED"})", "account_inactive"},
        {409, R"({"code":"repo_conflict","error":"other"})", "repo_conflict"},
        {400, R"({"code":"","error":"bad_remote"})", "bad_remote"},
        {400, R"({"code":0,"error":"capacity"})", "capacity"},
        {400, R"({"code":7,"error":"capacity"})", "bad_request"},  // a truthy non-string wins
        {400, R"({"error":"account_not_activated"})", "account_not_activated"},  // exact match only
        {401, "", "key_rejected"},
        {403, "[]", "access_denied"},
        {404, R"({"code":null})", "not_found"},
        {409, "{}", "conflict"},
        {429, "", "rate_limited"},
        {500, "", "server_error"},
        {600, "", "server_error"},
        {418, "", "unexpected"},
        {204, "", "unexpected"},
    };
    for (const auto& c : cases) {
        // Text that does not parse and JSON that is no map, such as "[]", both become a default
        // Value here, which leaves the status as the only source of the code.
        Value body = json::try_parse(c.body).value_or(Value());
        EXPECT_EQ(code_for_response(c.status, body.is_map() ? body : Value()), c.code)
            << c.status << " " << c.body;
    }
}

TEST(HandleAgentError, CuratedMessagesNeverQuoteTheBody) {
    // One body serves all the statuses below. The comparisons are for the whole text, so a single
    // word taken from it would fail them.
    const std::string body = R"({"message":"server words","code":"x"})";
    // The expected side is a std::string so that the characters are compared; two C strings would
    // be compared by address.
    EXPECT_EQ(refusal(401, body).what(),
              std::string("API key was rejected (HTTP 401). Run `tavrin auth login` to "
                          "re-authenticate, or check your API key in Settings > Agent API."));
    EXPECT_EQ(refusal(403, body).what(),
              std::string("Access denied (HTTP 403). If you're using a project-scoped key, the "
                          "project may not be in its allowlist. If you're using a user-scoped "
                          "key, your account doesn't have access to this resource. Run `tavrin "
                          "auth login` to re-authenticate as a different user, or contact a "
                          "project owner."));
    EXPECT_EQ(refusal(429, body).what(),
              std::string("API rate limit exceeded (HTTP 429). Try again shortly."));
    const std::string not_found_tail =
        " not found or not accessible with current API key (HTTP 404). If you expected access, "
        "verify your key has permission for this project or run `tavrin auth login` to "
        "re-authenticate.";
    // An id may be a number or a string, and both print bare, without quotes.
    EXPECT_EQ(refusal(404, body, Id{42}).what(), "Project 42" + not_found_tail);
    EXPECT_EQ(refusal(404, body, Id{std::string("7")}).what(), "Project 7" + not_found_tail);
    // A missing id, an empty string id and the number 0 all count as no project, so the message
    // falls back to "Resource".
    for (auto none :
         {std::optional<Id>{}, std::optional<Id>{Id{std::string()}}, std::optional<Id>{Id{0}}})
        EXPECT_EQ(refusal(404, body, none).what(), "Resource" + not_found_tail);
}

TEST(HandleAgentError, CarriesStatusAndCode) {
    auto inactive = refusal(403, R"({"code":"ACCOUNT_NOT_ACTIVATED"})");
    EXPECT_EQ(inactive.status, 403);
    EXPECT_EQ(inactive.code, "account_inactive");
    auto rejected = refusal(401, "");
    EXPECT_EQ(rejected.status, 401);
    EXPECT_EQ(rejected.code, CODE_KEY_REJECTED);
}

TEST(HandleAgentError, ServerReasonIsAppendedForOtherStatuses) {
    // Both texts are longer than the 500 characters kept from a raw body, so a cut shows. The 800
    // x's are not JSON and are cut; the 700 e's come from the "error" field and are kept whole, as
    // message and as code.
    const std::string long_text(800, 'x');
    const std::string long_error(700, 'e');
    struct Case {
        int status;
        std::string body;
        std::string message;
        std::string code;
    };
    // Message and code are chosen separately. Status 600 reads "Unexpected response" yet has the
    // code "server_error", and a 409 shows the server's reason alone, without the prefix or status
    // that a 400 gets.
    const Case cases[] = {
        {400, R"({"message":"title is required"})", "Bad request (HTTP 400): title is required",
         "bad_request"},
        {400, R"({"message":"no","code":"bad_remote"})", "Bad request (HTTP 400): no",
         "bad_remote"},
        {400, long_text, "Bad request (HTTP 400): " + long_text.substr(0, 500), "bad_request"},
        {400, R"({"error":")" + long_error + R"("})", "Bad request (HTTP 400): " + long_error,
         long_error},
        {400, R"({"message":"","error":"fallback"})", "Bad request (HTTP 400): fallback",
         "fallback"},
        {503, "", "Server error (HTTP 503)", "server_error"},
        {500, "<html>oops</html>", "Server error (HTTP 500): <html>oops</html>", "server_error"},
        {418, "", "Unexpected response (HTTP 418)", "unexpected"},
        {302, "", "Unexpected response (HTTP 302)", "unexpected"},
        {600, "", "Unexpected response (HTTP 600)", "server_error"},
        {409, R"({"message":"already linked"})", "already linked", "conflict"},
        {409, "", "Request conflicts with existing state (HTTP 409).", "conflict"},
    };
    for (const auto& c : cases) {
        auto error = refusal(c.status, c.body);
        EXPECT_EQ(error.what(), c.message) << c.status;
        EXPECT_EQ(error.status, c.status);
        EXPECT_EQ(error.code, c.code) << c.status;
    }
}

TEST(ExtractErrorBody, CountsCharactersNotBytes) {
    std::string accented;
    for (int i = 0; i < 600; ++i) accented += "\xC3\xA9";  // é, two bytes each
    std::string reason = detail::extract_error_body(answer(500, accented));
    // The limit of 500 characters at two bytes each gives 1000 of the 1200 bytes. A limit counted
    // in bytes would keep only 250 characters.
    EXPECT_EQ(reason.size(), 1000u);
    EXPECT_EQ(reason, accented.substr(0, 1000));
    // A "message" that is not a string is not used as the reason, so the whole body text is
    // returned.
    EXPECT_EQ(detail::extract_error_body(answer(500, R"({"message":7})")), R"({"message":7})");
}

TEST(RaiseOn409Ambiguity, RaisesOnlyForAJsonObjectConflict) {
    try {
        raise_on_409_ambiguity(
            answer(409, R"({"message":"Pick one","candidate_systems":[{"id":1,"name":"A"}]})"));
        ADD_FAILURE() << "raised nothing";
    } catch (const SystemAmbiguityError& error) {
        EXPECT_STREQ(error.what(), "Pick one");
        // The element is indexed next, so a wrong size has to end the test here.
        ASSERT_EQ(error.candidate_systems.size(), 1u);
        EXPECT_EQ(error.candidate_systems[0]["name"], Value("A"));
    }
    try {
        // An object without a message gets the fallback text, and a "candidate_systems" that is no
        // list becomes an empty one. The conflict is still raised.
        raise_on_409_ambiguity(answer(409, R"({"candidate_systems":"no"})"));
        ADD_FAILURE() << "raised nothing";
    } catch (const SystemAmbiguityError& error) {
        EXPECT_EQ(error.what(), std::string(AMBIGUITY_FALLBACK_MSG));
        EXPECT_TRUE(error.candidate_systems.empty());
    }
    // A 409 needs a JSON object and an object needs a 409. Other responses pass through quietly,
    // which leaves them to the caller's general error handling.
    for (const auto& quiet : {answer(409, "[1,2]"), answer(409, "not json"),
                              answer(200, R"({"message":"x"})"), answer(404, "{}")})
        EXPECT_NO_THROW(raise_on_409_ambiguity(quiet));
}

}  // namespace
}  // namespace tavrin::api_client::testing
