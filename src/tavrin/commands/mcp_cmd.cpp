#include "tavrin/commands/mcp_cmd.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>

#include "tavrin/core/invocation_context.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/hooks/mcp.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::mcp_cmd {
namespace {

namespace fs = std::filesystem;

Server& server() {
    static Server server;
    return server;
}

std::string command_line(const mcp::CommandPair& pair) {
    return fmt::format("{} {}", pair.command, fmt::join(pair.args, " "));
}

std::string entry_json(const mcp::CommandPair& pair) {
    return json::dump(Value(mcp::entry_object(pair)));
}

// The entry forms an agent host can use, shown below the help of `mcp serve`.
std::string serve_examples() {
    return fmt::format(
        "Used by AI agent hosts (Claude Code, Cursor, etc.) via .mcp.json:\n"
        "  {}\n\n"
        "Or with the zero-install launcher:\n"
        "  {}",
        entry_json(mcp::local_form()), entry_json(mcp::launcher_form()));
}

// The server of this build; without one, the hint and exit status 1. Standard output is the
// protocol channel: the hint goes to standard error only, and so does the console.
const Server& available_server() {
    const Server& available = server();
    if (!available.serve) {
        std::cerr << "MCP server requires the 'mcp' package.\n"
                  << "Install with: " << TAVRIN_MCP_INSTALLER << " '" << mcp::MCP_PACKAGE << "'\n"
                  << "Or use: " << command_line(mcp::launcher_form()) << "\n";
        throw errors::Exit(1);
    }
    output::use_standard_error_for_console();
    return available;
}

void serve() { available_server().serve(); }

// Standard output carries the tool's answer line alone.
void call(const std::string& tool, const std::string& arguments, std::int64_t within) {
    available_server().call(tool, arguments, std::chrono::milliseconds(within));
}

}  // namespace

void set_server(Server server_of_build) { server() = std::move(server_of_build); }

void install_repository_entry(std::string_view subject) {
    const invocation_context::SessionContext context = invocation_context::resolve_session({});
    const fs::path& repo_root = context.require_root();
    context.endpoint();  // a refused base URL ends the command here
    const mcp::EntryResult result = mcp::install_tavrin_entry(repo_root);
    const std::string prefix(subject);
    switch (result.status) {
        case mcp::EntryStatus::installed:
            output::success(prefix + " installed in .mcp.json");
            break;
        case mcp::EntryStatus::current:
            output::warning(prefix + " already configured in .mcp.json");
            break;
        case mcp::EntryStatus::custom:
            output::warning(prefix + " entry in .mcp.json runs " + output::escape(result.command) +
                            "; left unchanged");
            break;
        case mcp::EntryStatus::unusable:
            // The entry's warning has named the file and why it was of no use.
            throw errors::Exit(1);
    }
}

}  // namespace tavrin::mcp_cmd

namespace tavrin::mcp_cmd {

void register_group(CLI::App& root) {
    CLI::App* group = root.add_subcommand("mcp", "MCP server commands.");
    group->add_subcommand("serve", "Start the tavrin MCP server (stdio transport).")
        ->footer(mcp_cmd::serve_examples())
        ->callback(mcp_cmd::serve);
    group->add_subcommand("install", "Install tavrin MCP server entry in .mcp.json.")
        ->footer("Equivalent to 'tavrin setup mcp'. Kept for backward compatibility.")
        ->callback([] { mcp_cmd::install_repository_entry("tavrin MCP server"); });
    // The server's own: left out of the help.
    CLI::App* call = group->add_subcommand(std::string(CALL_COMMAND),
                                           "Run one tool of the MCP server and print its answer.");
    call->group("");
    auto tool = std::make_shared<std::string>();
    auto arguments = std::make_shared<std::string>();
    auto within = std::make_shared<std::int64_t>();
    call->add_option(std::string(WITHIN_OPTION), *within, "The milliseconds the call has left.")
        ->required()
        ->check(CLI::NonNegativeNumber);
    call->add_option("tool", *tool, "The tool's name.")->required();
    call->add_option("arguments", *arguments, "The tool's arguments, a JSON object.")->required();
    call->callback([tool, arguments, within] { mcp_cmd::call(*tool, *arguments, *within); });
    group->callback([group, &root] {
        if (group->get_subcommands().empty()) std::cout << group->help(root.get_name());
    });
}

}  // namespace tavrin::mcp_cmd
