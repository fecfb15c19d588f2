#include "tavrin/host/mcp_server.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "tavrin/commands/mcp_cmd.hpp"
#include "tavrin/core/mcp_tools.hpp"
#include "tavrin/host/mcp_answer_fit.hpp"
#include "tavrin/host/mcp_arguments.hpp"
#include "tavrin/host/mcp_calls.hpp"
#include "tavrin/host/mcp_handlers.hpp"
#include "tavrin/host/mcp_messages.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/expected.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::mcp_server {
namespace {

namespace fs = std::filesystem;
using mcp_command::Answer;
using mcp_handlers::Runs;
using mcp_handlers::ServedTool;
using namespace mcp_messages;

// The protocol revisions this server speaks, newest first; a client asking for another one is
// offered the newest.
constexpr std::array<std::string_view, 3> PROTOCOL_VERSIONS{"2025-06-18", "2025-03-26",
                                                            "2024-11-05"};
// The one revision whose clients may send a batch, and must have it answered.
constexpr std::string_view BATCH_REVISION = "2025-03-26";

// How many tool calls of each lane run at once; the others wait their turn in their lane.
constexpr mcp_calls::Workers CALL_WORKERS{.local = 4, .service = 4};
// How often a call that carries a progress token hears of its progress while it waits or runs:
// well within the 5 s a client that resets its time-out on progress may wait between two.
constexpr std::chrono::seconds PROGRESS_EVERY{2};
// The most one reply line takes, its line end included: what clients read in one line.
constexpr std::size_t REPLY_LINE_MAX_BYTES = std::size_t{1} << 20;
// How long the calls in flight at the end of input have to end before the server leaves them.
constexpr std::chrono::milliseconds END_LIMIT{800};

// A request the protocol itself refuses: it becomes a JSON-RPC error.
class ProtocolError : public std::runtime_error {
  public:
    ProtocolError(int code, const std::string& message) : std::runtime_error(message), code(code) {}
    int code;
};

// ---- tools -------------------------------------------------------------------------------------

// A tool of the table that this server can run.
struct Served {
    const mcp_tools::McpTool& tool;
    const ServedTool& row;
};

std::optional<Served> served_tool(std::string_view name) {
    const ServedTool* row = mcp_handlers::served(name);
    if (row == nullptr) return std::nullopt;
    for (const mcp_tools::McpTool& tool : mcp_tools::tool_table())
        if (tool.name == name) return Served{tool, *row};
    return std::nullopt;
}

Value text_item(std::string text) { return Map{{"type", "text"}, {"text", std::move(text)}}; }

// What a tool result may take of a reply line of `line_bytes` (its line end included) to the
// request `id`: the line less the frame around its two texts, as the reply writes it.
std::size_t answer_budget(const Value& id, std::size_t line_bytes) {
    const Value frame =
        result_reply(id, Map{{"content", List{text_item(""), text_item("")}}, {"isError", false}});
    const std::size_t framed = json::dump(frame, {.layout = json::Layout::compact}).size() + 1;
    return line_bytes - std::min(line_bytes, framed);
}

// The result of `answer` within `budget`, cut with a note that ends with `advice` when longer.
Value tool_result(const Answer& answer, std::string_view advice, std::size_t budget) {
    mcp_answer_fit::Fitted fitted =
        answer.document ? mcp_answer_fit::fit_document(*answer.document, advice, budget)
                        : mcp_answer_fit::fit_text(answer.text, advice, budget);
    List content{text_item(std::move(fitted.text))};
    if (fitted.note) content.push_back(text_item(std::move(*fitted.note)));
    return Map{{"content", std::move(content)}, {"isError", answer.is_error}};
}

// What the work of `tool` raised, said as its error: the error's own message, or what an
// interrupt, a question left unanswered, an exit request or an unknown error stands for.
std::string failure_of(std::string_view tool, const std::exception_ptr& raised) {
    try {
        std::rethrow_exception(raised);
    } catch (const errors::Interrupted&) {
        return fmt::format("{} was interrupted", tool);
    } catch (const errors::Aborted&) {
        return fmt::format("{} stopped at a question, which a tool cannot ask", tool);
    } catch (const errors::Exit& exit) {
        return fmt::format("{} stopped with status {}", tool, exit.code());
    } catch (const std::exception& error) {
        log::debug(fmt::format("MCP tool {} failed: {}", tool, best_effort::error_details(error)));
        return error.what();
    } catch (...) {
        return fmt::format("{} failed with an error of unknown kind", tool);
    }
}

// The answer of a call of `row` whose time passed: what that leaves, in the tool's words.
Answer timed_out(const ServedTool& row) {
    return {fmt::format("{}: {}", row.name,
                        fmt::format(fmt::runtime(row.timed_out), mcp_command::TIME_LIMIT.count())),
            true};
}

// The answer of `work`, whatever it raises: the time limit in the tool's words, anything else
// as the tool's error.
Answer guarded(const ServedTool& row, const std::function<Answer()>& work) {
    try {
        return work();
    } catch (const mcp_command::TimedOut&) {
        return timed_out(row);
    } catch (...) {
        return {failure_of(row.name, std::current_exception()), true};
    }
}

// `mcp call` of the tool, the command line of a tool that runs in a process of its own, with
// the time its call has left.
std::vector<std::string> own_process_args(std::string_view name, const Map& arguments) {
    return {"mcp", std::string(mcp_cmd::CALL_COMMAND),
            fmt::format("{}={}", mcp_cmd::WITHIN_OPTION, mcp_command::time_left().count()),
            std::string(name), json::dump(Value(arguments), {.layout = json::Layout::compact})};
}

Answer run_tool(const ServedTool& row, const Map& arguments, const fs::path& program) {
    return guarded(row, [&] {
        if (row.runs == Runs::own_process)
            return mcp_command::run(program, {.args = own_process_args(row.name, arguments),
                                              .printed = mcp_command::Printed::tool_answer});
        std::optional<mcp_calls::InProcessTurn> turn;
        if (row.runs == Runs::in_process) turn.emplace();
        return row.handler(arguments, program);
    });
}

// The arguments given (none, or an object) as the tool reads them when they fit its schema and
// its own check; else the tool's refusal of them.
Expected<Map, std::string> checked_arguments(const Served& served, const Value& given) {
    const Map arguments = given.is_map() ? given.as_map() : Map{};
    std::optional<std::string> fault = mcp_arguments::fault(served.tool.parameters, arguments);
    if (!fault && served.row.refusal) fault = served.row.refusal(arguments);
    if (fault)
        return Unexpected(fmt::format("Invalid arguments for {}: {}", served.tool.name, *fault));
    return mcp_arguments::as_declared(served.tool.parameters, arguments);
}

Served named_tool(const Value& params) {
    const Value& name = params["name"];
    if (!name.is_string()) throw ProtocolError(INVALID_PARAMS, "params.name must be text");
    const std::optional<Served> served = served_tool(name.as_string());
    if (!served)
        throw ProtocolError(INVALID_PARAMS,
                            "Unknown tool: " + mcp_arguments::shown(name.as_string()));
    return *served;
}

// A tool call as it arrived: its tool, and its arguments or the tool's refusal of them.
struct ToolCall {
    Served served;
    Expected<Map, std::string> arguments;
};

// The params of a request: none, or an object; anything else raises its ProtocolError.
const Value& params_of(const Value& message) {
    const Value& params = message["params"];
    if (!params.is_null() && !params.is_map())
        throw ProtocolError(INVALID_PARAMS, "params must be an object");
    return params;
}

// The call `params` asks for; a request the protocol refuses raises its ProtocolError.
ToolCall tool_call_of(const Value& params) {
    const Served served = named_tool(params);
    const Value& given = params["arguments"];
    if (!given.is_null() && !given.is_map())
        throw ProtocolError(INVALID_PARAMS, "params.arguments must be an object");
    return {served, checked_arguments(served, given)};
}

// The result of a call whose arguments the tool refused.
Value refused_result(const ToolCall& call, std::size_t budget) {
    return tool_result({call.arguments.error(), true}, "", budget);
}

Value call_tool(const Value& params, const fs::path& program, std::size_t budget) {
    const ToolCall call = tool_call_of(params);
    if (!call.arguments) return refused_result(call, budget);
    return tool_result(run_tool(call.served.row, *call.arguments, program),
                       mcp_answer_fit::advice(call.served.row.narrowed_by, *call.arguments),
                       budget);
}

// ---- methods -----------------------------------------------------------------------------------

std::string_view negotiated_revision(const Value& params) {
    if (const Value& asked = params["protocolVersion"]; asked.is_string())
        for (std::string_view known : PROTOCOL_VERSIONS)
            if (known == asked.as_string()) return known;
    return PROTOCOL_VERSIONS.front();
}

Value initialize(const Value& params) {
    return Map{{"protocolVersion", negotiated_revision(params)},
               {"capabilities", Map{{"tools", Map{{"listChanged", false}}}}},
               {"serverInfo", Map{{"name", "tavrin"}, {"version", TAVRIN_VERSION}}}};
}

Value list_tools() {
    List tools;
    for (const mcp_tools::McpTool& tool : mcp_tools::tool_table())
        if (mcp_handlers::served(tool.name) != nullptr)
            tools.push_back(Map{{"name", tool.name},
                                {"title", tool.title},
                                {"description", tool.description},
                                {"inputSchema", tool.parameters},
                                {"annotations", tool.annotations}});
    return Map{{"tools", std::move(tools)}};
}

Value dispatch(std::string_view method, const Value& params, const fs::path& program,
               std::size_t budget) {
    if (method == "initialize") return initialize(params);
    if (method == "ping") return Map{};
    if (method == "tools/list") return list_tools();
    if (method == "tools/call") return call_tool(params, program, budget);
    throw ProtocolError(METHOD_NOT_FOUND, "Method not found: " + mcp_arguments::shown(method));
}

std::string_view method_of(const Value& message) {
    const Value& method = message["method"];
    return method.is_string() ? std::string_view(method.as_string()) : std::string_view();
}

// The id the reply to `message` carries: none for a notification, which gets no reply.
std::optional<Value> reply_id_of(const Value& message) {
    const Value* id = message.get("id");
    if (id == nullptr) return std::nullopt;
    return usable_id(*id);
}

// The reply to a request of `id` whose result `make` makes (none for a notification): what the
// protocol refuses as its JSON-RPC error, any other failure as an internal error in the words
// of `method`.
std::optional<Value> reply_with(const std::optional<Value>& id, std::string_view method,
                                const std::function<Value()>& make) {
    try {
        Value result = make();
        if (!id) return std::nullopt;
        return result_reply(*id, std::move(result));
    } catch (const ProtocolError& error) {
        if (!id) return std::nullopt;
        return error_reply(*id, error.code, error.what());
    } catch (...) {
        if (!id) return std::nullopt;
        return error_reply(*id, INTERNAL_ERROR, failure_of(method, std::current_exception()));
    }
}

// The reply to one message, or none for a notification or the client's answer to a request; a
// tool call runs here and now, within a reply line of `line_bytes`.
std::optional<Value> handle_message(const Value& message, const fs::path& program,
                                    std::size_t line_bytes) {
    if (std::optional<Value> refused = refusal(message)) return refused;
    if (!message.get("method")) return std::nullopt;
    const std::optional<Value> id = reply_id_of(message);
    const std::size_t budget = answer_budget(id.value_or(Value()), line_bytes);
    return reply_with(id, method_of(message), [&] {
        return dispatch(method_of(message), params_of(message), program, budget);
    });
}

bool is_blank(std::string_view line) {
    return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

Value parse_error(std::string_view line) {
    return error_reply(id_from_line_start(line), PARSE_ERROR, "Parse error");
}

// The most one message may take: the longest text a tool takes (a memory as long as a personal
// file holds), escaped, with room to spare.
constexpr std::size_t MESSAGE_MAX_BYTES = std::size_t{64} << 20;

enum class LineRead { line, too_long, end };

// The next line of `input` into `line`, without its line end. A line longer than `max` bytes is
// read to its end, only its first `max` bytes kept.
LineRead read_line(std::istream& input, std::string& line, std::size_t max) {
    line.clear();
    std::size_t length = 0;
    std::array<char, 64 * 1024> chunk{};
    while (true) {
        input.getline(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        const auto taken = static_cast<std::size_t>(input.gcount());
        const bool input_ended = input.eof();
        // The line end was taken (and counted), not stored.
        const bool line_ended = !input.fail() && !input_ended;
        const std::size_t stored = line_ended ? taken - 1 : taken;
        if (line.size() < max) line.append(chunk.data(), std::min(stored, max - line.size()));
        length += stored;
        const LineRead read = length > max ? LineRead::too_long : LineRead::line;
        if (line_ended) return read;
        if (input_ended) return length == 0 ? LineRead::end : read;
        input.clear();  // a full chunk without a line end: the line goes on
    }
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

// The replies to one batch, sent as one array once every message of it has ended; nothing when
// none of them answers.
class BatchReplies {
  public:
    BatchReplies(std::size_t messages, Replies& replies) : left_(messages), replies_(replies) {}

    void add(std::optional<Value> reply) {
        List answered;
        {
            const std::lock_guard hold(mutex_);
            if (reply) answered_.push_back(std::move(*reply));
            if (--left_ > 0 || answered_.empty()) return;
            answered = std::move(answered_);
        }
        replies_.send(Value(std::move(answered)));
    }

  private:
    std::mutex mutex_;
    std::size_t left_;
    List answered_;
    Replies& replies_;
};

// One connection: the replies, the calls in flight and the revision the client agreed to.
class Session {
  public:
    Session(std::ostream& output, const fs::path& program)
        : replies_(output), calls_(CALL_WORKERS, PROGRESS_EVERY), program_(program) {}

    // The refusal of a line past the bound, which is never parsed.
    void refuse_too_long(std::string_view start) {
        replies_.send(
            error_reply(id_from_line_start(start), INVALID_REQUEST,
                        fmt::format("The message is longer than the {} MiB a message may take",
                                    MESSAGE_MAX_BYTES >> 20)));
    }

    void take(std::string_view line) {
        if (is_blank(line)) return;
        std::optional<Value> message = json::try_parse(line);
        if (!message) return replies_.send(parse_error(line));
        if (message->is_list()) return take_batch(message->as_list());
        take_message(
            *message,
            [this](std::optional<Value> reply) {
                if (reply) replies_.send(*reply);
            },
            REPLY_LINE_MAX_BYTES);
    }

    // Ends the calls in flight; false when one running in this process goes on.
    bool end() { return calls_.end(END_LIMIT); }

    [[noreturn]] void exit_now() { replies_.exit_now(); }

  private:
    // Answers `message`, each reply within `line_bytes` (its line end included).
    void take_message(const Value& message, const mcp_calls::Done& done, std::size_t line_bytes) {
        const std::string_view method = refusal(message) ? "" : method_of(message);
        if (method == "tools/call") {
            take_call(message, done, line_bytes);
        } else if (method == "notifications/cancelled") {
            calls_.cancel(usable_id(message["params"]["requestId"]));
            done(std::nullopt);
        } else {
            if (method == "initialize") revision_ = negotiated_revision(message["params"]);
            done(handle_message(message, program_, line_bytes));
        }
    }

    // A tool call: what the protocol or the tool's own checks refuse is answered at once; the
    // rest waits in its lane, its time counted from now.
    void take_call(const Value& message, const mcp_calls::Done& done, std::size_t line_bytes) {
        const mcp_calls::Clock::time_point arrived = mcp_calls::Clock::now();
        const std::optional<Value> id = reply_id_of(message);
        const std::size_t budget = answer_budget(id.value_or(Value()), line_bytes);
        std::optional<ToolCall> call;
        std::optional<Value> refused = reply_with(id, "tools/call", [&] {
            call.emplace(tool_call_of(params_of(message)));
            return call->arguments ? Value() : refused_result(*call, budget);
        });
        if (!call || !call->arguments) return done(std::move(refused));
        const ServedTool& row = call->served.row;
        const auto arguments = std::make_shared<const Map>(std::move(*call->arguments));
        const std::string advice = mcp_answer_fit::advice(row.narrowed_by, *arguments);
        const auto answered = [id, budget, advice](const std::function<Answer()>& answer) {
            return reply_with(id, "tools/call",
                              [&] { return tool_result(answer(), advice, budget); });
        };
        mcp_calls::Call queued{
            .id = id.value_or(Value()),
            .lane = row.needs_service ? mcp_calls::Lane::service : mcp_calls::Lane::local,
            .work =
                [this, answered, &row, arguments] {
                    return answered([&] { return run_tool(row, *arguments, program_); });
                },
            .done = done,
            .deadline = arrived + mcp_command::TIME_LIMIT,
            .late = [answered, &row] { return answered([&] { return timed_out(row); }); },
            .progress = progress_of(message["params"]),
        };
        // The probe says nothing: the call itself says what it finds, once, when it runs.
        if (row.needs_service)
            queued.needs_service = [&row, arguments] {
                const log::QuietWarnings quiet;
                return row.needs_service(*arguments);
            };
        calls_.submit(std::move(queued));
    }

    // The progress notices of a call whose params carry a progress token: the token, and a
    // progress that grows by one with each notice. None for a call without one.
    std::function<void()> progress_of(const Value& params) {
        const Value token = usable_id(params["_meta"]["progressToken"]);
        if (token.is_null()) return nullptr;
        auto said = std::make_shared<std::int64_t>(0);
        return [this, token, said] {
            replies_.send(notification("notifications/progress",
                                       Map{{"progressToken", token}, {"progress", ++*said}}));
        };
    }

    void take_batch(const List& messages) {
        if (messages.empty() || revision_ != BATCH_REVISION)
            return replies_.send(error_reply(Value(), INVALID_REQUEST, "Invalid Request"));
        auto batch = std::make_shared<BatchReplies>(messages.size(), replies_);
        const mcp_calls::Done into_batch = [batch](std::optional<Value> reply) {
            batch->add(std::move(reply));
        };
        // Each reply takes its share of the one line: its brackets, and a comma for each.
        const std::size_t share = (REPLY_LINE_MAX_BYTES - 2) / messages.size();
        for (const Value& message : messages) {
            // The revision is agreed once, outside any batch.
            if (message.is_map() && method_of(message) == "initialize")
                into_batch(error_reply(usable_id(message["id"]), INVALID_REQUEST,
                                       "initialize cannot be part of a batch"));
            else
                take_message(message, into_batch, share);
        }
    }

    Replies replies_;
    mcp_calls::CallPool calls_;
    const fs::path& program_;
    std::string_view revision_;  // none until the client initializes
};

// The answer of the tool `name` run here with `arguments`, the text of a JSON object.
Answer called_here(std::string_view name, std::string_view arguments) {
    const std::optional<Served> served = served_tool(name);
    if (!served) return {"Unknown tool: " + std::string(name), true};
    const std::optional<Value> given = json::try_parse(arguments);
    if (!given || !given->is_map())
        return {fmt::format("The arguments for {} must be a JSON object", name), true};
    const Expected<Map, std::string> checked = checked_arguments(*served, *given);
    if (!checked) return {checked.error(), true};
    const fs::path program = fs::read_symlink("/proc/self/exe");
    return guarded(served->row, [&] { return served->row.handler(*checked, program); });
}

}  // namespace

void serve(std::istream& input, std::ostream& output, const fs::path& program) {
    Session session(output, program);
    std::string line;
    for (LineRead read; (read = read_line(input, line, MESSAGE_MAX_BYTES)) != LineRead::end;) {
        if (read == LineRead::too_long)
            session.refuse_too_long(line);
        else
            session.take(line);
    }
    if (!session.end()) session.exit_now();
}

void serve_stdio() {
    // Replies are flushed as they are written; reading need not flush the output the workers
    // write to.
    std::cin.tie(nullptr);
    serve(std::cin, std::cout, fs::read_symlink("/proc/self/exe"));
}

void call_stdio(std::string_view name, std::string_view arguments,
                std::chrono::milliseconds within) {
    const mcp_calls::DeadlineScope deadline(mcp_calls::Clock::now() + within);
    std::cout << mcp_command::tool_answer_line(called_here(name, arguments)) << '\n' << std::flush;
}

namespace detail {

std::optional<Value> handle_line(std::string_view line, const fs::path& program) {
    if (is_blank(line)) return std::nullopt;
    const std::optional<Value> message = json::try_parse(line);
    if (!message) return parse_error(line);
    if (message->is_list()) return error_reply(Value(), INVALID_REQUEST, "Invalid Request");
    return handle_message(*message, program, REPLY_LINE_MAX_BYTES);
}

Value guarded_tool_result(std::string_view tool, const std::function<Answer()>& work) {
    const ServedTool row{.name = tool,
                         .handler = nullptr,
                         .runs = Runs::in_process,
                         .timed_out = "did not finish within {} s"};
    return tool_result(guarded(row, work), "", REPLY_LINE_MAX_BYTES);
}

}  // namespace detail
}  // namespace tavrin::mcp_server
