#pragma once
// The `project` group: the hosted projects the key can see, and the link of this repository to one.

namespace CLI {
class App;
}  // namespace CLI

namespace tavrin::project_cmd {

// Adds the `project` group to the command-line root.
void register_group(CLI::App& root);

}  // namespace tavrin::project_cmd
