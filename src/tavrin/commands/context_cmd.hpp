#pragma once
// The `context` group: the context mode in force, and the one-time import of the personal tree.

namespace CLI {
class App;
}  // namespace CLI

namespace tavrin::context_cmd {

// Adds the `context` group to the command-line root.
void register_group(CLI::App& root);

}  // namespace tavrin::context_cmd
