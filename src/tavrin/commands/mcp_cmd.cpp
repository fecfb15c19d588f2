#include "tavrin/commands/mcp_cmd.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <iostream>

#include "tavrin/core/invocation_context.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/hooks/mcp.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::mcp_cmd {
namespace {

namespace fs = std::filesystem;

ServerRunner& server_runner() {
    static ServerRunner runner;
    return runner;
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

// Standard output is the protocol channel: the hint goes to standard error only.
void serve() {
    const ServerRunner& runner = server_runner();
    if (!runner) {
        std::cerr << "MCP server requires the 'mcp' package.\n"
                  << "Install with: " << TAVRIN_MCP_INSTALLER << " '" << mcp::MCP_PACKAGE << "'\n"
                  << "Or use: " << command_line(mcp::launcher_form()) << "\n";
        throw errors::Exit(1);
    }
    output::use_standard_error_for_console();
    runner();
}

}  // namespace

void set_server_runner(ServerRunner runner) { server_runner() = std::move(runner); }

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
    group->callback([group, &root] {
        if (group->get_subcommands().empty()) std::cout << group->help(root.get_name());
    });
}

}  // namespace tavrin::mcp_cmd
