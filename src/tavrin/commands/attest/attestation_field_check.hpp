#pragma once
// The hidden root command that the pre-commit gate script runs to validate the fields of the
// pending attestation.

namespace CLI {
class App;
}  // namespace CLI

namespace tavrin::field_check_cmd {

// Adds the hidden field-check command to the command-line root.
void register_group(CLI::App& root);

}  // namespace tavrin::field_check_cmd
