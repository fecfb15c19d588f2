#pragma once
// The `attention` group: the human-needed cues an agent's hook records, and their listing.

namespace CLI {
class App;
}  // namespace CLI

namespace tavrin::attention_cmd {

// Adds the `attention` group to the command-line root.
void register_group(CLI::App& root);

}  // namespace tavrin::attention_cmd
