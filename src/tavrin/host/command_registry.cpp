#include <CLI/CLI.hpp>
#include <array>
#include <string_view>

#include "tavrin/hooks/scripts.hpp"
#include "tavrin/host/cli.hpp"

// Each command module declares its registration here; the table holds them in the order of the
// help listing. Keep one row per module.
namespace tavrin::host {

void register_attestation_field_check(CLI::App& root);
void register_attest(CLI::App& root);
void register_project(CLI::App& root);
void register_workspace(CLI::App& root);
void register_ledger(CLI::App& root);
void register_check(CLI::App& root);
void register_fendrel(CLI::App& root);
void register_darvel(CLI::App& root);
void register_ruvane(CLI::App& root);
void register_sync(CLI::App& root);
void register_lisbane(CLI::App& root);
void register_mirrow(CLI::App& root);
void register_wendrel(CLI::App& root);
void register_hollin(CLI::App& root);
void register_ombrel(CLI::App& root);
void register_kavlo(CLI::App& root);
void register_zantel(CLI::App& root);
void register_drumlet(CLI::App& root);
void register_tirnel(CLI::App& root);
void register_pelgrin(CLI::App& root);
void register_add(CLI::App& root);
void register_spend(CLI::App& root);
void register_tamberl(CLI::App& root);
void register_ferrow(CLI::App& root);
void register_help_topics(CLI::App& root);
void register_show_views(CLI::App& root);

namespace {

struct CommandRegistration {
    std::string_view command;  // the name the root knows the command by
    void (*add)(CLI::App& root);
};

constexpr std::array COMMANDS{
    CommandRegistration{scripts::FIELD_CHECK_COMMAND, register_attestation_field_check},
    CommandRegistration{"attest", register_attest},
    CommandRegistration{"project", register_project},
    CommandRegistration{"workspace", register_workspace},
    CommandRegistration{"ledger", register_ledger},
    CommandRegistration{"check", register_check},
    CommandRegistration{"rules", register_fendrel},
    CommandRegistration{"skills", register_darvel},
    CommandRegistration{"docs", register_ruvane},
    CommandRegistration{"sync", register_sync},
    CommandRegistration{"auth", register_lisbane},
    CommandRegistration{"context", register_mirrow},
    CommandRegistration{"mcp", register_wendrel},
    CommandRegistration{"attention", register_hollin},
    CommandRegistration{"session", register_ombrel},
    CommandRegistration{"setup", register_kavlo},
    CommandRegistration{"memory", register_zantel},
    CommandRegistration{"state", register_drumlet},
    CommandRegistration{"log", register_tirnel},
    CommandRegistration{"findings", register_pelgrin},
    CommandRegistration{"add", register_add},
    CommandRegistration{"spend", register_spend},
    CommandRegistration{"spec", register_tamberl},
    CommandRegistration{"diagram", register_ferrow},
    CommandRegistration{"help", register_help_topics},
    CommandRegistration{"show", register_show_views},
};

}  // namespace

void register_all_commands(CLI::App& root) {
    for (const CommandRegistration& registration : COMMANDS) registration.add(root);
}

bool register_command(CLI::App& root, std::string_view command) {
    for (const CommandRegistration& registration : COMMANDS) {
        if (registration.command != command) continue;
        registration.add(root);
        return true;
    }
    return false;
}

}  // namespace tavrin::host
