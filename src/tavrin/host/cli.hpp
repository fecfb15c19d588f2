#pragma once
// The command-line root: builds the command tree from the modules' registrations, parses the
// arguments and maps the framework's errors onto exit statuses.

#include <functional>
#include <set>
#include <string>

namespace CLI {
class App;
}

namespace tavrin::host {

// Runs the tool with the process's arguments and returns its exit status.
int run_cli(int argc, char** argv);

// Builds the full command tree into `root` (used by `run_cli` and by code that walks the tree).
void build_command_tree(CLI::App& root);

// Every command path under `root`: each registered name and second name, at every depth, hidden
// commands included, words joined by single blanks.
std::set<std::string, std::less<>> command_paths(CLI::App& root);

// Each command module adds its group to the root through one of these registrations;
// the list lives in command_registry.cpp.
void register_all_commands(CLI::App& root);

}  // namespace tavrin::host
