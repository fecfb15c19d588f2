#pragma once
// The `setup` command group: what every setup flow shares (the two step lines, the terminal
// probe) and the promptless setup that a bare `setup` runs when nobody can answer questions.
// Agents are put into a workspace by setup_wiring.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/core/invocation_context.hpp"
#include "tavrin/utils/value.hpp"

namespace CLI {
class App;
}  // namespace CLI

namespace tavrin::setup_cmd {

namespace fs = std::filesystem;

// Whether standard input is a terminal: the one test of whether setup may ask.
bool stdin_is_tty();

// One finished step: a green dot, the label and, with a detail, a dim middle dot and the
// detail. Label and detail are markup.
void step_done(std::string_view label, std::string_view detail = {});
// One skipped step, all dim: a hollow circle, the label and, with a detail, " — " and the
// detail. Label and detail are markup.
void step_skip(std::string_view label, std::string_view detail = {});

// Wires every agent it can infer (the workspace's instruction files, else the saved `agents`,
// else the agents on this machine) into the context's repository, or into the working
// directory outside a repository, saves the list as `agents` (inside a repository) and ends
// with one hint on signing in, from the key the context resolved. Asks nothing and makes no
// network request.
void non_interactive_setup(const invocation_context::SessionContext& context,
                           bool no_hooks = false);

// Adds the `setup` group to the command-line root.
void register_group(CLI::App& root);

// The subcommands that live in files of their own, each added to the `setup` group.
void register_setup_accounts(CLI::App& setup);
void register_setup_doctor(CLI::App& setup);
void register_setup_remove(CLI::App& setup);

}  // namespace tavrin::setup_cmd
