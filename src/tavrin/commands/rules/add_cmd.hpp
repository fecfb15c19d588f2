#pragma once
// The `add` group: `add rule`, one rule created at the linked project's scope.

namespace CLI {
class App;
}  // namespace CLI

namespace tavrin::add_cmd {

// Adds the `add` group to the command-line root.
void register_group(CLI::App& root);

}  // namespace tavrin::add_cmd
