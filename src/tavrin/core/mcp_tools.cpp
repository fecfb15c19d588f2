/*
 * Builds the table that describes each MCP tool to a client: its name, title, description, a JSON
 * Schema for its arguments and hints on how it acts. The code only describes tools; none of it
 * runs one. Each entry starts as a braced list of `Param` rows, which `schema` turns into one
 * object schema through `property`, while `annotations` turns an `Acts` value into the hints and
 * `tool` joins the parts. `tool_table` builds the list on its first call and hands out that same
 * list afterwards, so nothing here changes once it is built.
 */
#include "tavrin/core/mcp_tools.hpp"

#include <array>
#include <climits>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "tavrin/core/attestation_fields.hpp"
#include "tavrin/core/context_target.hpp"
#include "tavrin/model/memory_categories.hpp"
#include "tavrin/model/state_sections.hpp"
#include "tavrin/protocol/api_client.hpp"

namespace tavrin::mcp_tools {
namespace {

// The phases get_rules picks rules for: the moments an agent asks at. Phases are otherwise an
// open vocabulary of the rules themselves; the tool offers these three.
constexpr std::array<std::string_view, 3> RULE_PHASES{"session_start", "pre_commit", "pre_push"};

// One argument of a tool, as a row of the table below. The rows fill it by position, so the order
// of the fields is part of how each row reads: an optional argument with a closed vocabulary has
// to spell out `false` before it can name the vocabulary.
struct Param {
    std::string_view name;
    // A JSON schema type; "string[]" for a list of strings, "count" for an integer from 1.
    std::string_view type;
    std::string_view description;
    bool required = false;
    // A view, not a copy: the array behind it must live until `property` has copied its values
    // into the schema. Left empty, it puts no limit on the values.
    std::span<const std::string_view> allowed = {};  // a closed vocabulary: the only values
};

// Turns one row into the schema of that argument. For example, the row `limit` of type "count"
// becomes an integer with minimum 1, maximum INT_MAX and its description, with no `enum`, since it
// names no vocabulary.
Map property(const Param& param) {
    Map result;
    if (param.type == "string[]") {
        result = Map{{"type", "array"}, {"items", Map{{"type", "string"}}}};
    } else if (param.type == "count") {
        // The upper bound keeps an accepted number within the range of an `int`; JSON itself sets
        // no such limit.
        result = Map{
            {"type", "integer"}, {"minimum", std::int64_t{1}}, {"maximum", std::int64_t{INT_MAX}}};
    } else {
        // Any other type name goes into the schema as written, so a misspelt one would be
        // published rather than caught here. An "object" argument gets no schema for its members:
        // their shape is told only in the description text.
        result = Map{{"type", param.type}};
    }
    // A required text stands for something: an empty one is as good as none.
    if (param.required && param.type == "string") result.set("minLength", std::int64_t{1});
    // Written only when there are values, because an empty `enum` would match nothing and so rule
    // out every argument.
    if (!param.allowed.empty())
        result.set("enum", List(param.allowed.begin(), param.allowed.end()));
    result.set("description", param.description);
    return result;
}

// Joins the rows into the schema of a tool's whole argument object. For `lookup_file` that is one
// property, `file_path`, which is also listed in `required`. `schema({})` passes an empty list,
// not one blank row, and gives an object that accepts no arguments at all.
Map schema(std::initializer_list<Param> params) {
    Map properties;
    List required;
    for (const Param& param : params) {
        properties.set(std::string(param.name), property(param));
        if (param.required) required.push_back(param.name);
    }
    Map result{{"type", "object"}, {"properties", std::move(properties)}};
    // Left out when no argument is required, as older drafts of JSON Schema do not allow an empty
    // `required` list.
    if (!required.empty()) result.set("required", std::move(required));
    // The server refuses an argument the schema does not name.
    result.set("additionalProperties", false);
    return result;
}

// How a tool acts. A read changes nothing, so it is neither destructive nor anything but
// idempotent; `reaches_service` is whether it may talk to the hosted service.
struct Acts {
    // The defaults describe a local read, so an entry names only what differs, and a tool that
    // writes must set this to false itself. Entries use designated initializers, which C++
    // requires in declaration order: reordering these fields can stop the table from compiling.
    bool read_only = true;
    bool destructive = false;
    // No entry of the table overrides this, the writing tools included; a new tool whose repeated
    // call has a further effect must set it to false.
    bool idempotent = true;
    bool reaches_service = false;
};

constexpr Acts READS_LOCALLY{};
constexpr Acts READS_THE_SERVICE{.reaches_service = true};

// Writes all four hints even where they equal the defaults above, because the protocol's own
// defaults differ: a client that finds no hint assumes a tool may be destructive and may reach
// outside.
Map annotations(const Acts& acts) {
    return Map{{"readOnlyHint", acts.read_only},
               {"destructiveHint", acts.destructive},
               {"idempotentHint", acts.idempotent},
               {"openWorldHint", acts.reaches_service}};
}

McpTool tool(std::string name, std::string title, std::string description, Map parameters,
             const Acts& acts) {
    // The title comes second among this function's parameters but fourth here, after the schema,
    // because the braces fill `McpTool` by position. Name, title and description are all strings,
    // so swapping two of them would still compile.
    return {std::move(name), std::move(description), std::move(parameters), std::move(title),
            annotations(acts)};
}

// The table lists the tools in the order written here. Closed vocabularies come from the constants
// of the modules that own them, apart from the phases, so a value added there shows up in the
// schema without a change to the entry.
std::vector<McpTool> build_tools() {
    using memory_categories::VALID_MEMORY_CATEGORIES;
    // Shared by `get_rules` and `save_memory`, so both offer the same scopes.
    const std::span<const std::string_view> scopes = context_target::SCOPES;
    return {
        tool("get_context", "Session context",
             "Where this session stands: repository, linked project and context mode (connected, "
             "resolvable or local).",
             schema({}), READS_LOCALLY),
        tool("get_rules", "Project rules",
             "The rules that apply here: principles, process, decisions, checks and constraints. "
             "Read them before changing code.",
             schema({{"phase", "string", "Only the rules that apply at this phase.", false,
                      RULE_PHASES},
                     {"scope", "string",
                      "Whose rules: auto (the linked project's when it is reachable, else your "
                      "personal ones) or one scope.",
                      false, scopes}}),
             READS_THE_SERVICE),
        tool("check_rules", "Check the constraint rules",
             "Evaluate the constraint rules against the staged diff.", schema({}), READS_LOCALLY),
        tool("get_state", "Architecture state",
             "The architecture state of the project, or one section of it.",
             schema({{"section", "string", "Only this section.", false,
                      state_sections::ALL_STATE_SECTIONS}}),
             READS_LOCALLY),
        tool("lookup_file", "Look up a file",
             "The architecture elements and rules a file belongs to.",
             schema({{"file_path", "string", "Path of the file, relative to the repository root.",
                      true}}),
             READS_LOCALLY),
        tool("get_impact", "Impact of a change",
             "Elements, rules and unmapped files affected by a set of files; without files, by "
             "the staged changes.",
             schema({{"files", "string[]", "Paths relative to the repository root."}}),
             READS_LOCALLY),
        tool("get_memories", "Shared memories",
             "What other agents already learned: gotchas, decisions and why, cross-repo rules. "
             "Pass a key to read one memory.",
             schema({{"key", "string", "The key of one memory."},
                     {"category", "string", "Only memories of this category.", false,
                      VALID_MEMORY_CATEGORIES},
                     {"search", "string", "Free text to look for."}}),
             READS_LOCALLY),
        // A save never replaces a memory: one whose key exists is refused, so a repeat changes
        // nothing.
        tool("save_memory", "Save a memory",
             "Save a durable, non-obvious fact so the next agent does not start from zero. Never "
             "save secrets or customer data.",
             schema({{"name", "string", "A short name; the key is derived from it.", true},
                     {"content", "string", "The fact, in a few sentences.", true},
                     {"category", "string", "What kind of fact it is; project when left out.",
                      false, VALID_MEMORY_CATEGORIES},
                     {"description", "string", "One line on when the memory matters."},
                     {"tags", "string[]", "Words to find the memory by."},
                     {"scope", "string",
                      "Where to save it: auto (the linked project when it is reachable, else "
                      "your personal memories) or one scope.",
                      false, scopes}}),
             {.read_only = false, .reaches_service = true}),
        tool("get_skills", "Project skills", "The skills available to this project.",
             schema({{"slug", "string", "The slug of one skill, to read it whole."}}),
             READS_THE_SERVICE),
        tool("get_specs", "Behavioural specs",
             "The behavioural specs of the project, or the spec of one domain.",
             schema({{"domain", "string", "The domain of one spec."}}), READS_LOCALLY),
        tool("get_changes", "Change history", "The semantic change history of the project.",
             schema({{"limit", "count", "Most entries to return."},
                     {"since", "string",
                      "Only changes within this span back from now: a whole number and s, m, h, "
                      "d or w, such as 7d or 24h."}}),
             READS_THE_SERVICE),
        tool("get_findings", "Check findings", "Check findings of the project, drift included.",
             schema({{"severity", "string", "Only findings of this severity.", false,
                      api_client::FINDING_SEVERITIES},
                     {"category", "string", "Only findings of this category.", false,
                      api_client::FINDING_CATEGORIES}}),
             READS_THE_SERVICE),
        tool("list_teams", "Teams", "The teams the configured API key belongs to.", schema({}),
             READS_THE_SERVICE),
        // The pending attestation is one file: a new one replaces the one written before.
        tool("attest", "Attest the staged changes",
             "Write the pending attestation for the staged changes, as the pre-commit gate "
             "expects it.",
             schema({{"summary", "string", "What the commit does and why.", true},
                     {"model", "string", "The model that wrote the change.", true},
                     {"provenance", "object",
                      "Where the request came from: {\"type\": \"spec|ticket|ad-hoc\", "
                      "\"ref\": \"...\"}.",
                      true},
                     {"rules", "object",
                      "The rules reviewed: {\"checked\": true, \"applicable\": [{\"id\": ..., "
                      "\"status\": ...}]}.",
                      true},
                     {"changes", "object",
                      "The change of each state primitive (architecture, data_model, data_flows, "
                      "rules, capabilities, surface_area, external_services, tech_stack); "
                      "{\"changed\": false} for an unchanged one.",
                      true},
                     {"task_type", "string", "What kind of change this is.", false,
                      attestation_fields::VALID_TASK_TYPES}}),
             {.read_only = false, .destructive = true}),
        // What a sync uploads is filed once: a repeat has nothing more to send.
        tool("sync", "Sync with the service",
             "File the pending attestation, upload unsynced commit records and refresh the "
             "cached project context.",
             schema({}), {.read_only = false, .reaches_service = true}),
    };
}

}  // namespace

// The reference stays valid until the program's static objects are destroyed, so callers may keep
// it or pointers to its entries.
const std::vector<McpTool>& tool_table() {
    // Initialised on the first call, and only once even when several threads arrive together. If
    // building throws, the exception reaches the caller and the next call tries again.
    static const std::vector<McpTool> tools = build_tools();
    return tools;
}

}  // namespace tavrin::mcp_tools
