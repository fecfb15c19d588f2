#include "tavrin/host/mcp_server.hpp"

#include <fmt/format.h>

#include <array>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>

#include "tavrin/core/invocation_context.hpp"
#include "tavrin/core/mcp_tools.hpp"
#include "tavrin/services/context_cache/cache_readers.hpp"
#include "tavrin/services/full_sync.hpp"
#include "tavrin/services/memories.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/log.hpp"

namespace tavrin::mcp_server {
namespace {

namespace fs = std::filesystem;

// The protocol revisions this server speaks, newest first; a client asking for another one is
// offered the newest.
constexpr std::array<std::string_view, 3> PROTOCOL_VERSIONS{"2025-06-18", "2025-03-26",
                                                            "2024-11-05"};

constexpr std::array<std::string_view, 7> STATE_SECTIONS{
    "architecture", "data_model",   "data_flows",       "capabilities",
    "tech_stack",   "surface_area", "external_services"};

// JSON-RPC error codes.
constexpr int PARSE_ERROR = -32700;
constexpr int INVALID_REQUEST = -32600;
constexpr int METHOD_NOT_FOUND = -32601;
constexpr int INVALID_PARAMS = -32602;

// A failure the caller of a tool should read: it becomes a tool result marked as an error.
class ToolError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A request the protocol itself refuses: it becomes a JSON-RPC error.
class ProtocolError : public std::runtime_error {
  public:
    ProtocolError(int code, const std::string& message) : std::runtime_error(message), code(code) {}
    int code;
};

Value error_reply(const Value& id, int code, std::string_view message) {
    return Map{
        {"jsonrpc", "2.0"}, {"id", id}, {"error", Map{{"code", code}, {"message", message}}}};
}

Value result_reply(const Value& id, Value result) {
    return Map{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

// ---- tools -------------------------------------------------------------------------------------

std::string argument_text(const Map& arguments, std::string_view name) {
    const Value* value = arguments.find(name);
    if (value == nullptr || value->is_null()) return {};
    if (!value->is_string()) throw ToolError(fmt::format("{} must be text", name));
    return value->as_string();
}

fs::path repository(const invocation_context::SessionContext& session) {
    if (!session.repo_root()) throw ToolError("Not in a git repository");
    return *session.repo_root();
}

Value get_context(const Map&, const invocation_context::SessionContext& session) {
    return Map{{"mode", invocation_context::session_mode_name(session.mode())},
               {"repo_root", session.repo_root() ? Value(session.repo_root()->string()) : Value()},
               {"repo_key", session.repo_key() ? Value(*session.repo_key()) : Value()},
               {"project_id", session.project_id()},
               {"linked", session.linked()},
               {"api_url", session.api_url()}};
}

Value get_state(const Map& arguments, const invocation_context::SessionContext& session) {
    const fs::path root = repository(session);
    const std::string section = argument_text(arguments, "section");
    Map state;
    for (std::string_view name : STATE_SECTIONS) {
        if (!section.empty() && section != name) continue;
        const context_cache::StateCategory category =
            context_cache::read_state_category(root, name);
        if (!category.cache_present)
            throw ToolError("No cached state. Run 'tavrin sync' to fetch it.");
        state.set(std::string(name), category.value);
    }
    if (state.empty()) throw ToolError("Unknown section: " + section);
    return state;
}

Value get_specs(const Map& arguments, const invocation_context::SessionContext& session) {
    const fs::path root = repository(session);
    const std::string domain = argument_text(arguments, "domain");
    if (domain.empty()) {
        List specs;
        for (const context_cache::SpecListing& spec : context_cache::list_cached_specs(root))
            specs.push_back(
                Map{{"domain", spec.domain},
                    {"updated_at", spec.updated_at ? Value(*spec.updated_at) : Value()}});
        return Map{{"specs", std::move(specs)}};
    }
    const context_cache::CachedText spec = context_cache::read_cached_spec(root, domain);
    if (!spec.content) throw ToolError("No cached spec for domain " + domain);
    return Map{{"domain", domain}, {"content", *spec.content}};
}

Value get_memories(const Map& arguments, const invocation_context::SessionContext& session) {
    const Value corpus = memories::load_memories(session.repo_root(), session.project_id(),
                                                 session.api_key(), session.api_url());
    const List items = corpus["items"].is_list() ? corpus["items"].as_list() : List{};
    const std::string key = argument_text(arguments, "key");
    if (!key.empty()) return Map{{"memories", memories::resolve_key(items, key).memories}};
    memories::MemoryFilter filter;
    if (std::string search = argument_text(arguments, "search"); !search.empty())
        filter.search = std::move(search);
    if (std::string category = argument_text(arguments, "category"); !category.empty())
        filter.category = std::move(category);
    return Map{{"memories", memories::filter_memories(items, filter)}};
}

// What `tavrin sync` runs: the two flags and, for a failed refresh, its stage and error type.
Value sync(const Map&, const invocation_context::SessionContext& session) {
    const full_sync::RepositorySync result = full_sync::sync_repository(repository(session));
    if (result.unusable_url) throw ToolError(result.unusable_url->what());
    return result.synced.answer();
}

using ToolHandler = std::function<Value(const Map&, const invocation_context::SessionContext&)>;

const ToolHandler* handler_of(std::string_view name) {
    static const std::array<std::pair<std::string_view, ToolHandler>, 5> handlers{{
        {"get_context", get_context},
        {"get_state", get_state},
        {"get_specs", get_specs},
        {"get_memories", get_memories},
        {"sync", sync},
    }};
    for (const auto& [tool, handler] : handlers)
        if (tool == name) return &handler;
    return nullptr;
}

bool in_tool_table(std::string_view name) {
    for (const mcp_tools::McpTool& tool : mcp_tools::tool_table())
        if (tool.name == name) return true;
    return false;
}

Value tool_result(std::string text, bool is_error) {
    return Map{{"content", List{Map{{"type", "text"}, {"text", std::move(text)}}}},
               {"isError", is_error}};
}

Value call_tool(const Value& params) {
    const Value& name = params["name"];
    if (!name.is_string()) throw ProtocolError(INVALID_PARAMS, "params.name must be text");
    const std::string& tool = name.as_string();
    if (!in_tool_table(tool)) throw ProtocolError(INVALID_PARAMS, "Unknown tool: " + tool);
    const Value& arguments = params["arguments"];
    if (!arguments.is_null() && !arguments.is_map())
        throw ProtocolError(INVALID_PARAMS, "params.arguments must be an object");
    const ToolHandler* handler = handler_of(tool);
    if (handler == nullptr)
        return tool_result(
            fmt::format("The {} tool is not available in this version of tavrin.", tool), true);
    return best_effort::guarded(
        [&] {
            const invocation_context::SessionContext session =
                invocation_context::resolve_session();
            const Value answer =
                (*handler)(arguments.is_map() ? arguments.as_map() : Map{}, session);
            return tool_result(json::dump(answer, {.layout = json::Layout::indented}), false);
        },
        [&](const std::exception& error) {
            log::debug(
                fmt::format("MCP tool {} failed: {}", tool, best_effort::error_details(error)));
            return tool_result(error.what(), true);
        });
}

// ---- methods -----------------------------------------------------------------------------------

Value initialize(const Value& params) {
    std::string_view version = PROTOCOL_VERSIONS.front();
    if (const Value& asked = params["protocolVersion"]; asked.is_string())
        for (std::string_view known : PROTOCOL_VERSIONS)
            if (known == asked.as_string()) version = known;
    return Map{{"protocolVersion", version},
               {"capabilities", Map{{"tools", Map{{"listChanged", false}}}}},
               {"serverInfo", Map{{"name", "tavrin"}, {"version", TAVRIN_VERSION}}}};
}

Value list_tools() {
    List tools;
    for (const mcp_tools::McpTool& tool : mcp_tools::tool_table())
        tools.push_back(Map{{"name", tool.name},
                            {"description", tool.description},
                            {"inputSchema", tool.parameters}});
    return Map{{"tools", std::move(tools)}};
}

Value dispatch(std::string_view method, const Value& params) {
    if (method == "initialize") return initialize(params);
    if (method == "ping") return Map{};
    if (method == "tools/list") return list_tools();
    if (method == "tools/call") return call_tool(params);
    throw ProtocolError(METHOD_NOT_FOUND, "Method not found: " + std::string(method));
}

std::optional<Value> handle_message(const Value& message) {
    if (!message.is_map()) return error_reply(Value(), INVALID_REQUEST, "Invalid Request");
    const Value* id = message.get("id");
    const Value& method = message["method"];
    // The client's answer to a request of ours (this server sends none) needs no reply.
    if (method.is_null() && (message.get("result") || message.get("error"))) return std::nullopt;
    if (!method.is_string())
        return id ? std::optional(error_reply(*id, INVALID_REQUEST, "Invalid Request"))
                  : std::nullopt;
    const Value& params = message["params"];
    if (!params.is_null() && !params.is_map()) {
        if (!id) return std::nullopt;
        return error_reply(*id, INVALID_PARAMS, "params must be an object");
    }
    try {
        Value result = dispatch(method.as_string(), params);
        if (!id) return std::nullopt;
        return result_reply(*id, std::move(result));
    } catch (const ProtocolError& error) {
        if (!id) return std::nullopt;
        return error_reply(*id, error.code, error.what());
    }
}

}  // namespace

void serve(std::istream& input, std::ostream& output) {
    std::string line;
    while (std::getline(input, line)) {
        const std::optional<Value> reply = detail::handle_line(line);
        if (!reply) continue;
        output << json::dump(*reply, {.layout = json::Layout::compact}) << '\n';
        output.flush();
    }
}

void serve_stdio() { serve(std::cin, std::cout); }

namespace detail {

std::optional<Value> handle_line(std::string_view line) {
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) return std::nullopt;
    const std::optional<Value> message = json::try_parse(line);
    if (!message) return error_reply(Value(), PARSE_ERROR, "Parse error");
    return handle_message(*message);
}

}  // namespace detail
}  // namespace tavrin::mcp_server
