#pragma once
// The root's `sync`: the full sync by hand, and its entries for the git and agent hooks.

namespace CLI {
class App;
}  // namespace CLI

namespace tavrin::sync_cmd {

// Adds the `sync` group to the command-line root.
void register_group(CLI::App& root);

}  // namespace tavrin::sync_cmd
