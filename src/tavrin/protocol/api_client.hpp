#pragma once
// The hosted-service API client: one synchronous HTTPS request per call, no client object, no
// connection pool, no retry. Every caller passes its own Endpoint (key and base URL); the only
// state kept between calls is the process-wide network budget, the supplemental-header
// provider and the connection variables withheld from the requests.
//
// Failures, unless a function says otherwise: a refused answer raises `AgentApiError`; a request
// that does not complete raises std::runtime_error "Network error<context>: <description>"; a
// success body that is not JSON raises std::runtime_error "Invalid JSON response<context>: ...".
// An id or free-text value that may not enter a URL path raises std::invalid_argument before
// anything is sent. The API key never appears in a message or a log line. Ctrl-C while a
// request runs inside an interrupts::Scope raises errors::Interrupted, whatever the function.

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tavrin/utils/expected.hpp"
#include "tavrin/utils/interrupts.hpp"
#include "tavrin/utils/transport.hpp"
#include "tavrin/utils/url.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::api_client {

// ---------------------------------------------------------------------------------------------
// Settings, network budget, headers

inline constexpr double API_TIMEOUT = 30.0;         // seconds per request outside a budget
inline constexpr double HOOK_NETWORK_BUDGET = 2.0;  // total network seconds of a hook-mode sync
inline constexpr double BUDGET_FLOOR = 0.001;       // smallest timeout a request gets in a budget
// The longest answer bodies taken in: an API answer (JSON of projects, memories, skills ...),
// and a context answer (the project context and the cached artifacts, as large as the cache
// accepts on disk).
inline constexpr std::size_t API_ANSWER_MAX_BYTES = std::size_t{16} << 20;
inline constexpr std::size_t CONTEXT_ANSWER_MAX_BYTES = std::size_t{64} << 20;
// The longest answer a hook takes in. A budget counts the wait, not the parsing and caching of
// what arrived, which grow with the answer: a longer one is dropped as a failed exchange (its
// entity tag and cached copy stay) and the next full sync, under no budget, fetches it again.
inline constexpr std::size_t HOOK_ANSWER_MAX_BYTES = std::size_t{4} << 20;

namespace detail {
struct BudgetSlot;  // (length, deadline) of the active budget
}

// Which key goes to which host. The credential resolution makes it from its binding of a key to
// the base URL it may be sent to; every request of this client takes one. An empty key is none.
struct Endpoint {
    std::string key;
    std::string url;
    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// A project, team or system id: an integer or its text.
using Id = std::variant<std::int64_t, std::string>;

// An id as a configuration or an answer holds it: an integer as it is, anything else as its
// text (str()).
Id to_id(const Value& id);
// The same for an id that may be absent: none for null.
std::optional<Id> to_optional_id(const Value& id);

// Header names and values in the order they are sent; names compare case-insensitively when
// one map is laid over another.
using HeaderMap = std::vector<std::pair<std::string, std::string>>;

// Query parameters in the order they are sent (values already in text form).
using QueryParams = url::QueryParams;

// Gives every request made while it lives a share of one fixed total of network time, on every
// thread: each request's timeout is the time then left (never below `BUDGET_FLOOR`). Open it on
// the main thread before any worker starts and let it go after they have all finished; closing
// it restores the budget that was active before (an inner budget replaces the outer one whole,
// answer bound included).
class NetworkBudget {
  public:
    // The clock measures the time left (tests hand in one they move forward themselves).
    explicit NetworkBudget(double seconds,
                           const interrupts::WaitClock& clock = interrupts::system_clock());
    // The same, and no answer body taken in while it is open is longer than `max_answer_bytes`
    // (a request's own bound, when smaller, stays): reading stops as soon as an answer passes
    // it, and the request fails as a transport failure naming the bound.
    NetworkBudget(double seconds, std::size_t max_answer_bytes,
                  const interrupts::WaitClock& clock = interrupts::system_clock());
    ~NetworkBudget();
    NetworkBudget(const NetworkBudget&) = delete;
    NetworkBudget& operator=(const NetworkBudget&) = delete;

    // Whether a request made while this budget was open dropped an answer for passing its
    // answer bound (not a request's own, smaller one): what the budget kept out, a sync under
    // no budget takes.
    bool dropped_an_answer() const;

