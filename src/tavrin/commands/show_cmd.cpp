// The deprecated `show` group: read-only views of the cached rules, architecture, state and code
// map, and the example attestation. Each cache view reads one file of the local cache, formats
// it and prints it as a titled section; `tavrin state show` and `tavrin rules show` replace them.

#include "tavrin/commands/show_cmd.hpp"

#include <CLI/CLI.hpp>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "tavrin/commands/common/cached_views.hpp"
#include "tavrin/commands/common/cached_views_state.hpp"
#include "tavrin/commands/common/group_help.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/hooks/hook_scripts.hpp"
#include "tavrin/services/context_cache/cached_documents.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::show_cmd {
namespace {

namespace fs = std::filesystem;

using Formatter = std::string (*)(const Map&);

struct CacheView {
    std::string_view file;
    std::string_view missing_message;
    Formatter format;  // none: the text is shown as read
    std::string_view title;
};

const CacheView RULES_VIEW{paths::RULES_FILE, "No rules cached. Run [bold]tavrin sync[/bold].",
                           cached_views::format_declarative_rules, "Project Rules"};
const CacheView ARCH_VIEW{"architecture.txt",
                          "No architecture cached. Run [bold]tavrin sync[/bold].", nullptr,
                          "Architecture Overview"};
const CacheView STATE_VIEW{
    paths::STATE_FILE,
    "No project state found. Run [bold]tavrin state bootstrap "
    "--help[/bold] to get started.",
    [](const Map& state) { return cached_views::format_declarative_state(state); },
    "Project State"};
const CacheView MAP_VIEW{paths::MAP_FILE, "No map cached. Run [bold]tavrin sync[/bold].",
                         cached_views::format_declarative_map, "Code Map"};

[[noreturn]] void fail_unreadable(const fs::path& file, std::string_view reason) {
    throw errors::CommandError(errors::FailureLine::console,
                               "Cannot read " + output::escape(file.string()) + ": " +
                                   output::escape(reason) +
                                   ". Run [bold]tavrin sync[/bold] to refresh it.");
}

// The cache file's text with its line ends made "\n"; the command ends with an error line
// naming the file when it is missing, unreadable or not UTF-8.
std::string read_cache_text(const fs::path& file, std::string_view missing_message) {
    auto content = context_cache::read_cache_text_or_why(file);
    if (content) return std::move(*content);
    if (content.error().missing)
        throw errors::CommandError(errors::FailureLine::console, missing_message);
    fail_unreadable(file, content.error().reason);
}

// The cached YAML document as a mapping (an empty document is an empty one).
Map parse_cache_document(const fs::path& file, const std::string& content) {
    auto document = context_cache::parse_cache_map(content);
    if (!document) fail_unreadable(file, document.error());
    return std::move(*document);
}

// Whether an architecture text is Markdown: it opens with a heading after its leading blanks.
bool reads_as_markdown(std::string_view text) { return text::lstrip(text).starts_with('#'); }

void show_cache_view(const CacheView& view) {
    const cached_views::SyncedCache cache = cached_views::require_synced_cache();
    if (!cached_views::require_project(cache.config)) return;
    cached_views::check_cache(cache);
    const fs::path file = cache.cache_dir / view.file;
    std::string body = read_cache_text(file, view.missing_message);
    if (view.format == nullptr) {
        const bool markdown = reads_as_markdown(body);
        output::section_display(view.title, body, {.is_markdown = markdown, .markup = false});
        return;
    }
    body = view.format(parse_cache_document(file, body));
    output::section_display(view.title, body, {.is_markdown = false, .markup = true});
}

constexpr std::string_view GROUP_HELP =
    ".. deprecated:: Use ``tavrin state show`` or ``tavrin "
    "rules show`` instead.\n"
    "\n"
    "Examples:\n"
    "    tavrin show rules          # Display project rules\n"
    "    tavrin show arch           # Display architecture overview\n"
    "    tavrin show state          # Dump full cached state as JSON\n"
    "    tavrin show map            # Display code map (.tavrinmap)\n"
    "    tavrin show example        # Print attestation template";

constexpr std::string_view STATE_HELP =
    ".. deprecated:: Use ``tavrin state show`` instead.\n"
    "\n"
    "Shows a concise view from .tavrinstate (declarative state).";

}  // namespace

void register_group(CLI::App& root) {
    CLI::App* group = root.add_subcommand("show", "Show cached project context.");
    group->footer(std::string(GROUP_HELP));
    group->require_subcommand(0, 1);
    group_help::print_when_bare(*group);
    // Declared in name order, as the help lists every group's commands.
    group->add_subcommand("arch", "Display architecture overview from the local cache.")
        ->callback([] { show_cache_view(ARCH_VIEW); });
    group->add_subcommand("example", "Print the example attestation template to stdout.")
        ->callback(
            [] { output::console().print(output::escape(hook_scripts::example_attestation())); });
    group->add_subcommand("map", "Display code evidence map from the local cache.")->callback([] {
        show_cache_view(MAP_VIEW);
    });
    group->add_subcommand("rules", "Display project rules from the local cache.")->callback([] {
        show_cache_view(RULES_VIEW);
    });
    CLI::App* state = group->add_subcommand("state", "Display project state from the local cache.");
    state->footer(std::string(STATE_HELP));
    // Accepted for old scripts and ignored: the view has one form.
    auto verbose = std::make_shared<bool>(false);
    state->add_flag("-v,--verbose", *verbose, "Deprecated. Use tavrin state show -v instead.")
        ->group("");
    state->callback([verbose] {
        std::cerr << "Note: 'tavrin show state' is deprecated. Use 'tavrin state show' instead.\n"
                  << std::flush;
        show_cache_view(STATE_VIEW);
    });
}

}  // namespace tavrin::show_cmd
