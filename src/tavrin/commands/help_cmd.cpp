// The `help` group: short topics on the tool's concepts, printed as Markdown. `tavrin help`
// gives the overview and `tavrin help rules` the rules topic; neither needs a repository.

#include "tavrin/commands/help_cmd.hpp"

#include <CLI/CLI.hpp>
#include <string_view>

#include "tavrin/display/output.hpp"

namespace tavrin::help_cmd {
namespace {

// The raw literal keeps line breaks and leading spaces, so the Markdown starts at column zero:
// indenting it with the code would turn the lines into code blocks. A closing parenthesis directly
// followed by a double quote would end the literal early.
constexpr std::string_view OVERVIEW_TOPIC =
    R"(**tavrin** tracks your project's architecture, rules, and capabilities — giving AI coding agents the context they need to make good decisions.

## Core concepts

- **Rules** — team processes, patterns, principles, and ADRs. Run `tavrin help rules` to learn more.
- **Architecture** — C4-style elements, connections, and layers. View with `tavrin state show -c architecture`.
- **Capabilities** — what your project can do, organized by feature. View with `tavrin state show -c capabilities`.
- **State** — full project snapshot in one structured file. View with `tavrin state show`.

## Common workflows

- `tavrin setup project <pid>` — link a repo to a tavrin project
- `tavrin sync` — pull latest context from tavrin
- `tavrin rules add` — define a new rule from the terminal
- `tavrin rules show` — view current project rules
)";

// The quoted examples close the quote before the parenthesis, an order the raw literal needs. The
// view refers to static storage, so the callback below can use it long after registration.
constexpr std::string_view RULES_TOPIC =
    R"(**Rules** define how your team does engineering. AI agents check these during commits to make sure changes follow your standards.

## Rule types

- **check** — a condition that must always hold (e.g. "all API endpoints must require authentication")
- **principle** — a guiding pattern or value (e.g. "prefer composition over inheritance")
- **adr** — an Architecture Decision Record documenting a specific decision with context, alternatives, and consequences

## Managing rules

Add a rule from the terminal:
```
tavrin rules add -n "Use conventional commits" -d "All commits follow conventional commits format"
tavrin rules add -t principle -n "DRY" -d "Don't repeat yourself"
tavrin rules add -t adr -n "Use PostgreSQL" -d "PostgreSQL for all relational data" --rationale "Team expertise"
```

View current rules:
```
tavrin rules show
```

Rules are also visible on the tavrin web dashboard.
)";

}  // namespace

// Only builds the commands; printing waits until the parser runs the callbacks.
void register_group(CLI::App& root) {
    CLI::App* group = root.add_subcommand("help", "Learn about tavrin concepts.");
    // Zero is allowed so that a bare `tavrin help` parses and reaches the callback below; at most
    // one topic can be named.
    group->require_subcommand(0, 1);
    // The pointer is captured by value and stays valid because the root owns its subcommands.
    group->callback([group] {
        // The parser runs the group's callback even when a topic was named, so without this test
        // `tavrin help rules` would print both texts.
        if (group->get_subcommands().empty())
            output::section_display("tavrin concepts", OVERVIEW_TOPIC);
    });
    CLI::App* rules =
        group->add_subcommand("rules", "Learn about rules — processes, patterns, and principles.");
    rules->callback([] { output::section_display("Rules", RULES_TOPIC); });
}

}  // namespace tavrin::help_cmd
