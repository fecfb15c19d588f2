#pragma once
// The command-line root: builds the command tree from the modules' registrations, parses the
// arguments and maps the framework's errors onto exit statuses.

#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace CLI {
class App;
}

namespace tavrin::host {

// Runs the tool with the process's arguments and returns its exit status.
int run_cli(int argc, char** argv);

// Parses the arguments against `root` and runs the chosen command. Every error ends here as an
// exit status: usage errors 2 (the usage line, then the error), the command's own errors their
// status, an interrupt 130 and a question left without an answer 1 (both "Aborted!"), an exit
// request its code, and any other error 1 with one "Error: " line on standard error. Commands run
// by hooks catch their own errors first, so their contract (what they print, their status) never
// depends on this guard.
int run_parsed(CLI::App& root, int argc, char** argv);

// Builds the full command tree into `root` (used by `run_cli` and by code that walks the tree).
void build_command_tree(CLI::App& root);

// The root alone: its options and version flag, without any command.
void build_root(CLI::App& root);

// Every command path under `root`: each registered name and second name, at every depth, hidden
// commands included, words joined by single blanks.
std::set<std::string, std::less<>> command_paths(CLI::App& root);

// Each command module adds its group to the root through one of these registrations;
// the table lives in command_registry.cpp. `register_command` adds the one group the root knows
// as `command`, and is false (adding nothing) when no group has that name.
void register_all_commands(CLI::App& root);
bool register_command(CLI::App& root, std::string_view command);

}  // namespace tavrin::host
