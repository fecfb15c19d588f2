#include "tavrin/host/mcp_server.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>

#include "tavrin/core/mcp_tools.hpp"
#include "tavrin/host/mcp_arguments.hpp"
#include "tavrin/host/mcp_calls.hpp"
#include "tavrin/host/mcp_handlers.hpp"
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

// How many tool calls run at once; the others wait their turn.
constexpr std::size_t CALL_WORKERS = 4;
// How long the calls in flight at the end of input have to end before the server leaves them.
constexpr std::chrono::milliseconds END_LIMIT{800};

// JSON-RPC error codes.
constexpr int PARSE_ERROR = -32700;
constexpr int INVALID_REQUEST = -32600;
constexpr int METHOD_NOT_FOUND = -32601;
constexpr int INVALID_PARAMS = -32602;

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

Value tool_result(std::string text, bool is_error) {
    return Map{{"content", List{Map{{"type", "text"}, {"text", std::move(text)}}}},
               {"isError", is_error}};
}

// The tool of the table named `name` that this server can run, or none.
const mcp_tools::McpTool* served_tool(std::string_view name) {
    for (const mcp_tools::McpTool& tool : mcp_tools::tool_table())
        if (tool.name == name && mcp_handlers::handler_of(name) != nullptr) return &tool;
    return nullptr;
}

Value call_tool(const Value& params, const fs::path& program) {
    const Value& name = params["name"];
    if (!name.is_string()) throw ProtocolError(INVALID_PARAMS, "params.name must be text");
    const std::string& tool_name = name.as_string();
    const mcp_tools::McpTool* tool = served_tool(tool_name);
    if (tool == nullptr) throw ProtocolError(INVALID_PARAMS, "Unknown tool: " + tool_name);
    const Value& given = params["arguments"];
    if (!given.is_null() && !given.is_map())
        throw ProtocolError(INVALID_PARAMS, "params.arguments must be an object");
    const Map arguments = given.is_map() ? given.as_map() : Map{};
    if (const auto fault = mcp_arguments::fault(tool->parameters, arguments))
        return tool_result(fmt::format("Invalid arguments for {}: {}", tool_name, *fault), true);
    // Network waits of the tools that run here share the bound the command tools get.
    const mcp_calls::InProcessTurn turn(mcp_command::TIME_LIMIT);
    return best_effort::guarded(
        [&] {
            const mcp_handlers::Answer answer =
                mcp_handlers::handler_of(tool_name)(arguments, program);
            return tool_result(answer.text, answer.is_error);
        },
        [&](const std::exception& error) {
            log::debug(fmt::format("MCP tool {} failed: {}", tool_name,
                                   best_effort::error_details(error)));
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
        if (mcp_handlers::handler_of(tool.name) != nullptr)
            tools.push_back(Map{{"name", tool.name},
                                {"title", tool.title},
                                {"description", tool.description},
                                {"inputSchema", tool.parameters},
                                {"annotations", tool.annotations}});
    return Map{{"tools", std::move(tools)}};
}

Value dispatch(std::string_view method, const Value& params, const fs::path& program) {
    if (method == "initialize") return initialize(params);
    if (method == "ping") return Map{};
    if (method == "tools/list") return list_tools();
    if (method == "tools/call") return call_tool(params, program);
    throw ProtocolError(METHOD_NOT_FOUND, "Method not found: " + std::string(method));
}

bool is_method(const Value& message, std::string_view method) {
    const Value& named = message["method"];
    return named.is_string() && named.as_string() == method;
}

std::optional<Value> handle_message(const Value& message, const fs::path& program) {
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
        Value result = dispatch(method.as_string(), params, program);
        if (!id) return std::nullopt;
        return result_reply(*id, std::move(result));
    } catch (const ProtocolError& error) {
        if (!id) return std::nullopt;
        return error_reply(*id, error.code, error.what());
    }
}

bool is_blank(std::string_view line) {
    return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// The answer to a line that held `message`, or none when it was no JSON.
std::optional<Value> answer(const std::optional<Value>& message, const fs::path& program) {
    if (!message) return error_reply(Value(), PARSE_ERROR, "Parse error");
    return handle_message(*message, program);
}

// The replies, each written whole on a line of its own, whichever thread answers.
class Replies {
  public:
    explicit Replies(std::ostream& output) : output_(output) {}

    void send(const Value& reply) {
        const std::string line = json::dump(reply, {.layout = json::Layout::compact}) + '\n';
        const std::lock_guard hold(mutex_);
        output_ << line;
        output_.flush();
    }

    // Ends the process between two replies: a tool running in this process cannot be stopped,
    // and the commands it runs die with the process.
    [[noreturn]] void exit_now() {
        const std::lock_guard hold(mutex_);
        output_.flush();
        std::_Exit(0);
    }

  private:
    std::ostream& output_;
    std::mutex mutex_;
};

}  // namespace

void serve(std::istream& input, std::ostream& output, const fs::path& program) {
    Replies replies(output);
    mcp_calls::CallPool calls(CALL_WORKERS, [&](const Value& reply) { replies.send(reply); });
    std::string line;
    while (std::getline(input, line)) {
        if (is_blank(line)) continue;
        std::optional<Value> message = json::try_parse(line);
        if (message && is_method(*message, "tools/call")) {
            const Value id = (*message)["id"];
            calls.submit(id, [message = std::move(*message), &program] {
                return handle_message(message, program);
            });
        } else if (message && is_method(*message, "notifications/cancelled")) {
            calls.cancel((*message)["params"]["requestId"]);
        } else if (const std::optional<Value> reply = answer(message, program)) {
            replies.send(*reply);
        }
    }
    if (!calls.end(END_LIMIT)) replies.exit_now();
}

void serve_stdio() {
    // Replies are flushed as they are written; reading need not flush the output the workers
    // write to.
    std::cin.tie(nullptr);
    serve(std::cin, std::cout, fs::read_symlink("/proc/self/exe"));
}

namespace detail {

std::optional<Value> handle_line(std::string_view line, const fs::path& program) {
    if (is_blank(line)) return std::nullopt;
    return answer(json::try_parse(line), program);
}

}  // namespace detail
}  // namespace tavrin::mcp_server
