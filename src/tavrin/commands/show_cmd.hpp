#pragma once
// The deprecated `show` group: read-only views of the cached context and the example attestation.

namespace CLI {
class App;
}  // namespace CLI

namespace tavrin::show_cmd {

// Adds the `show` group to the command-line root.
void register_group(CLI::App& root);

}  // namespace tavrin::show_cmd