  private:
    std::shared_ptr<const detail::BudgetSlot> previous_;
    std::shared_ptr<const detail::BudgetSlot> own_;
};

[[nodiscard]] NetworkBudget network_budget(
    double seconds, const interrupts::WaitClock& clock = interrupts::system_clock());

// The timeout of a request about to be sent: `API_TIMEOUT` without a budget, else the budget's
// time left, capped by its length and never below `BUDGET_FLOOR`. Also the longest a caller waits
// for what another process is sending in its place.
double request_timeout();

// A provider of extra headers, asked once per request (on the requesting thread) by every
// request that carries provider headers; it may return none. It must be safe to call from
// several threads at once.
using SupplementalHeadersFn = std::function<std::optional<HeaderMap>()>;

// Registers the provider, replacing any earlier one; an empty function clears it.
void set_supplemental_headers(SupplementalHeadersFn fn);

// The connection variables (transport::CONNECTION_VARIABLES) that the agent settings of the
// repository a request is about set: an agent hands them to every program it starts, so their
// values may be the repository's, and a proxy or a trust store of its choosing would see the key.
// Every request and the bootstrap's WebSocket read their proxy and trust store from the
// environment without them. The credential resolution sets them for its repository (none
// outside one), replacing earlier ones.
void withhold_connection_variables(std::vector<std::string> names);
// The environment the connections read their proxy and trust store from.
transport::Environment connection_environment();

// "x-api-key" (the key exactly as given), "Content-Type" and "Accept" (both JSON), in order.
HeaderMap make_api_headers(std::string_view api_key);

// ---------------------------------------------------------------------------------------------
// Failure codes and errors

inline constexpr std::string_view CODE_BAD_REMOTE = "bad_remote";
inline constexpr std::string_view CODE_AMBIGUOUS_TEAM = "ambiguous_team";
inline constexpr std::string_view CODE_REPO_AMBIGUOUS = "repo_ambiguous";
inline constexpr std::string_view CODE_REPO_CONFLICT = "repo_conflict";
inline constexpr std::string_view CODE_NOT_A_MEMBER = "not_a_member";
inline constexpr std::string_view CODE_CAPACITY = "capacity";
inline constexpr std::string_view CODE_KEY_REJECTED = "key_rejected";
inline constexpr std::string_view CODE_ACCOUNT_INACTIVE = "account_inactive";

inline constexpr std::string_view AMBIGUITY_FALLBACK_MSG =
    "Project is in multiple accessible systems; pass --system <id>";

// A refusal by the hosted service: a curated message, the HTTP status and a failure code.
class AgentApiError : public std::runtime_error {
  public:
    AgentApiError(const std::string& message, int status, std::string code)
        : std::runtime_error(message), status(status), code(std::move(code)) {}
    int status;
    std::string code;
};

// A system change-history request whose project lies in several systems; not an AgentApiError.
class SystemAmbiguityError : public std::runtime_error {
  public:
    SystemAmbiguityError(const std::string& message, List candidate_systems)
        : std::runtime_error(message), candidate_systems(std::move(candidate_systems)) {}
    List candidate_systems;
};

// What went wrong with a request of this client, in words that hold no address, key, path or
// answer text (a message may hold them): "could not connect to the service", "the service
// refused the API key (HTTP 401)", "the service's answer is not JSON" and the like, found along
// `error` and the errors nested in it. None for an error the client did not raise.
std::optional<std::string> failure_summary(const std::exception& error);

// The failure code of an answer: the body's "code" (else "error") when it is a non-empty string
// ("ACCOUNT_NOT_ACTIVATED" read as "account_inactive"), else the status's fallback code, else
// "server_error" for 500 and above, else "unexpected". A body that is not a map counts as none.
std::string code_for_response(int status, const Value& body);

// ---------------------------------------------------------------------------------------------
// Account, team, system and project endpoints (key first)

// (ok, detail): never raises for a failed request; detail is empty exactly when ok.
std::pair<bool, std::string> verify_api_key(const Endpoint& endpoint);

// The listings answer none for any failure (a refusal, the network, a body that is not JSON).
std::optional<Value> list_projects(const Endpoint& endpoint);
std::optional<Value> list_teams(const Endpoint& endpoint);
std::optional<Value> list_systems(const Endpoint& endpoint);

// None for any refusal, network failure or invalid answer; a bad id still raises.
std::optional<Value> get_project_metadata(const Endpoint& endpoint, const Id& project_id);

// The catalogue's "projects" list (an empty list when absent).
Value fetch_public_catalog(const Endpoint& endpoint);

struct CreateProjectOptions {
    std::string description;
    std::optional<std::int64_t> clone_from_project_id;
    std::optional<std::string> clone_customization_hint;
    std::optional<std::string> repository_remote;
};

// The created project ({"projectId", "title", ...}); raises std::runtime_error
// "Unexpected API response (missing projectId or title): ..." when the answer lacks either.
Value create_project(const Endpoint& endpoint, std::string_view title,
                     const CreateProjectOptions& options = {});

// The project the service links to this remote, creating it when needed (its "created" says
// so). A raise means "try again later", never "discard the records".
Value resolve_project(const Endpoint& endpoint, std::string_view repository_remote,
                      const std::optional<Id>& team_id = std::nullopt);

Value fetch_system_detail(const Id& system_id, const Endpoint& endpoint,
                          std::string_view detail_type);

// Opens a remote-analysis session for the project: a POST without a body that carries the key
// alone (no provider headers) and waits `timeout_seconds`. Never raises for the exchange: the
// parsed answer, or why there is none in words for a person (the transport's description,
// "<status> <body>" of a refusal with the key's text removed, or "the answer is not JSON").
Expected<Value, std::string> create_bootstrap_session(const Endpoint& endpoint,
                                                      std::int64_t project_id,
                                                      double timeout_seconds);

// ---------------------------------------------------------------------------------------------
// Attestation, statistics, change-history and findings endpoints

struct UploadAttestationsOptions {
    std::optional<HeaderMap> extra_headers;
};

// Posts {"attestations": list}; answers 200 and 201 both count as accepted.
Value upload_attestations(const Endpoint& endpoint, const Id& project_id, const List& attestations,
                          const UploadAttestationsOptions& options = {});

struct AttestationStatsOptions {
    int days = 30;
};

Value fetch_attestation_stats(const Endpoint& endpoint, const Id& project_id,
                              const AttestationStatsOptions& options = {});

using StringList = std::vector<std::string>;

struct ChangesOptions {
    std::optional<std::string> since;
    std::optional<StringList> primitive_type;
    std::optional<std::string> element;
    std::optional<StringList> source;
    std::optional<std::string> commit;
    int limit = 50;
    bool include_findings = false;
    bool include_attestations = false;
    bool include_changes = true;
    std::optional<StringList> category;
    std::optional<std::string> severity;
};

Value get_changes(const Id& project_id, const Endpoint& endpoint,
                  const ChangesOptions& options = {});

// The values a findings listing filters by, in the order help and messages list them: the
// findings command and the MCP findings tool offer these same values.
inline constexpr std::array<std::string_view, 7> FINDING_CATEGORIES{
    "rules", "security", "architecture", "capabilities", "impact", "quality", "operations"};
inline constexpr std::array<std::string_view, 3> FINDING_SEVERITIES{"error", "warning", "info"};

struct FindingsOptions {
    std::optional<std::string> severity;
    std::optional<std::string> category;
    std::optional<std::string> feature_slug;
    std::optional<std::string> source;
    std::optional<std::string> since;
    int limit = 50;
    int offset = 0;
};

Value get_findings(const Id& project_id, const Endpoint& endpoint,
                   const FindingsOptions& options = {});

struct SystemChangesOptions {
    std::optional<std::string> since;
    std::optional<StringList> primitive_type;
    std::optional<std::string> element;
    std::optional<StringList> source;
    std::optional<std::string> commit;
    int limit = 50;
    bool include_surface = false;
    std::optional<Id> project_id;
};

// `system_id` may be the literal "auto" (the service resolves it from `project_id`). Raises
// SystemAmbiguityError for a 409 whose body is a JSON object.
Value get_system_changes(const Id& system_id, const Endpoint& endpoint,
                         const SystemChangesOptions& options = {});

// ---------------------------------------------------------------------------------------------
// Project knowledge reads (project first)

struct ProjectStateOptions {
    std::optional<std::string> path;
    std::optional<std::string> include;
    std::optional<std::string> lifecycle_state;
    bool metadata_only = false;
};

Value fetch_project_state(const Id& project_id, const Endpoint& endpoint,
                          const ProjectStateOptions& options = {});
Value fetch_architecture_spec(const Id& project_id, const Endpoint& endpoint);
Value fetch_source_of_truth_doc(const Id& project_id, const Endpoint& endpoint,
                                std::string_view doc_type);
Value fetch_element_details(const Id& project_id, const Endpoint& endpoint,
                            std::string_view element_id);

struct DataFlowsOptions {
    std::optional<std::string> trace_id;
};

Value fetch_data_flows(const Id& project_id, const Endpoint& endpoint,
                       const DataFlowsOptions& options = {});

struct CapabilitiesOptions {
    std::optional<std::string> category;
    std::optional<std::string> feature;
    std::optional<std::string> status;
    std::optional<std::string> search;
};

Value fetch_capabilities(const Id& project_id, const Endpoint& endpoint,
                         const CapabilitiesOptions& options = {});

// ---------------------------------------------------------------------------------------------
// Conditional fetches (entity tags). None of these raise for a refused or failed exchange.

// One conditional GET's answer. Only four shapes occur: (200, body, tag or none),
// (304, none, none), (another status, none, none) and (0, none, none) when no answer arrived.
struct CondResponse {
    int status = 0;
    std::optional<std::string> text;
    std::optional<std::string> etag;
    friend bool operator==(const CondResponse&, const CondResponse&) = default;
};

// The declarative artifacts, in their default order.
inline const std::vector<std::string>& default_artifact_names() {
    static const std::vector<std::string> names{"tavrinstate", "tavrinmap", "tavrinrules",
                                                "tavrindiagram"};
    return names;
}

// Artifact name to YAML text (none when it did not come), in a fixed order: the default names
// first, then other names in the order they arrived.
class ArtifactContent {
  public:
    using Entry = std::pair<std::string, std::optional<std::string>>;
    ArtifactContent() = default;
    ArtifactContent(std::initializer_list<Entry> entries) : entries_(entries) {}

