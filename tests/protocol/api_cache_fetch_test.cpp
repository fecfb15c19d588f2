// Conditional fetches with entity tags, the declarative artifacts, the specs batch and the
// project context: answers, statuses and logs, and never an exception for the exchange.

#include "protocol/api_fixture.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::api_client::testing {
namespace {

using namespace std::chrono_literals;
using test::Reply;

using tavrin::text::contains;

// ---------------------------------------------------------------------------------------------
// Conditional GET

TEST_F(ApiClientTest, ConditionalGetSendsTheTagOnlyWhenThereIsOne) {
    const std::string artifact = url() + "/api/state/12/map";
    // A missing tag and an empty one are treated alike: neither may send an If-None-Match header.
    for (std::optional<std::string> none :
         {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        detail::conditional_get(artifact, KEY, {.etag = none});
        EXPECT_FALSE(service.last().header("If-None-Match"));
    }
    // The hook's headers go out with this kind of request. The project context fetches further
    // down set the same hook to show that they leave its headers out.
    set_supplemental_headers([] { return HeaderMap{{"X-Tavrin-Client", "cli"}}; });
    // The tag is opaque: its weak marker, its quotes and the space inside must reach the service
    // unchanged, or it could not match the tag it handed out.
    detail::conditional_get(artifact, KEY, {.params = {{"format", "yaml"}}, .etag = "W/\"v 1\""});
    auto request = service.last();
    EXPECT_EQ(request.header("If-None-Match"), "W/\"v 1\"");
    EXPECT_EQ(request.header("x-api-key"), KEY);
    EXPECT_EQ(request.header("X-Tavrin-Client"), "cli");
    EXPECT_EQ(request.query, "format=yaml");
}

// Status, body and tag come back as one value. Body and tag are filled for a 200 alone; a 304
// yields neither, even when the reply repeats its tag.
TEST_F(ApiClientTest, ConditionalGetReportsEveryOutcomeAsData) {
    const std::string endpoint = url() + "/api/state/12/map";
    struct Case {
        Reply reply;
        CondResponse expected;
        // The expected log line without its line break; empty means that nothing may be logged.
        std::string log;
    };
    // The tag is found whatever the case of its header name. A 201 is not taken for success, and a
    // 302 is reported instead of followed. A 5xx has its own wording in the log, and a dropped
    // connection, which has no HTTP status, gives 0.
    const Case cases[] = {
        {Reply::text(200, "a: 1\n").with_header("etag", "\"t1\""), {200, "a: 1\n", "\"t1\""}, ""},
        {Reply::text(200, "a: 1\n"), {200, "a: 1\n", std::nullopt}, ""},
        {Reply::text(304, "").with_header("ETag", "\"t1\""), {304, std::nullopt, std::nullopt}, ""},
        {Reply::text(503, "down"),
         {503, std::nullopt, std::nullopt},
         "Server error on " + endpoint + ": 503"},
        {Reply::text(404, "{}"),
         {404, std::nullopt, std::nullopt},
         "Unexpected status on " + endpoint + ": 404"},
        {Reply::text(201, "{}"),
         {201, std::nullopt, std::nullopt},
         "Unexpected status on " + endpoint + ": 201"},
        {Reply::text(302, "").with_header("Location", "/x"),
         {302, std::nullopt, std::nullopt},
         "Unexpected status on " + endpoint + ": 302"},
        {Reply::dropped(), {0, std::nullopt, std::nullopt}, "Conditional GET failed: " + endpoint},
    };
    for (const auto& c : cases) {
        // Each pass relies on the new reply taking the place of the previous one on the same
        // route.
        service.on("GET", "/api/state/12/map", c.reply);
        CondResponse got;
        // log_of returns the logged text, so the response leaves the lambda through got.
        std::string logged = log_of([&] {
            got = detail::conditional_get(endpoint, KEY,
                                          {.params = {{"format", "yaml"}}, .etag = "\"t1\""});
        });
        EXPECT_EQ(got, c.expected) << c.reply.status;
        // The whole log is compared, not searched, so a second line or a repeated message fails as
        // well.
        if (c.log.empty())
            EXPECT_EQ(logged, "") << c.reply.status;
        else
            EXPECT_EQ(logged, c.log + "\n") << c.reply.status;
    }
}

TEST_F(ApiClientTest, ConditionalGetNeverRaisesForTheNetwork) {
    const std::string unreachable = test::unreachable_url() + "/api/state/12/map";
    CondResponse got;
    std::string logged = log_of([&] {
        got = detail::conditional_get(unreachable, KEY, {.params = {{"format", "yaml"}}});
    });
    EXPECT_EQ(got, (CondResponse{0, std::nullopt, std::nullopt}));
    // The logged address is the one passed in, without the format=yaml parameter.
    EXPECT_EQ(logged, "Conditional GET failed: " + unreachable + "\n");

    service.on("GET", "/slow", Reply::text(200, "x").after(3s));
    // With a budget of zero the request has no time left from the start, so the three-second reply
    // counts as a failed exchange, status 0.
    auto budget = network_budget(0.0);
    EXPECT_EQ(detail::conditional_get(url() + "/slow", KEY).status, 0);
}

// ---------------------------------------------------------------------------------------------
// Declarative artifacts

TEST(DeclarativePath, MapsTheFourArtifactsAndPassesOthersThrough) {
    // The state is the odd one out: the other three names lose their "tavrin" prefix, while this
    // one maps to a different word, so cutting the prefix is not enough.
    EXPECT_EQ(detail::declarative_path("tavrinstate"), "declarative");
    EXPECT_EQ(detail::declarative_path("tavrinmap"), "map");
    EXPECT_EQ(detail::declarative_path("tavrinrules"), "rules");
    EXPECT_EQ(detail::declarative_path("tavrindiagram"), "diagram");
    EXPECT_EQ(detail::declarative_path("custom"), "custom");
}

TEST_F(ApiClientTest, DeclarativeFetchRevalidatesEachArtifactInOrder) {
    // A tag is given for the first artifact alone. It matches the one the service holds, so that
    // artifact comes back as 304 and the other three in full.
    auto state = fetch_declarative_state_detailed(
        12, {KEY, url()}, {.etags = EntityTags{{"tavrinstate", "\"tavrinstate-1\""}}});
    auto requests = service.requests();
    // Must stop the test on a wrong count, because the loop and the header checks below index into
    // requests.
    ASSERT_EQ(requests.size(), 4u);
    const std::string paths[] = {"/api/state/12/declarative", "/api/state/12/map",
                                 "/api/state/12/rules", "/api/state/12/diagram"};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(requests[i].path, paths[i]);
        EXPECT_EQ(requests[i].query, "format=yaml");
    }
    EXPECT_EQ(requests[0].header("If-None-Match"), "\"tavrinstate-1\"");
    // A tag belongs to one artifact and must not leak into the request for the next.
    EXPECT_FALSE(requests[1].header("If-None-Match"));

    EXPECT_EQ(state.statuses, (ArtifactStatuses{{"tavrinstate", 304},
                                                {"tavrinmap", 200},
                                                {"tavrinrules", 200},
                                                {"tavrindiagram", 200}}));
    // An unchanged artifact has a null content, just like a failed one in a later test; the status
    // tells the two apart.
    EXPECT_EQ(state.content, (ArtifactContent{{"tavrinstate", std::nullopt},
                                              {"tavrinmap", "kind: tavrinmap\n"},
                                              {"tavrinrules", "kind: tavrinrules\n"},
                                              {"tavrindiagram", "kind: tavrindiagram\n"}}));
    // The state was unchanged and the rules come without a tag: neither gets a new one.
    EXPECT_EQ(state.etags, (EntityTags{{"tavrinmap", "\"tavrinmap-1\""},
                                       {"tavrindiagram", "\"tavrindiagram-1\""}}));
}

TEST_F(ApiClientTest, DeclarativeFetchOfASubsetStillNamesEveryDefaultArtifact) {
    auto state = fetch_declarative_state_detailed(
        12, {KEY, url()}, {.artifact_names = std::vector<std::string>{"tavrindiagram"}});
    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(service.last().path, "/api/state/12/diagram");
    // All four default names have an entry in content whether asked for or not, while statuses
    // below holds just the artifact that was requested.
    EXPECT_EQ(state.content.size(), 4u);
    EXPECT_EQ(state.content["tavrindiagram"], "kind: tavrindiagram\n");
    EXPECT_EQ(state.content["tavrinstate"], std::nullopt);
    EXPECT_EQ(state.statuses, (ArtifactStatuses{{"tavrindiagram", 200}}));
    // Size and single lookups do not show the order of the entries, so the names are collected by
    // walking the map.
    std::vector<std::string> order;
    for (const auto& [name, content] : state.content) order.push_back(name);
    EXPECT_EQ(order, default_artifact_names()) << "the default names keep their order";

    // An empty list is not the same as no list: without one the four defaults are fetched, with an
    // empty one nothing is. The request count therefore stays at the 1 from the first call.
    auto nothing = fetch_declarative_state_detailed(12, {KEY, url()},
                                                    {.artifact_names = std::vector<std::string>{}});
    EXPECT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(nothing.content.size(), 4u);
    EXPECT_TRUE(nothing.etags.empty());
    EXPECT_TRUE(nothing.statuses.empty());
}

TEST_F(ApiClientTest, DeclarativeFetchReportsFailuresAsStatuses) {
    service.on("GET", "/api/state/12/map", Reply::text(401, "{}"));
    service.on("GET", "/api/state/12/diagram", Reply::dropped());
    service.on("GET", "/api/state/12/custom", Reply::text(404, ""));
    DeclarativeState state;
    log_of([&] {
        state = fetch_declarative_state_detailed(
            12, {KEY, url()},
            {.artifact_names = std::vector<std::string>{"tavrinmap", "tavrindiagram", "custom"}});
    });
    // One failure does not stop the others: after the 401 and the dropped connection the third
    // artifact is still requested. The 0 stands for an exchange that gave no HTTP status.
    EXPECT_EQ(state.statuses,
              (ArtifactStatuses{{"tavrinmap", 401}, {"tavrindiagram", 0}, {"custom", 404}}));
    // A name outside the defaults gets a content entry only once it has content, whereas the
    // failed tavrinmap keeps its null entry.
    EXPECT_FALSE(state.content.contains("custom"));
    EXPECT_EQ(state.content["tavrinmap"], std::nullopt);

    service.on("GET", "/api/state/12/custom", Reply::text(200, "x: 1\n"));
    // This shorter variant returns content and tags without the statuses. The reply carries no
    // tag, so etags stays empty.
    auto [content, etags] = fetch_declarative_state(
        12, {KEY, url()}, {.artifact_names = std::vector<std::string>{"custom"}});
    EXPECT_EQ(content["custom"], "x: 1\n");
    EXPECT_TRUE(etags.empty());
}

TEST_F(ApiClientTest, DeclarativeFetchInsideASpentBudgetFailsEveryArtifactAtOnce) {
    for (const char* path : {"/api/state/12/declarative", "/api/state/12/map",
                             "/api/state/12/rules", "/api/state/12/diagram"})
        service.on("GET", path, Reply::text(200, "x").after(3s));
    // The budget covers the whole series of requests. Waiting for the four replies one after the
    // other would take 12 seconds.
    auto budget = network_budget(0.0);
    auto started = std::chrono::steady_clock::now();
    DeclarativeState state;
    log_of([&] { state = fetch_declarative_state_detailed(12, {KEY, url()}); });
    // The limit is half of a single reply's delay, so waiting for even one of the four would fail
    // the test.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
    for (const auto& [name, status] : state.statuses) EXPECT_EQ(status, 0) << name;
    // The loop above would pass on an empty map, so the count makes sure that each artifact has
    // its status.
    EXPECT_EQ(state.statuses.size(), 4u);
}

// ---------------------------------------------------------------------------------------------
// Specs batch

TEST_F(ApiClientTest, SpecsBatchComesWithItsTagOrNotAtAll) {
    auto [batch, tag] = fetch_all_specs({KEY, url()}, 12);
    EXPECT_EQ(service.last().path, "/api/state/12/specs");
    EXPECT_EQ(service.last().query, "include_content=true");
    ASSERT_TRUE(batch);
    EXPECT_EQ((*batch)["specs"].as_list()[0]["domain"], Value("auth"));
    EXPECT_EQ(tag, "\"specs-1\"");

    // When the tag still matches, both halves of the pair are empty. Failures give an empty batch
    // too, so a caller cannot tell from that alone whether its copy is current.
    auto unchanged = fetch_all_specs({KEY, url()}, 12, {.etag = "\"specs-1\""});
    EXPECT_EQ(service.last().header("If-None-Match"), "\"specs-1\"");
    EXPECT_EQ(unchanged, std::make_pair(std::optional<Value>(), std::optional<std::string>()));

    // A missing tag does not spoil the batch: the specs are returned and just the second half is
    // empty.
    service.on("GET", "/api/state/12/specs", Reply::json(Map{{"specs", List{}}}));
    auto untagged = fetch_all_specs({KEY, url()}, 12);
    EXPECT_EQ(untagged.first, (Map{{"specs", List{}}}));
    EXPECT_EQ(untagged.second, std::nullopt);
}

TEST_F(ApiClientTest, SpecsBatchFailuresAreNone) {
    // A good status and a tag, but a body that is no JSON. The tag has to be withheld with the
    // batch: if a caller stored it, later requests could be answered with 304 for content it never
    // received.
    service.on("GET", "/api/state/12/specs",
               Reply::text(200, "<html>").with_header("ETag", "\"x\""));
    std::pair<std::optional<Value>, std::optional<std::string>> got;
    std::string logged = log_of([&] {
        // A project id may also be given as text; the log line shows it without quotes.
        got = fetch_all_specs({KEY, url()}, Id{std::string("12")});
    });
    EXPECT_EQ(got.first, std::nullopt);
    EXPECT_EQ(got.second, std::nullopt);
    EXPECT_EQ(logged, "Invalid JSON from specs batch for project 12\n");
    for (Reply failure : {Reply::text(500, ""), Reply::text(403, ""), Reply::dropped()}) {
        service.on("GET", "/api/state/12/specs", failure);
        log_of([&] { got = fetch_all_specs({KEY, url()}, 12); });
        EXPECT_EQ(got.first, std::nullopt);
    }
}

// ---------------------------------------------------------------------------------------------
// Project context

TEST_F(ApiClientTest, ContextIsReshapedIntoTheCachedRecord) {
    set_supplemental_headers([] { return HeaderMap{{"X-Tavrin-Client", "cli"}}; });
    // The reply has one known field and one unknown. The record drops "extra" and fills in what is
    // missing: empty lists, a null hash and fetch time, and schema version "1.0.0".
    service.on("GET", "/api/agent/projects/12/context/full",
               Reply::json(Map{{"architecture", List{"a"}}, {"extra", 1}}));
    Value record = fetch_context(Id{std::string("12")}, {KEY, url()});
    EXPECT_EQ(service.last().path, "/api/agent/projects/12/context/full");
    EXPECT_EQ(service.last().query, "");
    EXPECT_FALSE(service.last().header("X-Tavrin-Client"));
    EXPECT_EQ(service.last().header("x-api-key"), KEY);
    const Map expected{{"project_id", 12},        {"schema_version", "1.0.0"},
                       {"context_hash", nullptr}, {"architecture", List{"a"}},
                       {"capabilities", List{}},  {"rules", List{}},
                       {"systems", List{}},       {"fetched_at", nullptr}};
    EXPECT_EQ(record, expected);
    // The id went in as the text "12" and has to come out as an integer.
    EXPECT_TRUE(record["project_id"].is_int());
    // The order of the keys is part of the expected record, so both maps are walked and their keys
    // compared as lists.
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.as_map()) keys.push_back(key);
    std::vector<std::string> expected_keys;
    for (const auto& [key, value] : expected) expected_keys.push_back(key);
    EXPECT_EQ(keys, expected_keys);

