// The endpoint functions against the loopback service: what each one sends (method, path,
// query order, body, headers), how each reports refusals and failures, and the reshaping of the
// answers where a function does more than pass them through.

#include "protocol/api_fixture.hpp"

namespace tavrin::api_client::testing {
namespace {

using namespace std::chrono_literals;
using test::Reply;

// Serves both as the body of the rule writes and as an item in a served answer. The expected
// bodies are compared as exact JSON text, so the order of the fields here matters: moving "title"
// to the front would fail "system rule write" and "create rule".
const Value RULE = Map{{"slug", "no-todo"}, {"ruleType", "check"}, {"title", "No TODO"}};
// Field order counts here too, because the skill writes expect contextType before content in the
// sent text.
const Value SKILL = Map{{"contextType", "skill:review"}, {"content", "# Review"}};
// Uploaded by the memory writes and served back by the reshaping tests further down, so a change
// here must also be made in the literal JSON bodies of the upload cases.
const Value MEMORY = Map{{"contextType", "memory:build"}, {"content", "Use ninja"}};

// One row of the table. The rows are filled by position, so a new field has to go at the end or
// every row needs editing. The first five values after the call describe the request, the last two
// the wording of its failures.
struct EndpointCase {
    std::string name;
    // Takes the base URL as an argument instead of capturing it, so that the same call can be
    // aimed first at a live fake service and then at an address nobody answers.
    std::function<void(const std::string& base)> call;
    std::string method;
    std::string path;
    std::string query;                // the raw query string expected
    // None and "{}" are different expectations: a GET row holds none, while "restore memory" must
    // really send an empty JSON object.
    std::optional<std::string> body;  // the exact JSON text expected; none: no body
    // Starts with a space because it is joined directly to the fixed words. " fetching findings"
    // gives "Network error fetching findings: ", and the same phrase is reused after "Invalid JSON
    // response".
    std::string context;              // the phrase after "Network error"
    // Joined with " not found", so "Project 12" gives "Project 12 not found". Calls that name no
    // project, or whose project is not used for this, expect "Resource".
    std::string not_found;            // how a 404 names its subject
};

// The test key at the fake service's base URL.
Endpoint at(const std::string& base_url) { return {KEY, base_url}; }

// Builds the rows afresh for the table test. Each row must work with the fake service's own
// answers, since the first round sets no route. Queries and bodies are compared as raw text, so
// parameter order and escaping are part of what a row states.
std::vector<EndpointCase> endpoint_cases() {
    const std::string P12 = "Project 12";
    const std::string RES = "Resource";
    return {
        // Accounts and projects
        {"public catalog",
         [](auto& b) { fetch_public_catalog(at(b)); },
         "GET",
         "/api/projects/public/catalog",
         "",
         {},
         " fetching public catalog",
         RES},
        {"create project", [](auto& b) { create_project(at(b), "Demo"); }, "POST",
         "/api/agent/projects", "", R"({"title":"Demo","description":"","connectionType":"cli"})",
         " creating project", RES},
        {"create project with every option",
         [](auto& b) {
             // A clone source of 0 must still reach the body, so presence decides and not the
             // value. The body order also differs from the option order: repositoryRemote is the
             // last option given but is sent before cloneFromProjectId.
             create_project(at(b), "Demo",
                            {.description = "d",
                             .clone_from_project_id = 0,
                             .clone_customization_hint = "keep tests",
                             .repository_remote = "https://github.com/acme/demo"});
         },
         "POST", "/api/agent/projects", "",
         R"({"title":"Demo","description":"d","connectionType":"cli","repositoryRemote":"https://github.com/acme/demo","cloneFromProjectId":0,"cloneCustomizationHint":"keep tests"})",
         " creating project", RES},
        {"create project with empty remote",
         [](auto& b) {
             // An empty hint and an empty remote are left out of the body as if they had not been
             // given. The description is different: it is sent as "" even when nobody sets it.
             create_project(at(b), "Demo",
                            {.clone_customization_hint = "", .repository_remote = ""});
         },
         "POST", "/api/agent/projects", "",
         R"({"title":"Demo","description":"","connectionType":"cli"})", " creating project", RES},
        {"resolve project", [](auto& b) { resolve_project(at(b), "git@github.com:acme/demo.git"); },
         "POST", "/api/agent/projects/resolve", "",
         R"({"repositoryRemote":"git@github.com:acme/demo.git"})", " resolving project", RES},
        {"resolve project in a team",
         [](auto& b) { resolve_project(at(b), "git@github.com:acme/demo.git", Id{3}); }, "POST",
         "/api/agent/projects/resolve", "",
         R"({"repositoryRemote":"git@github.com:acme/demo.git","teamId":3})", " resolving project",
         RES},
        {"system detail",
         [](auto& b) { fetch_system_detail(7, at(b), "mappings"); },
         "GET",
         "/api/agent/systems/7/mappings",
         "",
         {},
         " fetching system mappings",
         RES},

        // Attestations, statistics, history, findings
        {"upload attestations",
         [](auto& b) {
             // The caller passes a bare list, and the function wraps it under "attestations"
             // before sending.
             upload_attestations(at(b), 12, List{Map{{"commit", "abc"}}});
         },
         "POST", "/api/agent/projects/12/attestations", "",
         R"({"attestations":[{"commit":"abc"}]})", " uploading attestations", P12},
        {"attestation stats",
         [](auto& b) { fetch_attestation_stats(at(b), Id{std::string("12")}); },
         "GET",
         "/api/agent/projects/12/attestations/stats",
         "days=30",
         {},
         " fetching attestation stats",
         P12},
        {"attestation stats for a week",
         [](auto& b) { fetch_attestation_stats(at(b), 12, {.days = 7}); },
         "GET",
         "/api/agent/projects/12/attestations/stats",
         "days=7",
         {},
         " fetching attestation stats",
         P12},
        {"changes, defaults",
         [](auto& b) { get_changes(12, at(b)); },
         "GET",
         "/api/agent/projects/12/changes",
         "limit=50",
         {},
         " fetching change history",
         P12},
        {"changes, empty lists are none",
         [](auto& b) {
             // An empty list adds no parameter, so no "type=" or "source=" appears.
             // include_attestations = false also leaves no trace, which leaves just the default
             // limit=50.
             get_changes(12, at(b),
                         {.primitive_type = StringList{},
                          .source = StringList{},
                          .include_attestations = false});
         },
         "GET",
         "/api/agent/projects/12/changes",
         "limit=50",
         {},
         " fetching change history",
         P12},
        {"changes, some filters",
         [](auto& b) {
             // The include flags are not symmetrical. include_changes = false is sent, because it
             // switches something off, whereas a false include_attestations in the case above is
             // omitted. The list {"rule", "element"} is joined with a comma, which is escaped to
             // give type=rule%2Celement.
             get_changes(12, at(b),
                         {.since = "2024-05-01",
                          .primitive_type = StringList{"rule", "element"},
                          .include_findings = true,
                          .include_changes = false});
         },
         "GET",
         "/api/agent/projects/12/changes",
         "limit=50&since=2024-05-01&type=rule%2Celement&include_findings=true&include_changes="
         "false",
         {},
         " fetching change history",
         P12},
        {"changes, every filter",
         [](auto& b) {
             // Fixes the complete parameter order. limit leads the query although it comes after
             // commit in the options, and primitive_type travels under the shorter name "type".
             get_changes(12, at(b),
                         {.since = "2024-05-01",
                          .primitive_type = StringList{"capability"},
                          .element = "api.auth",
                          .source = StringList{"live", "attestation"},
                          .commit = "abc1234",
                          .limit = 10,
                          .include_findings = true,
                          .include_attestations = true,
                          .include_changes = false,
                          .category = StringList{"security", "rules"},
                          .severity = "error"});
         },
         "GET",
         "/api/agent/projects/12/changes",
         "limit=10&since=2024-05-01&type=capability&element=api.auth&source=live%2Cattestation&"
         "commit=abc1234&include_findings=true&include_attestations=true&include_changes=false&"
         "category=security%2Crules&severity=error",
         {},
         " fetching change history",
         P12},
        {"findings, defaults",
         [](auto& b) { get_findings(12, at(b)); },
         "GET",
         "/api/agent/projects/12/findings",
         "limit=50&offset=0",
         {},
         " fetching findings",
         P12},
        {"findings, every filter",
         [](auto& b) {
             // category is one ready-made string here, not a list as in get_changes, yet its comma
             // is escaped the same way: "security,rules" becomes security%2Crules. limit and
             // offset come before the filters.
             get_findings(12, at(b),
                          {.severity = "error",
                           .category = "security,rules",
                           .feature_slug = "login",
                           .source = "live",
                           .since = "30d",
                           .limit = 20,
                           .offset = 40});
         },
         "GET",
         "/api/agent/projects/12/findings",
         "limit=20&offset=40&severity=error&category=security%2Crules&feature_slug=login&"
         "source=live&since=30d",
         {},
         " fetching findings",
         P12},
        {"system changes, auto",
         [](auto& b) { get_system_changes(std::string("auto"), at(b), {.project_id = Id{12}}); },
         "GET",
         "/api/agent/systems/auto/changes",
         "limit=50&project_id=12",
         {},
         " fetching system change history",
         P12},
        {"system changes, project 0 is still sent",
         [](auto& b) {
             // Project 0 counts as given and goes into the query, but the 404 text falls back to
             // "Resource". With project 12, the case above expects "Project 12" instead, so
             // sending the id and naming it in an error follow different conditions.
             get_system_changes(
                 7, at(b), {.since = "2024-05-01", .include_surface = true, .project_id = Id{0}});
         },
         "GET",
         "/api/agent/systems/7/changes",
         "limit=50&since=2024-05-01&include_surface=true&project_id=0",
         {},
         " fetching system change history",
         RES},
        {"system changes, no project",
         [](auto& b) { get_system_changes(7, at(b)); },
         "GET",
         "/api/agent/systems/7/changes",
         "limit=50",
         {},
         " fetching system change history",
         RES},

        // Project knowledge
        {"project state",
         [](auto& b) { fetch_project_state(12, at(b)); },
         "GET",
         "/api/agent/projects/12/state",
         "",
         {},
         " fetching project state",
         P12},
        {"project state, metadata only",
         [](auto& b) { fetch_project_state(12, at(b), {.metadata_only = true}); },
         "GET",
         "/api/agent/projects/12/state",
         "metadata_only=true",
         {},
         " fetching project state",
         P12},
        {"project state, filters",
         [](auto& b) {
             // The empty include is dropped while its neighbours are sent, so an empty string
             // means "no filter" for this call.
             fetch_project_state(
                 12, at(b),
                 {.path = "architecture.api", .include = "", .lifecycle_state = "active"});
         },
         "GET",
         "/api/agent/projects/12/state",
         "path=architecture.api&lifecycle_state=active",
         {},
         " fetching project state",
         P12},
        {"architecture spec",
         [](auto& b) { fetch_architecture_spec(12, at(b)); },
         "GET",
         "/api/agent/projects/12/context",
         "type=architecture_spec&format=compact_markdown",
         {},
         " fetching architecture_spec doc",
         P12},
        {"source-of-truth doc",
         [](auto& b) { fetch_source_of_truth_doc(12, at(b), "adr_log"); },
         "GET",
         "/api/agent/projects/12/context",
         "type=adr_log&format=compact_markdown",
         {},
         " fetching adr_log doc",
         P12},
        {"element details",
         [](auto& b) { fetch_element_details(12, at(b), "api.auth service"); },
         "GET",
         "/api/agent/projects/12/architecture/elements/api.auth%20service",
         "",
         {},
         " fetching element details",
         P12},
        {"data flows",
         [](auto& b) { fetch_data_flows(12, at(b)); },
         "GET",
         "/api/agent/projects/12/data-flows",
         "",
         {},
         " fetching data flows",
         P12},
        {"data flows of one trace",
         [](auto& b) { fetch_data_flows(12, at(b), {.trace_id = "t-1"}); },
         "GET",
         "/api/agent/projects/12/data-flows",
         "traceId=t-1",
         {},
         " fetching data flows",
         P12},
        {"capabilities",
         [](auto& b) { fetch_capabilities(12, at(b)); },
         "GET",
         "/api/agent/projects/12/capabilities",
         "",
         {},
         " fetching capabilities",
         P12},
        {"capabilities, filters",
         [](auto& b) {
             // A space in a query value becomes "+", giving search=login+flow. In a path segment
             // it becomes %20, as "element details" shows with api.auth%20service, so the two
             // encodings must not be swapped.
             fetch_capabilities(12, at(b), {.status = "planned", .search = "login flow"});
         },
         "GET",
         "/api/agent/projects/12/capabilities",
         "status=planned&search=login+flow",
         {},
         " fetching capabilities",
         P12},

        // Specs
        {"specs list",
         [](auto& b) { fetch_specs_list(at(b), 12); },
         "GET",
         "/api/state/12/specs",
         "",
         {},
         " fetching specs list",
         P12},
        {"spec content",
         [](auto& b) { fetch_spec_content(at(b), 12, "auth"); },
         "GET",
         "/api/state/12/specs/auth",
         "",
         {},
         " fetching spec for domain 'auth'",
         P12},
        {"change specs",
         [](auto& b) { fetch_change_specs(at(b), 12, {.status = ""}); },
         "GET",
         "/api/state/12/specs/changes",
         "",
         {},
         " fetching change specs",
         P12},
        {"change specs by status",
         [](auto& b) { fetch_change_specs(at(b), 12, {.status = "approved"}); },
         "GET",
         "/api/state/12/specs/changes",
         "status=approved",
         {},
         " fetching change specs",
         P12},
        {"spec deltas",
         [](auto& b) {
             // The payload carries its own feature_slug, and that value wins over the argument
             // "login". The key still comes first in the sent text, ahead of deltas, although the
             // payload lists it second.
             upload_change_spec_deltas(at(b), 12, "login",
                                       Map{{"deltas", List{}}, {"feature_slug", "from-payload"}});
         },
         "POST", "/api/agent/projects/12/specs/deltas", "",
         R"({"feature_slug":"from-payload","deltas":[]})", " uploading spec deltas", P12},

        // Rules and skills
        {"project rules, one filter",
         [](auto& b) {
             // rule_type is sent as "type", and the empty status disappears from the query.
             fetch_scoped_rules("project", Id{12}, at(b), {.rule_type = "check", .status = ""});
         },
         "GET",
         "/api/agent/projects/12/rules",
         "type=check",
         {},
         " fetching project rules",
         P12},
        {"team rules without an id",
         [](auto& b) {
             // A team read may omit the id. The path then has no team segment at all,
             // /api/agent/rules, whereas a team with id 3 is addressed under /api/agent/teams/3 in
             // the skills case below.
             fetch_scoped_rules("team", std::nullopt, at(b),
                                {.rule_type = "check", .status = "active"});
         },
         "GET",
         "/api/agent/rules",
         "type=check&status=active",
         {},
         " fetching team rules",
         RES},
        {"rules convenience",
         [](auto& b) { fetch_rules(12, at(b)); },
         "GET",
         "/api/agent/projects/12/rules",
         "",
         {},
         " fetching project rules",
         P12},
        {"system rule write", [](auto& b) { write_scoped_rule("system", Id{7}, at(b), RULE); },
         "POST", "/api/agent/systems/7/rules", "",
         R"({"slug":"no-todo","ruleType":"check","title":"No TODO"})", " writing system rule", RES},
        {"create rule", [](auto& b) { create_rule(Id{std::string("12")}, at(b), RULE); }, "POST",
         "/api/agent/projects/12/rules", "",
         R"({"slug":"no-todo","ruleType":"check","title":"No TODO"})", " writing project rule",
         P12},
        {"team skills, persona only",
         [](auto& b) { fetch_scoped_skills("team", Id{3}, at(b), {.persona = "reviewer"}); },
         "GET",
         "/api/agent/teams/3/skills",
         "persona=reviewer",
         {},
         " fetching team skills",
         RES},
        {"skills convenience",
         [](auto& b) { fetch_skills(12, at(b), {.category = "testing", .persona = "reviewer"}); },
         "GET",
         "/api/agent/projects/12/skills",
         "category=testing&persona=reviewer",
         {},
         " fetching project skills",
         P12},
        {"team skill write", [](auto& b) { write_scoped_skill("team", Id{7}, at(b), SKILL); },
         "POST", "/api/agent/teams/7/skills", "",
         R"({"contextType":"skill:review","content":"# Review"})", " writing team skill", RES},
        {"create skill", [](auto& b) { create_skill(12, at(b), SKILL); }, "POST",
         "/api/agent/projects/12/skills", "",
         R"({"contextType":"skill:review","content":"# Review"})", " writing project skill", P12},

        // Memories
        {"memories",
         [](auto& b) { fetch_memories(12, at(b), {.category = "", .tag = std::nullopt}); },
         "GET",
         "/api/agent/projects/12/memories",
         "",
         {},
         " fetching memories",
         P12},
        {"memories with facets, filters",
         [](auto& b) {
             // The unscoped memory reads report " fetching memories", while the scoped ones put
             // the scope into the phrase, as in " fetching project memories". Both use the same
             // path for project 12.
             fetch_memories_with_facets(
                 12, at(b),
                 {.category = "feedback", .source_agent = "claude-code", .tag = "build"});
         },
         "GET",
         "/api/agent/projects/12/memories",
         "category=feedback&source_agent=claude-code&tag=build",
         {},
         " fetching memories",
         P12},
        {"scoped memories, every filter",
         [](auto& b) {
             // resolved = false is a real filter and must be sent, unlike a resolved that was
             // never set. The text filters before it keep the order of the options, and "s q" is
             // escaped to s+q.
             fetch_scoped_memories_with_facets("project", Id{12}, at(b),
                                               {.category = "user",
                                                .source_agent = "codex-cli",
                                                .tag = "t",
                                                .key = "k",
                                                .search = "s q",
                                                .resolved = false,
                                                .status = "active"});
         },
         "GET",
         "/api/agent/projects/12/memories",
         "category=user&source_agent=codex-cli&tag=t&key=k&search=s+q&resolved=false&status=active",
         {},
         " fetching project memories",
         P12},
        {"team memories without an id",
         [](auto& b) {
             // As with rules, a team without an id is read from the path without a team segment.
             // The sole filter given is the sole parameter sent.
             fetch_scoped_memories_with_facets("team", std::nullopt, at(b), {.resolved = true});
         },
         "GET",
         "/api/agent/memories",
         "resolved=true",
         {},
         " fetching team memories",
         RES},
        {"upload memories", [](auto& b) { upload_memories(12, at(b), List{MEMORY}); }, "POST",
         "/api/agent/projects/12/memories/bulk", "",
         R"({"memories":[{"contextType":"memory:build","content":"Use ninja"}]})",
         " uploading memories", P12},
        {"upload memory", [](auto& b) { upload_memory(12, at(b), MEMORY); }, "POST",
         "/api/agent/projects/12/memories", "",
         R"({"contextType":"memory:build","content":"Use ninja"})", " saving project memory", P12},
        {"scoped memory at project scope",
         [](auto& b) { upload_scoped_memory("project", Id{12}, at(b), MEMORY); }, "POST",
         "/api/agent/projects/12/memories", "",
         R"({"contextType":"memory:build","content":"Use ninja"})", " saving project memory", P12},
        {"scoped memory at system scope",
         [](auto& b) { upload_scoped_memory("system", Id{7}, at(b), MEMORY); }, "POST",
         "/api/agent/systems/7/memories", "",
         R"({"contextType":"memory:build","content":"Use ninja"})", " writing system memory", RES},
        {"archive memory",
         [](auto& b) { set_scoped_memory_archived("project", Id{12}, "build-tool", true, at(b)); },
         "DELETE",
         "/api/agent/projects/12/memories/build-tool",
         "",
         {},
         " archiving project memory",
         P12},
        {"restore memory",
         [](auto& b) { set_scoped_memory_archived("team", Id{3}, "build-tool", false, at(b)); },
         "POST", "/api/agent/teams/3/memories/build-tool/restore", "", "{}",
         " restoring team memory", RES},

        // Guidance, guardrails, tech stack, custom docs
        {"guardrails",
         [](auto& b) { fetch_guardrails(12, at(b)); },
         "GET",
         "/api/agent/projects/12/govern/rules/resolved",
         "",
         {},
         " fetching guardrails",
         P12},
        {"custom docs",
         [](auto& b) { fetch_custom_docs(12, at(b)); },
         "GET",
         "/api/agent/projects/12/custom-docs",
         "",
         {},
         " fetching custom docs",
         P12},
        {"tech stack",
         [](auto& b) { fetch_tech_stack(Id{std::string("12")}, at(b)); },
         "GET",
         "/api/agent/projects/12/tech-stack",
         "",
         {},
         " fetching tech stack",
         P12},
        {"guidance",
         [](auto& b) { fetch_guidance(at(b), "review"); },
         "GET",
         "/api/agent/guidance",
         "intent=review",
         {},
         " fetching guidance",
         RES},
        {"guidance, every option",
         [](auto& b) {
             // The keyword list is joined into one escaped value, a%2Cb, and fmt is sent under the
             // name "format".
             fetch_guidance(
                 at(b), "review",
                 {.category = "security", .keywords = StringList{"a", "b"}, .fmt = "markdown"});
         },
         "GET",
         "/api/agent/guidance",
         "intent=review&category=security&keywords=a%2Cb&format=markdown",
         {},
         " fetching guidance",
         RES},
        {"guidance, empty values",
         [](auto& b) {
             // intent is a required argument and stays in the query even when empty, as "intent=".
             // The optional values vanish when empty, so the two kinds need separate handling.
             fetch_guidance(at(b), "", {.category = "", .keywords = StringList{}, .fmt = ""});
         },
         "GET",
         "/api/agent/guidance",
         "intent=",
         {},
         " fetching guidance",
         RES},
    };
}

// Runs each row through four rounds: a normal answer, an unreachable host, a 404 and a 200 that is
// not JSON. The first round checks the request, the other three check the wording and type of the
// error.
TEST(Endpoints, SendWhatTheServiceExpectsAndReportFailuresWithTheirContext) {
    test::TempHome home;
    // Installed once for the whole table, so that each row also proves its function adds the
    // provider's headers. The last line of the test takes the provider away again.
    set_supplemental_headers([] { return HeaderMap{{"X-Tavrin-Client", "cli/1.0"}}; });
    const std::string unreachable = test::unreachable_url();
    for (const auto& c : endpoint_cases()) {
        // Names the row in any failure message, since the assertions below are shared by the whole
        // table.
        SCOPED_TRACE(c.name);
        // A new service per row keeps the request count at one and stops a route set for one row
        // from answering the next.
        test::FakeService service;
        // A hard assertion, because the checks below read the recorded request and mean nothing if
        // the call failed.
        ASSERT_NO_THROW(c.call(service.url()));
        // Exactly one request: a retry or a preparatory lookup in one of these functions would be
        // caught here.
        ASSERT_EQ(service.requests().size(), 1u);
        // Taken now, before the later rounds send further requests to the same service.
        auto request = service.last();
        EXPECT_EQ(request.method, c.method);
        EXPECT_EQ(request.path, c.path);
        EXPECT_EQ(request.query, c.query);
        // A row without a body expects the recorded body to be empty text.
        EXPECT_EQ(request.body, c.body.value_or(""));
        EXPECT_EQ(request.header("x-api-key"), KEY);
        EXPECT_EQ(request.header("Accept"), "application/json");
        EXPECT_EQ(request.header("X-Tavrin-Client"), "cli/1.0");

        // Only the beginning is compared, because what follows the colon depends on the transport
        // error. The exception must be a std::runtime_error, which sets it apart from the
        // std::invalid_argument raised for refused values.
        std::string network = message_of<std::runtime_error>([&] { c.call(unreachable); });
        EXPECT_TRUE(network.starts_with("Network error" + c.context + ": ")) << network;

        // Replaces the normal answer on the row's own method and path. A function that sent its
        // request elsewhere would miss this route and fail the status check.
        service.on(c.method, c.path, Reply::json(Map{{"message", "gone"}}, 404));
        auto refused = api_error_of([&] { c.call(service.url()); });
        EXPECT_EQ(refused.status, 404);
        // The subject must open the message, for example "Project 12 not found" or "Resource not
        // found". Text after that is left open.
        EXPECT_TRUE(std::string(refused.what()).starts_with(c.not_found + " not found"))
            << refused.what();

        // The status is a success, so the call gets past the status check and has to fail in
        // parsing, with the row's context in the message.
        service.on(c.method, c.path, Reply::text(200, "<html>"));
        std::string invalid = message_of<std::runtime_error>([&] { c.call(service.url()); });
        EXPECT_TRUE(invalid.starts_with("Invalid JSON response" + c.context + ": ")) << invalid;
    }
    // Clears the provider, so that the header does not show up in tests that expect none.
    set_supplemental_headers({});
}

// ---------------------------------------------------------------------------------------------
// Guards: a refused value raises and nothing is sent.

TEST_F(ApiClientTest, RefusedIdsAndSegmentsSendNothing) {
    // Pairs the exact message with the call that must raise it. The calls capture the fixture by
    // reference and aim at its running service, so a request that slipped through would be
    // recorded there.
    const std::pair<std::string, std::function<void()>> calls[] = {
        {"Invalid project id: '12a'",
         [&] {
             // The whole text must be a number. Reading just the leading digits would turn "12a"
             // into project 12.
             get_project_metadata({KEY, url()}, Id{std::string("12a")});
         }},
        {"Invalid system id: '7/x'",
         [&] {
             // A slash inside an id would add a path segment and address a different resource.
             fetch_system_detail(Id{std::string("7/x")}, {KEY, url()}, "context");
         }},
        {"detail_type contains invalid characters: '../x'",
         [&] {
             fetch_system_detail(7, {KEY, url()}, "../x");
         }},
        {"Invalid project id: -4",
         [&] {
             // A numeric id is checked too, and it appears in the message without the quotes that
             // surround a text id.
             upload_attestations({KEY, url()}, Id{-4}, List{});
         }},
        {"Invalid system id: 'Auto'",
         [&] {
             // The word "auto" is accepted in place of a system id, but only in lower case.
             get_system_changes(Id{std::string("Auto")}, {KEY, url()});
         }},
        {"element_id contains invalid characters: 'a/b'",
         [&] {
             // Not everything unusual is refused: the space in "api.auth service" is escaped in
             // the table above, while a slash is rejected.
             fetch_element_details(12, {KEY, url()}, "a/b");
         }},
        {"domain contains invalid characters: '..'",
         [&] {
             // Two dots contain no slash but still mean "parent directory" in a path, so they are
             // refused as a segment.
             fetch_spec_content({KEY, url()}, 12, "..");
         }},
        {"Invalid project id: '1..2'",
         [&] {
             // Here the domain is fine and the id is at fault, so the message has to name the
             // project id.
             fetch_spec_content({KEY, url()}, Id{std::string("1..2")}, "auth");
         }},
        {"Invalid hosted context scope: personal",
         [&] {
             // Rules and skills speak of a "context scope", the memory functions below of a
             // "memory scope", so the two messages are not interchangeable.
             fetch_scoped_rules("personal", Id{1}, {KEY, url()});
         }},
        {"system scope requires an ID",
         [&] {
             // Leaving out the id is accepted for the team reads in the table, but a system scope
             // has to say which system.
             write_scoped_skill("system", std::nullopt, {KEY, url()}, SKILL);
         }},
        {"Invalid project id: 'x'",
         [&] {
             // The function takes no scope argument, yet the message says "project", because it
             // writes at project scope.
             create_rule(Id{std::string("x")}, {KEY, url()}, RULE);
         }},
        {"Invalid hosted memory scope: personal",
         [&] {
             // Both the scope and the id are unusable here. The scope is what gets reported, so it
             // has to be judged before the missing id.
             fetch_scoped_memories_with_facets("personal", std::nullopt, {KEY, url()});
         }},
        {"Invalid hosted memory scope: personal",
         [&] {
             upload_scoped_memory("personal", Id{1}, {KEY, url()}, MEMORY);
         }},
        {"Invalid hosted memory scope: auto",
         [&] {
             // "auto" can stand for a system id, as in get_system_changes, but it is not a scope.
             set_scoped_memory_archived("auto", Id{1}, "k", true, {KEY, url()});
         }},
        {"project scope requires an ID",
         [&] {
             upload_scoped_memory("project", std::nullopt, {KEY, url()}, MEMORY);
         }},
        {"Invalid project id: '12a'",
         [&] {
             upload_scoped_memory("project", Id{std::string("12a")}, {KEY, url()}, MEMORY);
         }},
        {"Invalid team id: '12a'",
         [&] {
             // The id is named after the scope it belongs to, so the same "12a" that is an invalid
             // project id above is an invalid team id here.
             fetch_scoped_memories_with_facets("team", Id{std::string("12a")}, {KEY, url()});
         }},
        {"key contains invalid characters: 'a/b'",
         [&] {
             set_scoped_memory_archived("team", Id{3}, "a/b", true, {KEY, url()});
         }},
        {"key contains invalid characters: '..'",
         [&] {
             // The restoring direction goes through the same key check as archiving.
             set_scoped_memory_archived("team", Id{3}, "..", false, {KEY, url()});
         }},
        {"key does not name one memory: ''",
         [&] {
             // An empty key would leave a DELETE path that ends at the memories collection instead
             // of at one memory. It contains no bad character, hence the separate message.
             set_scoped_memory_archived("project", Id{3}, "", true, {KEY, url()});
         }},
        {"key does not name one memory: '.'",
         [&] {
             // A single dot as a path segment stands for the current level under the URL rules, so
             // it would also point at the collection.
             set_scoped_memory_archived("team", Id{3}, ".", false, {KEY, url()});
         }},
        {"Invalid project id: '12 '",
         [&] {
             // The trailing space is not trimmed; the id is refused as it stands.
             fetch_guardrails(Id{std::string("12 ")}, {KEY, url()});
         }},
        {"Invalid project id: 'a'",
         [&] {
             // This function and the three that follow have no row in the endpoint table. Here
             // they just have to refuse the id before sending anything.
             fetch_declarative_state_detailed(Id{std::string("a")}, {KEY, url()});
         }},
        {"Invalid project id: 'a'",
         [&] {
             fetch_all_specs({KEY, url()}, Id{std::string("a")});
         }},
        {"Invalid project id: 'a'",
         [&] {
             fetch_context(Id{std::string("a")}, {KEY, url()});
         }},
        {"Invalid project id: 'a'",
         [&] {
             // Despite the function's name, the id it takes is a project id, and the message says
             // so.
             fetch_system_context(Id{std::string("a")}, {KEY, url()});
         }},
    };
    // Asks for std::invalid_argument, so a network or parsing error with similar text would not
    // pass. The message must match in full.
    for (const auto& [message, call] : calls)
        EXPECT_EQ(message_of<std::invalid_argument>(call), message);
    // Checked once after the loop, which covers the whole list: one request from any of the calls
    // would make it fail.
    EXPECT_TRUE(service.requests().empty());
}

// ---------------------------------------------------------------------------------------------
// Key check

TEST_F(ApiClientTest, VerifyApiKeyExplainsEveryFailureInOneSentence) {
    // Longer than the 200 characters that may be quoted: of these 300 letters, the expected
    // sentence contains the first 200 and then a full stop.
    const std::string page(300, 'h');
    // An empty sentence means the key was accepted. For other statuses the detail comes from
    // "error" first: {"error":"db down","message":"later"} gives "Server returned HTTP 500: db
    // down." An "error" that is present but empty does not fall back to "message", so "hidden"
    // stays out. A number is written as text, a body that is not JSON is quoted in part, and with
    // nothing to quote the colon is dropped. Even 201 counts as a failure.
    const std::pair<Reply, std::string> cases[] = {
        {Reply::json(Map{{"projects", List{}}}), ""},
        {Reply::json(Map{{"error", "x"}}, 401),
         "API key was rejected by the server (HTTP 401 Unauthorized). The stored key may be "
         "expired or revoked. Run `tavrin auth login` to re-authenticate via browser and get a "
         "user-scoped key."},
        {Reply::text(403, ""),
         "API key lacks permission to access projects (HTTP 403 Forbidden). If you're using a "
         "project-scoped key, the project may not be in its allowlist. Run `tavrin auth login` to "
         "get a user-scoped key that inherits your full account access."},
        {Reply::json(Map{{"error", "db down"}, {"message", "later"}}, 500),
         "Server returned HTTP 500: db down."},
        {Reply::json(Map{{"error", ""}, {"message", "hidden"}}, 500), "Server returned HTTP 500."},
        {Reply::json(Map{{"message", "maintenance"}}, 503),
         "Server returned HTTP 503: maintenance."},
        {Reply::json(Map{{"error", 5}}, 500), "Server returned HTTP 500: 5."},
        {Reply::text(502, page), "Server returned HTTP 502: " + page.substr(0, 200) + "."},
        {Reply::text(404, ""), "Server returned HTTP 404."},
        {Reply::json(Map{}, 201), "Server returned HTTP 201."},
    };
    // Set so that the missing header checked at the end means something: the key check must ignore
    // a provider that is present.
    set_supplemental_headers([] { return HeaderMap{{"X-Tavrin-Client", "cli"}}; });
    for (const auto& [reply, detail] : cases) {
        // Setting the route again replaces the previous reply, so each case sees just its own.
        service.on("GET", "/api/agent/projects", reply);
        // The flag follows from the sentence: 200 gives (true, ""), 201 gives (false, "Server
        // returned HTTP 201.").
        EXPECT_EQ(verify_api_key({KEY, url()}), std::make_pair(detail.empty(), detail));
    }
    EXPECT_EQ(service.last().header("x-api-key"), KEY);
    // The key is tested on its own, whereas the listings further down do carry the provider's
    // header.
    EXPECT_FALSE(service.last().header("X-Tavrin-Client"));
}

TEST_F(ApiClientTest, VerifyApiKeyTellsUnreachableFromSlow) {
    // Kept in a variable because the expected sentence repeats the address that was tried.
    const std::string unreachable = test::unreachable_url();
    EXPECT_EQ(verify_api_key({KEY, unreachable}),
              std::make_pair(false, "Could not connect to " + unreachable +
                                        ". Check your network and API URL."));
    // The reply would be a valid one if it arrived, so the delay alone decides the outcome.
    service.on("GET", "/api/agent/projects", Reply::json(Map{}).after(3s));
    // Set after the unreachable check, so it affects only the slow call. A budget of 0.05 runs out
    // long before the reply that is held back for three seconds.
    auto budget = network_budget(0.05);
    EXPECT_EQ(verify_api_key({KEY, url()}),
              std::make_pair(false, "Request to " + url() + " timed out."));
}

// ---------------------------------------------------------------------------------------------
// Listings and metadata answer none for failures

TEST_F(ApiClientTest, ListingsReturnTheirMemberOrNone) {
    // No route is set yet, so these first calls read the service's own answers. The hard assertion
    // guards the dereference on the next line.
    ASSERT_TRUE(list_projects({KEY, url()}));
    // The result is the list itself and not the object around it, so it can be indexed directly.
    EXPECT_EQ(list_projects({KEY, url()})->as_list()[0]["title"], Value("Demo"));
    EXPECT_EQ((*list_teams({KEY, url()})).as_list().size(), 1u);
    EXPECT_EQ((*list_systems({KEY, url()})).as_list()[0]["name"], Value("Platform"));

    // A proper object without "projects" is an empty list and not none. Callers can therefore tell
    // "there are no projects" from "the listing failed".
    service.on("GET", "/api/agent/projects", Reply::json(Map{{"other", 1}}));
    EXPECT_EQ(list_projects({KEY, url()}), Value(List{}));
    // Four ways to fail: an error status, text that does not parse, valid JSON of the wrong shape
    // (a list where an object is expected) and a dropped connection. None of them may raise.
    for (Reply failure : {Reply::text(500, ""), Reply::text(200, "<html>"), Reply::json(List{}),
                          Reply::dropped()}) {
        service.on("GET", "/api/agent/projects", failure);
        EXPECT_FALSE(list_projects({KEY, url()}));
    }
    // An error status with a readable JSON message is still just none; the message is not passed
    // on.
    service.on("GET", "/api/agent/teams", Reply::json(Map{{"error", "project key"}}, 404));
    EXPECT_FALSE(list_teams({KEY, url()}));
    EXPECT_FALSE(list_systems({KEY, test::unreachable_url()}));
}

TEST_F(ApiClientTest, ListingsCarryProviderHeaders) {
    set_supplemental_headers([] { return HeaderMap{{"X-Tavrin-Client", "cli"}}; });
    // The result is ignored, because only the recorded request matters here.
    list_teams({KEY, url()});
    EXPECT_EQ(service.last().path, "/api/agent/teams");
    EXPECT_EQ(service.last().header("X-Tavrin-Client"), "cli");
}

// The bootstrap's session request carries the key alone (no provider headers) and no body.
TEST_F(ApiClientTest, BootstrapSessionCarriesTheKeyAloneAndAnswersTheParsedSession) {
    // Without a provider in place, the check for the missing header would pass for the wrong
    // reason.
    set_supplemental_headers([] { return HeaderMap{{"X-Tavrin-Client", "cli"}}; });
    service.on("POST", "/api/agent/projects/12/bootstrap/session",
               Reply::json(Map{{"ws_url", "wss://x"}}));
    // The timeout is an explicit argument of this call, unlike the other endpoint calls in these
    // tests.
    const auto session = create_bootstrap_session({KEY, url()}, 12, API_TIMEOUT);
    ASSERT_TRUE(session);
    EXPECT_EQ(*session, Value(Map{{"ws_url", "wss://x"}}));
    const test::RecordedRequest sent = service.last();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.header("x-api-key"), KEY);
    EXPECT_EQ(sent.header("X-Tavrin-Client"), std::nullopt);
    // No body at all, in contrast to the memory restore, which sends "{}".
    EXPECT_EQ(sent.body, "");
}

TEST_F(ApiClientTest, ProjectMetadataIsNoneForEveryRuntimeFailure) {
    auto metadata = get_project_metadata({KEY, url()}, 12);
    ASSERT_TRUE(metadata);
    EXPECT_EQ((*metadata)["github_connected"], Value(true));
    EXPECT_EQ(service.last().path, "/api/agent/projects/12/metadata");
    // A refusal, an unreadable answer and a broken connection look the same to the caller. An
    // invalid id is not among them: it still raises, as the guard list shows.
    for (Reply failure : {Reply::text(403, ""), Reply::text(200, "not json"), Reply::dropped()}) {
        service.on("GET", "/api/agent/projects/12/metadata", failure);
        EXPECT_FALSE(get_project_metadata({KEY, url()}, 12));
    }
    EXPECT_FALSE(get_project_metadata({KEY, test::unreachable_url()}, 12));
}

// ---------------------------------------------------------------------------------------------
// Answers that are unwrapped or reshaped

TEST_F(ApiClientTest, CreatedAndResolvedProjectsAreUnwrappedAndChecked) {
    // The project is wrapped in "data" and sent with status 201. The caller must get the inner
    // object alone.
    service.on("POST", "/api/agent/projects",
               Reply::json(Map{{"data", Map{{"projectId", 9}, {"title", "x"}}}}, 201));
    EXPECT_EQ(create_project({KEY, url()}, "x"), (Map{{"projectId", 9}, {"title", "x"}}));
    // The same fields without the wrapper are accepted as well, and extra ones such as "created"
    // are kept.
    service.on("POST", "/api/agent/projects/resolve",
               Reply::json(Map{{"projectId", 12}, {"title", "Demo"}, {"created", true}}));
    EXPECT_EQ(resolve_project({KEY, url()}, "r")["created"], Value(true));

    // The two broken answers cover both shapes: this one is unwrapped and lacks the title, the
    // next is wrapped and lacks the projectId. Either gap is enough to refuse the answer.
    service.on("POST", "/api/agent/projects", Reply::json(Map{{"projectId", 9}}));
    service.on("POST", "/api/agent/projects/resolve",
               Reply::json(Map{{"data", Map{{"title", "t"}}}}));
    // Both lambdas are converted to std::function because each has a type of its own, and a braced
    // list in a loop needs one common type.
    for (auto call : {std::function<void()>([&] {
                          create_project({KEY, url()}, "x");
                      }),
                      std::function<void()>([&] {
                          resolve_project({KEY, url()}, "r");
                      })}) {
        std::string message = message_of<std::runtime_error>(call);
        EXPECT_TRUE(message.starts_with("Unexpected API response (missing projectId or title): "))
            << message;
    }
}

TEST_F(ApiClientTest, PublicCatalogIsItsProjectsList) {
    service.on("GET", "/api/projects/public/catalog", Reply::json(Map{{"projects", List{}}}));
    EXPECT_EQ(fetch_public_catalog({KEY, url()}), Value(List{}));
    // A missing list is read as an empty one, so the caller receives a list in both cases.
    service.on("GET", "/api/projects/public/catalog", Reply::json(Map{}));
    EXPECT_EQ(fetch_public_catalog({KEY, url()}), Value(List{}));
}

TEST_F(ApiClientTest, AttestationUploadAcceptsCreatedAsWellAsOk) {
    const Value answer = Map{{"inserted", 2}, {"duplicates", List{}}};
    // Both statuses must return the same answer, untouched, including the counts the service
    // reports.
    for (int status : {200, 201}) {
        service.on("POST", "/api/agent/projects/12/attestations", Reply::json(answer, status));
        EXPECT_EQ(upload_attestations({KEY, url()}, 12, List{Map{}, Map{}}), answer) << status;
    }
    // 204 is a success in HTTP but has no result to return, so it is reported as an unexpected
    // response instead of being read as an empty answer.
    service.on("POST", "/api/agent/projects/12/attestations", Reply::text(204, ""));
    auto refused = api_error_of([&] { upload_attestations({KEY, url()}, 12, List{}); });
    EXPECT_STREQ(refused.what(), "Unexpected response (HTTP 204)");
    EXPECT_EQ(refused.code, "unexpected");
}

TEST_F(ApiClientTest, SpecDeltasAcceptOnly200) {
    // The same 201 that an attestation upload accepts is an error here, so the two uploads cannot
    // share one rule for accepted statuses.
    service.on("POST", "/api/agent/projects/12/specs/deltas", Reply::json(Map{}, 201));
    EXPECT_EQ(api_error_of([&] {
                  upload_change_spec_deltas({KEY, url()}, 12, "f", Map{});
              }).status,
              201);
}

TEST_F(ApiClientTest, SystemChangesRaiseAmbiguityForAJsonConflictOnly) {
    const std::string path = "/api/agent/systems/auto/changes";
    // The candidates are what make this conflict useful: project 12 belongs to systems 1 and 2,
    // and the caller has to be told which ones to choose from.
    service.on("GET", path,
               Reply::json(Map{{"message", "Project 12 is in 2 systems"},
                               {"candidate_systems", List{Map{{"id", 1}}, Map{{"id", 2}}}}},
                           409));
    // Caught by hand because the test needs the specific exception type and its list of
    // candidates, not just the message.
    try {
        get_system_changes(std::string("auto"), {KEY, url()}, {.project_id = Id{12}});
        // Reached only if the call returns normally, which would otherwise let the test pass
        // without checking anything.
        ADD_FAILURE() << "raised nothing";
    } catch (const SystemAmbiguityError& error) {
        EXPECT_STREQ(error.what(), "Project 12 is in 2 systems");
        EXPECT_EQ(error.candidate_systems.size(), 2u);
    }
    // The same status with plain text offers no candidates to read, so it has to surface as an
    // ordinary API error with the code "conflict".
    service.on("GET", path, Reply::text(409, "busy"));
    auto conflict = api_error_of([&] { get_system_changes(std::string("auto"), {KEY, url()}); });
    EXPECT_EQ(conflict.code, "conflict");
}

TEST_F(ApiClientTest, ChangeSpecsAreTheListUnderTheirKey) {
    service.on("GET", "/api/state/12/specs/changes",
               Reply::json(Map{{"change_specs", List{Map{{"slug", "login"}}}}}));
    EXPECT_EQ(fetch_change_specs({KEY, url()}, 12), Value(List{Map{{"slug", "login"}}}));
    // An object without the expected key gives an empty list and no error.
    service.on("GET", "/api/state/12/specs/changes", Reply::json(Map{{"other", 1}}));
    EXPECT_EQ(fetch_change_specs({KEY, url()}, 12), Value(List{}));
}

TEST_F(ApiClientTest, RulesAndSkillsAnswersPassThroughUnchanged) {
    // The service answers with a bare list here and with an object below. Both come back as they
    // are, so callers of these functions have to cope with either shape.
    service.on("GET", "/api/agent/projects/12/skills", Reply::json(List{SKILL}));
    EXPECT_EQ(fetch_skills(12, {KEY, url()}), Value(List{SKILL}));
    // The "scope" beside the rules must survive, which shows that the list is not unwrapped as it
    // is for change specs.
    const Value rules = Map{{"rules", List{RULE}}, {"scope", "project"}};
    service.on("GET", "/api/agent/projects/12/rules", Reply::json(rules));
    EXPECT_EQ(fetch_rules(12, {KEY, url()}), rules);
}

TEST_F(ApiClientTest, CustomDocsAreAlwaysTwoLists) {
    const Value item = Map{{"slug", "runbook"}, {"name", "Runbook"}, {"content", "# R"}};
    // Each pair is the served answer and the expected result. A list is kept only under its own
    // key: null, text and an object each become an empty list, and a bare list at the top level is
    // dropped, since nothing says which of the two it belongs to.
    const std::pair<Value, Value> cases[] = {
        {Map{{"system", List{item, item}}}, Map{{"system", List{item, item}}, {"project", List{}}}},
        {List{item}, Map{{"system", List{}}, {"project", List{}}}},
        {Map{{"project", nullptr}, {"system", "text"}},
         Map{{"system", List{}}, {"project", List{}}}},
        {Map{{"project", Map{}}, {"system", List{item}}},
         Map{{"system", List{item}}, {"project", List{}}}},
    };
    for (const auto& [answer, expected] : cases) {
        service.on("GET", "/api/agent/projects/12/custom-docs", Reply::json(answer));
        Value docs = fetch_custom_docs(12, {KEY, url()});
        EXPECT_EQ(docs, expected);
        // "system" comes first even when the service lists "project" first, as in the last two
        // cases, so the result is built in a fixed order.
        EXPECT_EQ(docs.as_map().begin()->first, "system");
    }
}

TEST_F(ApiClientTest, MemoryReadsReshapeEveryKindOfAnswer) {
    // One category is filled in, so that facets passed through can be told apart from the empty
    // default below.
    const Value facets =
        Map{{"categories", List{"user"}}, {"sourceAgents", List{}}, {"tags", List{}}};
    // The stand-by for answers without facets: the three lists are present but empty, so a reader
    // need not test for missing keys.
    const Value empty_facets =
        Map{{"categories", List{}}, {"sourceAgents", List{}}, {"tags", List{}}};
    struct Case {
        Value answer;
        Value memories;
        Value facets;
    };
    // Memories and facets are defaulted independently: an object with just one of them keeps it
    // and gets an empty value for the other. A bare list is taken as the memories. Null and the
    // number 3 give empty results instead of an error.
    const Case cases[] = {
        {Map{{"memories", List{MEMORY}}, {"facets", facets}}, List{MEMORY}, facets},
        {Map{{"memories", List{MEMORY}}}, List{MEMORY}, empty_facets},
        {Map{{"facets", facets}}, List{}, facets},
        {List{MEMORY}, List{MEMORY}, empty_facets},
        {nullptr, List{}, empty_facets},
        {3, List{}, empty_facets},
    };
    for (const auto& c : cases) {
        service.on("GET", "/api/agent/projects/12/memories", Reply::json(c.answer));
        // Both readers get the same served answer and must agree on the memories; the plain one
        // simply leaves out the facets.
        EXPECT_EQ(fetch_memories(12, {KEY, url()}), c.memories);
        Value with_facets = fetch_memories_with_facets(12, {KEY, url()});
        EXPECT_EQ(with_facets, (Map{{"memories", c.memories}, {"facets", c.facets}}));
    }
}

TEST_F(ApiClientTest, ScopedMemoryReadsKeepTheAnsweredScope) {
    // The request asks for project scope but the answer says "team". The answer wins, so the
    // result tells where the memories really came from.
    service.on("GET", "/api/agent/projects/12/memories",
               Reply::json(Map{{"memories", List{}}, {"scope", "team"}}));
    EXPECT_EQ(fetch_scoped_memories_with_facets("project", Id{12}, {KEY, url()})["scope"],
              Value("team"));
    // A bare list cannot state a scope, so the requested one, "system", is filled in.
    service.on("GET", "/api/agent/systems/7/memories", Reply::json(List{MEMORY}));
    Value read = fetch_scoped_memories_with_facets("system", Id{7}, {KEY, url()});
    EXPECT_EQ(read["scope"], Value("system"));
    EXPECT_EQ(read["memories"], Value(List{MEMORY}));
    // Collects the keys in iteration order to pin down the order in which the result is built,
    // with scope after the two parts that the unscoped read also returns.
    std::vector<std::string> keys;
    for (const auto& [key, value] : read.as_map()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"memories", "facets", "scope"}));
}

TEST_F(ApiClientTest, ArchiveAndRestoreReturnTheServicesAnswer) {
    // No route is set, so both calls receive the service's own answers. The two differ, an empty
    // object for archiving and {"restored": true} for restoring, which shows that the answer is
    // handed on and not replaced by a fixed result.
    EXPECT_EQ(set_scoped_memory_archived("system", Id{7}, "k", true, {KEY, url()}), Value(Map{}));
    EXPECT_EQ(set_scoped_memory_archived("system", Id{7}, "k", false, {KEY, url()}),
              (Map{{"restored", true}}));
}

}  // namespace
}  // namespace tavrin::api_client::testing
