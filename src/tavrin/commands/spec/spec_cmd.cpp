// The `spec` group and `spec new`: a change spec written whole from the fixed texts, with the
// cached architecture elements seeded into its design.

#include "tavrin/commands/spec/spec_cmd.hpp"

#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "tavrin/commands/spec/spec_templates.hpp"
#include "tavrin/core/attestation_fields.hpp"
#include "tavrin/core/repository_root.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/hooks/installer_io.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/atomic_file.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/value.hpp"
#include "tavrin/utils/value_repr.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::spec_cmd {

namespace {

namespace fs = std::filesystem;

constexpr const char* GROUP_FOOTER = R"(Examples:
    tavrin spec new add-payments       # Scaffold a change spec
    tavrin spec show                   # Index of domain specs from platform
    tavrin spec show auth              # One domain spec in full
)";

constexpr const char* NEW_FOOTER =
    "Creates .tavrin/changes/<feature_slug>/ with proposal.md, design.md, tasks.md, and a "
    "deltas/ directory for delta specs.\n";

// Kept hidden because the desktop app still calls `spec list --json`; it delegates rather than
// duplicating so that the two names cannot drift.
constexpr const char* LIST_HELP =
    "Deprecated alias for `tavrin spec show`. Hidden because the desktop app still calls it "
    "with --json; it delegates rather than duplicating so that the two names cannot drift.";

constexpr std::string_view AFFECTED_HEADING =
    "The following architecture elements may be affected:";
constexpr std::size_t DESCRIPTION_LIMIT = 80;

// A description as its element line shows it: a missing or null one is empty (an empty
// `description:` loads as null), any other value that is not text its plain text form.
std::string description_text(const Value& entry) {
    const Value* description = entry.get("description");
    if (description == nullptr || description->is_null()) return "";
    std::string text = str(*description);
    if (text::code_point_count(text) <= DESCRIPTION_LIMIT) return text;
    return std::string(text::first_code_points(text, DESCRIPTION_LIMIT)) + "...";
}

std::string element_line(const std::string& key, const Value& entry) {
    const Value* type = entry.get("type");
    return "- **" + key + "** (" + (type ? str(*type) : std::string("unknown")) +
           "): " + description_text(entry);
}

// The cached state document, or none when it is missing or unreadable as a YAML document.
std::optional<Value> cached_state(const fs::path& repo_root) {
    const fs::path state = paths::state_yaml(repo_root);
    const auto content = bounded_file::read(state, bounded_file::CACHE_MAX_BYTES);
    if (!content || !text::is_valid_utf8(*content)) return std::nullopt;
    return yaml::try_load(*content);
}

std::string filled(std::string_view tmpl, std::string_view placeholder, std::string_view value) {
    std::string text(tmpl);
    text::replace_all(text, placeholder, value);
    return text;
}

// Ends the command when the changes directory leads out of the repository: a committed link
// would otherwise have the scaffold write wherever the clone's author chose.
void require_changes_inside(const fs::path& repo_root, const fs::path& changes) {
    const auto outside = installer::outside_target(changes, repo_root);
    if (!outside) return;
    output::error("Change specs are not written through " +
                  output::escape(changes.lexically_relative(repo_root).string()) +
                  ": it leads outside the repository, to " + output::escape(outside->string()));
    throw errors::Exit(1);
}

void write_change_spec(const fs::path& target, const std::string& slug,
                       const std::string& affected) {
    fs::create_directories(target.parent_path());
    // Creating the target itself must fail when it exists by now, so that two runs with one
    // slug never both fill it.
    if (!fs::create_directory(target))
        throw fs::filesystem_error("Cannot create change spec", target,
                                   std::make_error_code(std::errc::file_exists));
    const fs::path deltas = target / "deltas";
    fs::create_directory(deltas);

    atomic_file::write_or_throw(target / "proposal.md", spec_templates::PROPOSAL_TEMPLATE);
    atomic_file::write_or_throw(
        target / "design.md",
        affected.empty()
            ? std::string(spec_templates::DESIGN_TEMPLATE_NO_CONTEXT)
            : filled(spec_templates::DESIGN_TEMPLATE, "{affected_elements}", affected));
    atomic_file::write_or_throw(target / "tasks.md", spec_templates::TASKS_TEMPLATE);
    for (const auto& [stem, text] : spec_templates::TECHNICAL_DELTA_TEMPLATES)
        atomic_file::write_or_throw(deltas / (std::string(stem) + ".md"), text);
    // Last, so that a slug equal to a technical stem ("rules") leaves the capability text.
    atomic_file::write_or_throw(
        deltas / (slug + ".md"),
        filled(spec_templates::CAPABILITY_DELTA_TEMPLATE, "{domain}", slug));
}