    // The default version replaces a missing key, not a null one: a null sent by the service stays
    // null.
    service.on("GET", "/api/agent/projects/12/context/full",
               Reply::json(Map{{"schema_version", nullptr}}));
    EXPECT_TRUE(fetch_context(12, {KEY, url()})["schema_version"].is_null());
}

TEST_F(ApiClientTest, ContextFailuresRaiseTheirOwnMessages) {
    const std::string path = "/api/agent/projects/12/context/full";
    service.on("GET", path, Reply::text(401, R"({"message":"no"})"));
    EXPECT_EQ(message_of<std::runtime_error>([&] {
                  fetch_context(12, {KEY, url()});
              }),
              "API returned status 401");
    // The same failure again, now caught by its own type to reach the status and code that the
    // message does not carry as fields.
    try {
        fetch_context(12, {KEY, url()});
    } catch (const AgentApiError& error) {
        EXPECT_EQ(error.status, 401);
        EXPECT_EQ(error.code, CODE_KEY_REJECTED) << "no body is read";
        EXPECT_EQ(failure_summary(error), "the service refused the API key (HTTP 401)");
    }
    service.on("GET", path, Reply::text(404, ""));
    EXPECT_EQ(message_of<std::runtime_error>([&] {
                  fetch_context(12, {KEY, url()});
              }),
              "Project 12 not found or not accessible with current API key (HTTP 404). If you "
              "expected access, run `tavrin auth login` to re-authenticate and get a user-scoped "
              "key that inherits your full account access.");
    // Just the start of the message is fixed, since the details of the parse error follow it.
    service.on("GET", path, Reply::text(200, "nope"));
    EXPECT_TRUE(message_of<std::runtime_error>([&] {
                    fetch_context(12, {KEY, url()});
                }).starts_with("Invalid JSON response: "));
    std::string network = message_of<std::runtime_error>([&] {
        fetch_context(12, {KEY, test::unreachable_url()});
    });
    EXPECT_TRUE(network.starts_with("Network error fetching context: ")) << network;
    try {
        fetch_context(12, {KEY, test::unreachable_url()});
    } catch (const std::runtime_error& error) {
        // The transport error travels nested inside the general one. The summary depends on it:
        // the outer message speaks of fetching the context, yet the summary says that the
        // connection failed.
        EXPECT_THROW(std::rethrow_if_nested(error), TransportError);
        EXPECT_EQ(failure_summary(error), "could not connect to the service");
    }
    // The message is the status alone; the status goes with it.
    service.on("GET", path, Reply::text(500, "secret"));
    try {
        fetch_context(12, {KEY, url()});
        // Without this line a call that raised nothing would skip the checks in the handler and
        // pass.
        ADD_FAILURE() << "raised nothing";
    } catch (const AgentApiError& error) {
        EXPECT_STREQ(error.what(), "API returned status 500");
        EXPECT_EQ(error.status, 500);
        EXPECT_EQ(failure_summary(error), "the service failed (HTTP 500)");
    }
    // An exception with neither an HTTP status nor a nested transport error has no summary, so the
    // caller gets nothing rather than a guess.
    EXPECT_EQ(failure_summary(std::runtime_error("a message of its own")), std::nullopt);
}

