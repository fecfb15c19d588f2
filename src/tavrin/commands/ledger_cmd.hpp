#pragma once
// The root's process commands: the `ledger` group (milestones of a change and the chain check)
// and `check`, the advisory process check of the change in flight, which reads the same ledger.

namespace CLI {
class App;
}  // namespace CLI

namespace tavrin::ledger_cmd {

// Adds the `ledger` group to the command-line root.
void register_group(CLI::App& root);

// Adds the root's `check` command, which reports the process evidence this ledger holds.
void register_check(CLI::App& root);

}  // namespace tavrin::ledger_cmd
