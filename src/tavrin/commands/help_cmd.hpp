#pragma once
// The `help` group: short topics on the tool's concepts, printed as Markdown.

namespace CLI {
class App;
}  // namespace CLI

namespace tavrin::help_cmd {

// Adds the `help` group to the command-line root.
void register_group(CLI::App& root);

}  // namespace tavrin::help_cmd