void report_created(const std::string& relative, const std::string& slug, bool with_context) {
    const std::string capability_file = output::escape(slug + ".md");
    output::success("Created change spec: " + output::escape(relative));
    output::Console& console = output::console();
    console.print("  [dim]proposal.md — what and why[/dim]");
    console.print("  [dim]design.md — architectural approach[/dim]");
    console.print("  [dim]tasks.md — implementation checklist[/dim]");
    console.print("  [dim]deltas/<primitive-type>.md — declared intent per primitive type[/dim]");
    console.print("  [dim]deltas/" + capability_file + " — capabilities for this domain[/dim]");
    console.print();
    console.print(
        "  [dim]Tip: delete deltas/<file>.md for primitive types this change doesn't touch. "
        "Rename " +
        capability_file + " or add more <domain>.md files for capability domains beyond '" +
        output::escape(slug) + "'.[/dim]");
    if (!with_context) return;
    console.print();
    output::info("Architectural context injected into design.md from cached state");
}

}  // namespace

std::string get_affected_elements(const fs::path& repo_root) {
    const std::optional<Value> document = cached_state(repo_root);
    if (!document || !document->is_map() || document->as_map().empty()) return "";
    const Value& architecture = (*document)["architecture"];
    if (!architecture.is_map()) return "";

    std::string text(AFFECTED_HEADING);
    text += '\n';
    bool listed = false;
    for (const auto& [key, entry] : architecture.as_map()) {
        if (!entry.is_map()) continue;
        text += '\n' + element_line(key, entry);
        listed = true;
    }
    return listed ? text : "";
}

void spec_new(const std::string& feature_slug) {
    if (!attestation_fields::is_change_spec_slug(feature_slug))
        throw errors::UsageError(
            "FEATURE_SLUG must use lowercase letters, digits, hyphens, or underscores");
    const fs::path repo_root = repository_root::get_repo_root();
    const fs::path changes = paths::changes_dir(repo_root);
    require_changes_inside(repo_root, changes);

    const fs::path target = changes / feature_slug;
    const std::string relative = target.lexically_relative(repo_root).string();
    if (installer::entry_exists(target)) {
        output::error("Change spec already exists: " + output::escape(relative));
        throw errors::Exit(1);
    }
    const std::string affected = get_affected_elements(repo_root);
    write_change_spec(target, feature_slug, affected);
    report_created(relative, feature_slug, !affected.empty());
}

}  // namespace tavrin::spec_cmd

namespace tavrin::spec_cmd {

void register_group(CLI::App& root) {
    CLI::App* group = root.add_subcommand("spec", "Manage behavioral specifications.");
    group->footer(spec_cmd::GROUP_FOOTER);
    group->require_subcommand(0, 1);
    group->callback([group] {
        if (group->get_subcommands().empty()) std::cout << group->help();
    });
    auto slug = std::make_shared<std::string>();
    CLI::App* command = group->add_subcommand("new", "Scaffold a new change spec for a feature.");
    command->footer(spec_cmd::NEW_FOOTER);
    command->add_option("FEATURE_SLUG", *slug)->required();
    command->callback([slug] { spec_cmd::spec_new(*slug); });

    auto domain = std::make_shared<std::optional<std::string>>();
    auto show_json = std::make_shared<bool>(false);
    CLI::App* show =
        group->add_subcommand("show", "Show domain specs — an index, or one DOMAIN in full.");
    show->add_option("DOMAIN", *domain);
    show->add_flag("--json", *show_json, "Emit the versioned spec contract (for tooling).");
    show->callback([domain, show_json] { spec_cmd::spec_show(*domain, *show_json); });

    auto list_json = std::make_shared<bool>(false);
    CLI::App* list = group->add_subcommand("list", spec_cmd::LIST_HELP);
    list->group("");  // hidden from the group's help
    list->add_flag("--json", *list_json);
    list->callback([list_json] { spec_cmd::spec_show(std::nullopt, *list_json); });
}

}  // namespace tavrin::spec_cmd
