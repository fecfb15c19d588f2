#include "tavrin/core/mcp_tools.hpp"

#include <initializer_list>
#include <string_view>

namespace tavrin::mcp_tools {
namespace {

struct Param {
    std::string_view name;
    std::string_view type;  // a JSON schema type, or "string[]" for a list of strings
    std::string_view description;
    bool required = false;
};

Map property(const Param& param) {
    if (param.type == "string[]") {
        return Map{{"type", "array"},
                   {"items", Map{{"type", "string"}}},
                   {"description", param.description}};
    }
    return Map{{"type", param.type}, {"description", param.description}};
}

Map schema(std::initializer_list<Param> params) {
    Map properties;
    List required;
    for (const Param& param : params) {
        properties.set(std::string(param.name), property(param));
        if (param.required) required.push_back(param.name);
    }
    Map result{{"type", "object"}, {"properties", std::move(properties)}};
    if (!required.empty()) result.set("required", std::move(required));
    return result;
}

std::vector<McpTool> build_tools() {
    return {
        {"get_context",
         "Where this session stands: repository, linked project and context mode (connected, "
         "resolvable or local).",
         schema({})},
        {"get_rules",
         "The rules that apply here: principles, process, decisions, checks and constraints. "
         "Read them before changing code.",
         schema({{"phase", "string",
                  "Only the rules of one phase: session_start, pre_commit or pre_push."},
                 {"scope", "string", "auto, personal, team, project or system."}})},
        {"check_rules", "Evaluate the constraint rules against the staged diff.", schema({})},
        {"get_state", "The architecture state of the project, or one section of it.",
         schema({{"section", "string",
                  "architecture, data_model, data_flows, capabilities, tech_stack, surface_area or "
                  "external_services."}})},
        {"lookup_file", "The architecture elements and rules a file belongs to.",
         schema({{"file_path", "string", "Path of the file, relative to the repository root.",
                  true}})},
        {"get_impact",
         "Elements, rules and unmapped files affected by a set of files; without files, by the "
         "staged changes.",
         schema({{"files", "string[]", "Paths relative to the repository root."}})},
        {"get_memories",
         "What other agents already learned: gotchas, decisions and why, cross-repo rules. Pass a "
         "key to read one memory.",
         schema({{"key", "string", "The key of one memory."},
                 {"category", "string", "user, feedback, project or reference."},
                 {"search", "string", "Free text to look for."}})},
        {"save_memory",
         "Save a durable, non-obvious fact so the next agent does not start from zero. Never "
         "save secrets or customer data.",
         schema({{"name", "string", "A short name; the key is derived from it.", true},
                 {"content", "string", "The fact, in a few sentences.", true},
                 {"category", "string", "user, feedback, project (default) or reference."},
                 {"description", "string", "One line on when the memory matters."},
                 {"tags", "string[]", "Words to find the memory by."},
                 {"scope", "string", "auto, personal, team, project or system."}})},
        {"get_skills", "The skills available to this project.",
         schema({{"slug", "string", "The slug of one skill, to read it whole."}})},
        {"get_specs", "The behavioural specs of the project, or the spec of one domain.",
         schema({{"domain", "string", "The domain of one spec."}})},
        {"get_changes", "The semantic change history of the project.",
         schema({{"limit", "integer", "Most entries to return."},
                 {"since", "string", "Only changes after this time, such as 7d or 2025-01-31."}})},
        {"get_findings", "Check findings of the project, drift included.",
         schema({{"severity", "string", "Only findings of this severity."},
                 {"category", "string", "Only findings of this category."}})},
        {"list_teams", "The teams the configured API key belongs to.", schema({})},
        {"attest",
         "Write the pending attestation for the staged changes, as the pre-commit gate expects "
         "it.",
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
                 {"task_type", "string", "feature, bug-fix, refactor, docs, test or chore."}})},
        {"sync",
         "File the pending attestation, upload unsynced commit records and refresh the cached "
         "project context.",
         schema({})},
    };
}

}  // namespace

const std::vector<McpTool>& tool_table() {
    static const std::vector<McpTool> tools = build_tools();
    return tools;
}

}  // namespace tavrin::mcp_tools
