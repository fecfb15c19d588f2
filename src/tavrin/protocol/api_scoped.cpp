// Rules, skills and memories at the hosted scopes (project, team, system), with the project-scope
// conveniences.

#include "tavrin/protocol/api_client.hpp"
#include "tavrin/protocol/api_requests.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::api_client {

namespace {

// Project 42 with "rules" gives "<api_url>/api/agent/projects/42/rules"; a team without an id
// gives "<api_url>/api/agent/rules".
std::string scoped_url(std::string_view api_url, std::string_view scope,
                       const std::optional<Id>& scope_id, std::string_view primitive) {
    return std::string(api_url) + "/api/agent" + scoped_path(scope, scope_id, primitive);
}

// Only a not-found answer at project scope names a project.
std::optional<Id> project_of(std::string_view scope, const std::optional<Id>& scope_id) {
    // Passing on a team's id would make the not-found message present it as a project.
    return scope == "project" ? scope_id : std::nullopt;
}

// The leading space lets the phrase follow straight after the fixed text of an error: "fetching",
// "team" and "rules" end up as "Network error fetching team rules: ...".
std::string context_phrase(std::string_view verb, std::string_view scope, std::string_view noun) {
    return " " + std::string(verb) + " " + std::string(scope) + " " + std::string(noun);
}

// The primitive serves both as the last part of the address and as the noun in error messages.
Value scoped_read(std::string_view scope, const std::optional<Id>& scope_id,
                  const Endpoint& endpoint, std::string_view primitive, QueryParams query) {
    std::string url = scoped_url(endpoint.url, scope, scope_id, primitive);
    return get_json(url, endpoint.key,
                    {.params = std::move(query),
                     .project_id = project_of(scope, scope_id),
                     .error_context = context_phrase("fetching", scope, primitive)});
}

// The noun is separate from the primitive because one record is written: the path says "rules" but
// the message says "writing team rule". The default success statuses, 200 and 201, apply.
Value scoped_write(std::string_view scope, const std::optional<Id>& scope_id,
                   const Endpoint& endpoint, std::string_view primitive, std::string_view noun,
                   const Value& record) {
    std::string url = scoped_url(endpoint.url, scope, scope_id, primitive);
    return post_json(url, endpoint.key, record,
                     {.project_id = project_of(scope, scope_id),
                      .error_context = context_phrase("writing", scope, noun)});
}

// Callers run this before building an address, so an unknown scope raises without sending
// anything.
void require_memory_scope(std::string_view scope) {
    if (scope != "project" && scope != "team" && scope != "system")
        throw std::invalid_argument("Invalid hosted memory scope: " + std::string(scope));
}

// The three keys are present even with nothing to report, so a caller can read each list without
// testing for it.
Value empty_facets() {
    return Map{{"categories", List{}}, {"sourceAgents", List{}}, {"tags", List{}}};
}

// {"memories", "facets"} from an object answer, a bare list (older services) or anything else.
Map memories_with_facets(const Value& answer) {
    // The two members are filled in separately: an answer with memories but no facets keeps its
    // memories and gets the empty facets.
    if (answer.is_map()) {
        const Value* memories = answer.get("memories");
        const Value* facets = answer.get("facets");
        return Map{{"memories", memories ? *memories : Value(List{})},
                   {"facets", facets ? *facets : empty_facets()}};
    }
    // A bare list becomes the memories themselves. Any other value, such as null or a string,
    // counts as no memories and raises nothing.
    return Map{{"memories", answer.is_list() ? answer : Value(List{})}, {"facets", empty_facets()}};
}

}  // namespace

Value fetch_scoped_rules(std::string_view scope, const std::optional<Id>& scope_id,
                         const Endpoint& endpoint, const RulesFilter& filter) {
    QueryParams query;
    add_if_set(query, "type", filter.rule_type);
    add_if_set(query, "status", filter.status);
    return scoped_read(scope, scope_id, endpoint, "rules", std::move(query));
}

Value write_scoped_rule(std::string_view scope, const std::optional<Id>& scope_id,
                        const Endpoint& endpoint, const Value& rule_data) {
    return scoped_write(scope, scope_id, endpoint, "rules", "rule", rule_data);
}

Value create_rule(const Id& project_id, const Endpoint& endpoint, const Value& rule_data) {
    // Fixes the scope and passes an id that is present by type, so the project form of the address
    // is used.
    return write_scoped_rule("project", project_id, endpoint, rule_data);
}

Value fetch_rules(const Id& project_id, const Endpoint& endpoint, const RulesFilter& filter) {
    return fetch_scoped_rules("project", project_id, endpoint, filter);
}

Value fetch_scoped_skills(std::string_view scope, const std::optional<Id>& scope_id,
                          const Endpoint& endpoint, const SkillsFilter& filter) {
    QueryParams query;
    add_if_set(query, "category", filter.category);
    add_if_set(query, "persona", filter.persona);
    return scoped_read(scope, scope_id, endpoint, "skills", std::move(query));
}

Value write_scoped_skill(std::string_view scope, const std::optional<Id>& scope_id,
                         const Endpoint& endpoint, const Value& skill_data) {
    return scoped_write(scope, scope_id, endpoint, "skills", "skill", skill_data);
}

Value create_skill(const Id& project_id, const Endpoint& endpoint, const Value& skill_data) {
    return write_scoped_skill("project", project_id, endpoint, skill_data);
}

