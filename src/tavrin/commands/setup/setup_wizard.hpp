#pragma once
// `tavrin setup` without a subcommand: at a terminal, one pass of questions and step lines that
// signs the person in, links the repository to a hosted project (or keeps the link it has),
// writes the repository's configuration, installs the commit hooks and the MCP entry, syncs the
// project's context, makes sure of the platform skills, bootstraps a cloned project and ends
// with what to run next. In a plain folder it wires the folder's agents instead. Without a
// terminal nothing is asked: the promptless setup runs.

namespace tavrin::setup_cmd {

void interactive_wizard(bool no_hooks);

}  // namespace tavrin::setup_cmd
