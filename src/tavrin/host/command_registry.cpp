#include <CLI/CLI.hpp>

#include "tavrin/host/cli.hpp"

// Each command module declares its registration here and is called in the order of the help
// listing. Keep one line per module.
namespace tavrin::host {

void register_attestation_field_check(CLI::App& root);
void register_attest(CLI::App& root);
void register_project(CLI::App& root);
void register_workspace(CLI::App& root);
void register_ledger(CLI::App& root);
void register_check(CLI::App& root);
void register_fendrel(CLI::App& root);
void register_sync(CLI::App& root);
void register_lisbane(CLI::App& root);
void register_mirrow(CLI::App& root);
void register_wendrel(CLI::App& root);
void register_hollin(CLI::App& root);
void register_kavlo(CLI::App& root);

void register_all_commands(CLI::App& root) {
    register_attestation_field_check(root);
    register_attest(root);
    register_project(root);
    register_workspace(root);
    register_ledger(root);
    register_check(root);
    register_fendrel(root);
    register_sync(root);
    register_lisbane(root);
    register_mirrow(root);
    register_wendrel(root);
    register_hollin(root);
    register_kavlo(root);
}

}  // namespace tavrin::host