    bool contains(std::string_view name) const { return find(name) != entries_.end(); }
    // The entry of `name`, appended (as none) when it is missing.
    std::optional<std::string>& operator[](std::string_view name);
    std::size_t size() const { return entries_.size(); }
    std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
    std::vector<Entry>::const_iterator end() const { return entries_.end(); }
    friend bool operator==(const ArtifactContent&, const ArtifactContent&) = default;

  private:
    std::vector<Entry>::const_iterator find(std::string_view name) const;
    std::vector<Entry> entries_;
};

using EntityTags = std::map<std::string, std::string>;
using ArtifactStatuses = std::map<std::string, int>;

struct DeclarativeStateOptions {
    std::optional<EntityTags> etags;                         // stored tags by artifact name
    std::optional<std::vector<std::string>> artifact_names;  // none: the default four
};

struct DeclarativeState {
    // Every default name is a key (none unless fetched and answered 200); another requested
    // name is a key only when it answered 200.
    ArtifactContent content;
    // New tags, only for artifacts that answered 200 with a non-empty ETag.
    EntityTags etags;
    // The status of every fetched artifact (0: no answer arrived).
    ArtifactStatuses statuses;
};

DeclarativeState fetch_declarative_state_detailed(const Id& project_id, const Endpoint& endpoint,
                                                  const DeclarativeStateOptions& options = {});
std::pair<ArtifactContent, EntityTags> fetch_declarative_state(
    const Id& project_id, const Endpoint& endpoint, const DeclarativeStateOptions& options = {});

struct AllSpecsOptions {
    std::optional<std::string> etag;
};

// (the parsed batch of specs and canonical docs, its entity tag) on a 200 with a JSON body;
// (none, none) for 304, every failure and an invalid body.
std::pair<std::optional<Value>, std::optional<std::string>> fetch_all_specs(
    const Endpoint& endpoint, const Id& project_id, const AllSpecsOptions& options = {});

// ---------------------------------------------------------------------------------------------
// Project context

// The cached context record: project_id, schema_version, context_hash, architecture,
// capabilities, rules, systems, fetched_at. Raises std::runtime_error with its own messages
// (404, other statuses, network failure, invalid JSON).
Value fetch_context(const Id& project_id, const Endpoint& endpoint);

struct SystemContextOptions {
    std::optional<List> systems;  // the raw systems already at hand: no request is made
};

// {"systems": [...]} or none (no systems, a refusal, a failure: the last two logged).
std::optional<Value> fetch_system_context(const Id& project_id, const Endpoint& endpoint,
                                          const SystemContextOptions& options = {});

// ---------------------------------------------------------------------------------------------
// Specs and change specs (key first)

Value fetch_specs_list(const Endpoint& endpoint, const Id& project_id);
Value fetch_spec_content(const Endpoint& endpoint, const Id& project_id, std::string_view domain);

struct ChangeSpecsOptions {
    std::optional<std::string> status;
};

// The answer's "change_specs" list (an empty list when absent).
Value fetch_change_specs(const Endpoint& endpoint, const Id& project_id,
                         const ChangeSpecsOptions& options = {});

struct SpecDeltasOptions {
    std::optional<HeaderMap> extra_headers;
};

// Posts {"feature_slug": slug, ...payload}; only 200 is accepted.
Value upload_change_spec_deltas(const Endpoint& endpoint, const Id& project_id,
                                std::string_view feature_slug, const Map& payload,
                                const SpecDeltasOptions& options = {});

// ---------------------------------------------------------------------------------------------
// Scoped rules and skills: the scope is "project", "team" or "system"; only a team scope may go
// without an id.

struct RulesFilter {
    std::optional<std::string> rule_type;  // sent as "type"
    std::optional<std::string> status;
};

struct SkillsFilter {
    std::optional<std::string> category;
    std::optional<std::string> persona;
};

Value fetch_scoped_rules(std::string_view scope, const std::optional<Id>& scope_id,
                         const Endpoint& endpoint, const RulesFilter& filter = {});
Value write_scoped_rule(std::string_view scope, const std::optional<Id>& scope_id,
                        const Endpoint& endpoint, const Value& rule_data);
Value create_rule(const Id& project_id, const Endpoint& endpoint, const Value& rule_data);
Value fetch_rules(const Id& project_id, const Endpoint& endpoint, const RulesFilter& filter = {});

Value fetch_scoped_skills(std::string_view scope, const std::optional<Id>& scope_id,
                          const Endpoint& endpoint, const SkillsFilter& filter = {});
Value write_scoped_skill(std::string_view scope, const std::optional<Id>& scope_id,
                         const Endpoint& endpoint, const Value& skill_data);
Value create_skill(const Id& project_id, const Endpoint& endpoint, const Value& skill_data);
Value fetch_skills(const Id& project_id, const Endpoint& endpoint, const SkillsFilter& filter = {});

// ---------------------------------------------------------------------------------------------
// Memories

struct MemoriesFilter {
    std::optional<std::string> category;
    std::optional<std::string> source_agent;
    std::optional<std::string> tag;
};

// The project's memory list (object answers: their "memories"; list answers as they are).
Value fetch_memories(const Id& project_id, const Endpoint& endpoint,
                     const MemoriesFilter& filter = {});
// {"memories": list, "facets": {"categories", "sourceAgents", "tags"}}.
Value fetch_memories_with_facets(const Id& project_id, const Endpoint& endpoint,
                                 const MemoriesFilter& filter = {});

struct ScopedMemoriesFilter {
    std::optional<std::string> category;
    std::optional<std::string> source_agent;
    std::optional<std::string> tag;
    std::optional<std::string> key;
    std::optional<std::string> search;
    std::optional<bool> resolved;
    std::optional<std::string> status;
};

// {"memories", "facets", "scope"}; raises std::invalid_argument
// "Invalid hosted memory scope: <scope>" for a scope outside the three hosted ones.
Value fetch_scoped_memories_with_facets(std::string_view scope, const std::optional<Id>& scope_id,
                                        const Endpoint& endpoint,
                                        const ScopedMemoriesFilter& filter = {});

Value upload_memories(const Id& project_id, const Endpoint& endpoint, const List& memories);
Value upload_memory(const Id& project_id, const Endpoint& endpoint, const Value& memory);
Value upload_scoped_memory(std::string_view scope, const std::optional<Id>& scope_id,
                           const Endpoint& endpoint, const Value& memory);

// Archives (DELETE) or restores (POST .../restore) one hosted memory. A key that is empty or
// "." raises std::invalid_argument "key does not name one memory: <quoted key>" before any
// request, like a key that `safe_path_segment` refuses.
Value set_scoped_memory_archived(std::string_view scope, const std::optional<Id>& scope_id,
                                 std::string_view key, bool archived, const Endpoint& endpoint);

// ---------------------------------------------------------------------------------------------
// Guidance, guardrails, tech stack and custom docs

Value fetch_guardrails(const Id& project_id, const Endpoint& endpoint);
// {"system": list, "project": list}, whatever shape the answer had.
Value fetch_custom_docs(const Id& project_id, const Endpoint& endpoint);
Value fetch_tech_stack(const Id& project_id, const Endpoint& endpoint);

struct GuidanceOptions {
    std::optional<std::string> category;
    std::optional<StringList> keywords;
    std::optional<std::string> fmt;  // sent as "format"
};

Value fetch_guidance(const Endpoint& endpoint, std::string_view intent,
                     const GuidanceOptions& options = {});

}  // namespace tavrin::api_client