TEST_F(ApiClientTest, SystemContextReusesTheSystemsAtHand) {
    // An empty list counts as given: the answer is none, and no request is made to look for
    // systems.
    EXPECT_EQ(fetch_system_context(12, {KEY, url()}, {.systems = List{}}), std::nullopt);
    // The first four have a null, empty, zero or missing id and are left out without an error. The
    // last two show how gaps in a usable system are filled.
    List systems{Map{{"id", nullptr}},
                 Map{{"id", ""}},
                 Map{{"id", 0}},
                 Map{{"name", "no id"}},
                 Map{{"id", 7}, {"memberProjects", List{12, 13}}},
                 Map{{"id", 8}, {"name", nullptr}, {"context", nullptr}, {"mappings", List{"m"}}}};
    auto record = fetch_system_context(12, {KEY, url()}, {.systems = systems});
    EXPECT_TRUE(service.requests().empty());
    ASSERT_TRUE(record);
    // For system 7 the missing name becomes "", while the null name of system 8 stays null; its
    // null context does become "". memberProjects is renamed to member_projects, and missing lists
    // become empty ones.
    EXPECT_EQ(*record, (Map{{"systems", List{Map{{"id", 7},
                                                 {"name", ""},
                                                 {"context", ""},
                                                 {"member_projects", List{12, 13}},
                                                 {"mappings", List{}}},
                                             Map{{"id", 8},
                                                 {"name", nullptr},
                                                 {"context", ""},
                                                 {"member_projects", List{}},
                                                 {"mappings", List{"m"}}}}}}));
    // When no system has a usable id the result is none, not a record with an empty list.
    EXPECT_EQ(fetch_system_context(12, {KEY, url()}, {.systems = List{Map{{"id", 0}}}}),
              std::nullopt);
    // An item that is no map is an error, unlike a map without a usable id, which is skipped.
    EXPECT_THROW(fetch_system_context(12, {KEY, url()}, {.systems = List{Value()}}),
                 std::runtime_error);
}

