#pragma once
// What a command group does when it is called without one of its commands: it prints its help,
// whose usage line names the whole command ("Usage: tavrin rules [OPTIONS] SUBCOMMAND") as the
// same help reached through --help does.

namespace CLI {
class App;
}

namespace tavrin::group_help {

// Makes `group` print its help when it is called without a subcommand.
void print_when_bare(CLI::App& group);

}  // namespace tavrin::group_help
