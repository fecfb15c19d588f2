// The one table of the root's commands, in the order of the help listing: each row names the
// command as the root knows it and the group's own registration. Keep one row per command.

#include <CLI/CLI.hpp>
#include <array>
#include <string_view>

#include "tavrin/commands/attention_cmd.hpp"
#include "tavrin/commands/attest/attest_cmd.hpp"
#include "tavrin/commands/attest/attestation_field_check.hpp"
#include "tavrin/commands/auth_cmd.hpp"
#include "tavrin/commands/context_cmd.hpp"
#include "tavrin/commands/diagram_cmd.hpp"
#include "tavrin/commands/docs_cmd.hpp"
#include "tavrin/commands/findings/findings_cmd.hpp"
#include "tavrin/commands/help_cmd.hpp"
#include "tavrin/commands/ledger_cmd.hpp"
#include "tavrin/commands/log/log_cmd.hpp"
#include "tavrin/commands/mcp_cmd.hpp"
#include "tavrin/commands/memory/memory_cmd.hpp"
#include "tavrin/commands/project_cmd.hpp"
#include "tavrin/commands/rules/add_cmd.hpp"
#include "tavrin/commands/rules/rules_cmd.hpp"
#include "tavrin/commands/session/session_cmd.hpp"
#include "tavrin/commands/setup/setup_cmd.hpp"
#include "tavrin/commands/show_cmd.hpp"
#include "tavrin/commands/skills/skills_cmd.hpp"
#include "tavrin/commands/spec/spec_cmd.hpp"
#include "tavrin/commands/spend/spend_cmd.hpp"
#include "tavrin/commands/state/state_cmd.hpp"
#include "tavrin/commands/sync_cmd.hpp"
#include "tavrin/commands/workspace_cmd.hpp"
#include "tavrin/hooks/hook_scripts.hpp"
#include "tavrin/host/cli.hpp"

namespace tavrin::host {
namespace {

// Registers command groups on a CLI11 root from one constant table that pairs a name with a
// function. Registering everything walks the table from top to bottom and calls each row's
// function; registering one command compares names and stops at the first match, so that the other
// groups are never built. The name serves the lookup alone and is not handed to the function, so a
// row's text must equal the name its function gives the group. The table is read-only, and the
// root passed in is the only thing changed.
struct CommandRegistration {
    std::string_view command;  // the name the root knows the command by
    // A plain function pointer, so that the table can be a compile-time constant; a lambda with
    // captures would not convert to it.
    void (*add)(CLI::App& root);
};

// The array's length is deduced from the rows, so a new row needs no count changed; each row
// spells out its type because the deduction needs it. One module may fill several rows:
// `ledger_cmd` has one for "ledger" and one for "check", and each is registered on its own.
constexpr std::array COMMANDS{
    CommandRegistration{hook_scripts::FIELD_CHECK_COMMAND, field_check_cmd::register_group},
    CommandRegistration{"attest", attest_cmd::register_group},
    CommandRegistration{"project", project_cmd::register_group},
    CommandRegistration{"workspace", workspace_cmd::register_group},
    CommandRegistration{"ledger", ledger_cmd::register_group},
    CommandRegistration{"check", ledger_cmd::register_check},
    CommandRegistration{"rules", rules_cmd::register_group},
    CommandRegistration{"skills", skills_cmd::register_group},
    CommandRegistration{"docs", docs_cmd::register_group},
    CommandRegistration{"sync", sync_cmd::register_group},
    CommandRegistration{"auth", auth_cmd::register_group},
    CommandRegistration{"context", context_cmd::register_group},
    CommandRegistration{"mcp", mcp_cmd::register_group},
    CommandRegistration{"attention", attention_cmd::register_group},
    CommandRegistration{"session", session_cmd::register_group},
    CommandRegistration{"setup", setup_cmd::register_group},
    CommandRegistration{"memory", memory_cmd::register_group},
    CommandRegistration{"state", state_cmd::register_group},
    CommandRegistration{"log", log_cmd::register_group},
    CommandRegistration{"findings", findings_cmd::register_group},
    CommandRegistration{"add", add_cmd::register_group},
    CommandRegistration{"spend", spend_cmd::register_group},
    CommandRegistration{"spec", spec_cmd::register_group},
    CommandRegistration{"diagram", diagram_cmd::register_group},
    CommandRegistration{"help", help_cmd::register_group},
    CommandRegistration{"show", show_cmd::register_group},
};

}  // namespace

// Meant for a root that has none of these groups yet, since CLI11 throws when a subcommand's name
// is already taken.
void register_all_commands(CLI::App& root) {
    for (const CommandRegistration& registration : COMMANDS) registration.add(root);
}

// The match is exact and takes case into account: "ledger" runs `ledger_cmd::register_group`
// alone, without "check", while a path such as "rules add" equals no row's single word and gives
// false.
bool register_command(CLI::App& root, std::string_view command) {
    for (const CommandRegistration& registration : COMMANDS) {
        if (registration.command != command) continue;
        registration.add(root);
        return true;
    }
    return false;
}

}  // namespace tavrin::host
