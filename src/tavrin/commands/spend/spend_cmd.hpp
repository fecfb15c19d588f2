#pragma once
// The `spend` group: what the linked project's agent sessions cost, from the hosted statistics.

namespace CLI {
class App;
}  // namespace CLI

namespace tavrin::spend_cmd {

// Adds the `spend` group to the command-line root.
void register_group(CLI::App& root);

}  // namespace tavrin::spend_cmd
