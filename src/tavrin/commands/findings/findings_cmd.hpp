#pragma once
// The `findings` group: the hosted check findings of the linked project, listed or one by one.

namespace CLI {
class App;
}  // namespace CLI

namespace tavrin::findings_cmd {

// Adds the `findings` group to the command-line root.
void register_group(CLI::App& root);

}  // namespace tavrin::findings_cmd
