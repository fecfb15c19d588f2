#pragma once
// The `log` command: the semantic change history of the linked project or of a whole system.

namespace CLI {
class App;
}  // namespace CLI

namespace tavrin::log_cmd {

// Adds the `log` group to the command-line root.
void register_group(CLI::App& root);

}  // namespace tavrin::log_cmd