Value fetch_skills(const Id& project_id, const Endpoint& endpoint, const SkillsFilter& filter) {
    return fetch_scoped_skills("project", project_id, endpoint, filter);
}

namespace {

// The filters that every memory listing takes.
template <typename Filter>
QueryParams memory_query(const Filter& filter) {
    // A template because the project and the scoped listing have separate filter types that share
    // these three fields. The scoped listing adds its own parameters to the result.
    QueryParams query;
    add_if_set(query, "category", filter.category);
    add_if_set(query, "source_agent", filter.source_agent);
    add_if_set(query, "tag", filter.tag);
    return query;
}

// Returns the answer unshaped, so that the two callers below can each reduce it in their own way.
Value fetch_memories_raw(const Id& project_id, const Endpoint& endpoint,
                         const MemoriesFilter& filter) {
    return get_project_json(
        project_id, endpoint, "/memories",
        {.params = memory_query(filter), .error_context = " fetching memories"});
}

}  // namespace

Value fetch_memories(const Id& project_id, const Endpoint& endpoint, const MemoriesFilter& filter) {
    Value answer = fetch_memories_raw(project_id, endpoint, filter);
    // Both answer shapes lead to a plain list: a bare list is returned as it is, and an object
    // gives up its "memories" member, or an empty list when it has none.
    if (answer.is_list()) return answer;
    const Value* memories = answer.get("memories");
    return memories ? *memories : Value(List{});
}

Value fetch_memories_with_facets(const Id& project_id, const Endpoint& endpoint,
                                 const MemoriesFilter& filter) {
    return memories_with_facets(fetch_memories_raw(project_id, endpoint, filter));
}

Value fetch_scoped_memories_with_facets(std::string_view scope, const std::optional<Id>& scope_id,
                                        const Endpoint& endpoint,
                                        const ScopedMemoriesFilter& filter) {
    // Checked first, so a wrong scope is reported before the filters are looked at.
    require_memory_scope(scope);
    QueryParams query = memory_query(filter);
    add_if_set(query, "key", filter.key);
    add_if_set(query, "search", filter.search);
    // This filter has three states: unset sends nothing, while false sends "resolved=false".
    // Testing the value alone would lose the difference.
    if (filter.resolved) query.emplace_back("resolved", *filter.resolved ? "true" : "false");
    add_if_set(query, "status", filter.status);
    // The raw answer is kept beside the shaped result because its "scope" member, read below, is
    // not carried over by memories_with_facets.
    Value answer = scoped_read(scope, scope_id, endpoint, "memories", std::move(query));
    Map result = memories_with_facets(answer);
    const Value* answered_scope = answer.get("scope");
    // The scope the service reports wins, and the requested one fills in when it reports none, so
    // the result has a "scope" either way.
    result.set("scope", answered_scope ? *answered_scope : Value(scope));
    return result;
}

// The list is wrapped in an object under "memories". An empty list is still sent as a request.
Value upload_memories(const Id& project_id, const Endpoint& endpoint, const List& memories) {
    return post_project_json(project_id, endpoint, "/memories/bulk", Map{{"memories", memories}},
                             {.error_context = " uploading memories"});
}

Value upload_memory(const Id& project_id, const Endpoint& endpoint, const Value& memory) {
    return post_project_json(project_id, endpoint, "/memories", memory,
                             {.error_context = " saving project memory"});
}

Value upload_scoped_memory(std::string_view scope, const std::optional<Id>& scope_id,
                           const Endpoint& endpoint, const Value& memory) {
    // Project memories go through upload_memory, which reaches the same address as the scoped path
    // but reports errors as "saving project memory".
    if (scope == "project") {
        // upload_memory takes a plain id, so the optional must be known to hold one before it is
        // dereferenced.
        if (!scope_id) throw std::invalid_argument("project scope requires an ID");
        return upload_memory(*scope_id, endpoint, memory);
    }
    // Only team and system can still pass here, as project has returned above.
    require_memory_scope(scope);
    return scoped_write(scope, scope_id, endpoint, "memories", "memory", memory);
}

Value set_scoped_memory_archived(std::string_view scope, const std::optional<Id>& scope_id,
                                 std::string_view key, bool archived, const Endpoint& endpoint) {
    require_memory_scope(scope);
    // An empty or "." key would address the whole collection instead of one memory.
    if (key.empty() || key == ".")
        throw std::invalid_argument("key does not name one memory: " + repr(Value(key)));
    // Refuses separators and "..", but a single "." passes this guard, which is why it is tested
    // above.
    std::string checked_key = safe_path_segment(key, "key");
    std::string url = scoped_url(endpoint.url, scope, scope_id, "memories") + "/" +
                      url::encode_path_segment(checked_key);
    // For the key "build-notes", archiving sends DELETE to ".../memories/build-notes" and
    // restoring sends POST to ".../memories/build-notes/restore".
    if (archived)
        return delete_json(url, endpoint.key,
                           {.project_id = project_of(scope, scope_id),
                            .error_context = context_phrase("archiving", scope, "memory")});
    // The empty map goes out as the JSON body "{}". Unlike the DELETE, which turns an empty answer
    // into an empty map, a restore needs a JSON answer and raises without one.
    return post_json(url + "/restore", endpoint.key, Map{},
                     {.project_id = project_of(scope, scope_id),
                      .error_context = context_phrase("restoring", scope, "memory")});
}

}  // namespace tavrin::api_client