TEST_F(ApiClientTest, SystemContextFetchesWhenNoSystemsAreGiven) {
    set_supplemental_headers([] { return HeaderMap{{"X-Tavrin-Client", "cli"}}; });
    // Without systems at hand they are taken from the full project context, the same address that
    // fetch_context reads.
    auto record = fetch_system_context(12, {KEY, url()});
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["systems"].as_list()[0]["member_projects"], Value(List{12}));
    EXPECT_EQ(service.last().path, "/api/agent/projects/12/context/full");
    EXPECT_FALSE(service.last().header("X-Tavrin-Client"));

    service.on("GET", "/api/agent/projects/12/context/full",
               Reply::json(Map{{"architecture", List{}}}));
    // A context without systems is a normal answer and gives none.
    EXPECT_EQ(fetch_system_context(12, {KEY, url()}), std::nullopt);
}

TEST_F(ApiClientTest, SystemContextFailuresAreNoneAndOnlyBrokenExchangesAreLogged) {
    const std::string path = "/api/agent/projects/12/context/full";
    service.on("GET", path, Reply::text(500, ""));
    // Starts out holding a value, so that finding it empty afterwards proves the call returned
    // none.
    std::optional<Value> got = Value();
    // An HTTP error status is an answer from the service and is not logged here; a failed
    // connection or an unreadable body, tested below, is.
    EXPECT_EQ(log_of([&] { got = fetch_system_context(12, {KEY, url()}); }), "");
    EXPECT_EQ(got, std::nullopt);

    for (std::string base : {test::unreachable_url(), url()}) {
        // This reply matters for the second address alone, where the exchange succeeds but the
        // body is no JSON. With the first address no connection is made.
        service.on("GET", path, Reply::text(200, "<html>"));
        got = Value();
        std::string logged = log_of([&] { got = fetch_system_context(12, {KEY, base}); });
        EXPECT_EQ(got, std::nullopt);
        // Just the first line is fixed, because what follows it depends on the cause. The whole
        // text is then searched, as the API key must not show up in the details either.
        EXPECT_TRUE(logged.starts_with("Failed to fetch system context for project 12\n"))
            << logged;
        EXPECT_FALSE(contains(logged, KEY));
    }
}

}  // namespace
}  // namespace tavrin::api_client::testing
