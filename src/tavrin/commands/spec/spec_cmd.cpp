// The `spec` group and `spec new`: a change spec written whole from the fixed texts, with the
// cached architecture elements seeded into its design.

#include "tavrin/commands/spec/spec_cmd.hpp"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "tavrin/commands/common/group_help.hpp"
#include "tavrin/commands/spec/spec_templates.hpp"
#include "tavrin/core/attestation_fields.hpp"
#include "tavrin/core/invocation_context.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/file_status.hpp"
#include "tavrin/utils/process_status.hpp"
#include "tavrin/utils/repository_files.hpp"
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
    const auto content =
        repository_files::RepositoryFiles(repo_root).read(state, bounded_file::CACHE_MAX_BYTES);
    if (!content || !*content || !text::is_valid_utf8(**content)) return std::nullopt;
    return yaml::try_load(**content);
}

std::string filled(std::string_view tmpl, std::string_view placeholder, std::string_view value) {
    std::string text(tmpl);
    text::replace_all(text, placeholder, value);
    return text;
}

// Ends the command when any step from the repository root to the changes directory is a link:
// a committed link would have the scaffold written wherever it leads, even inside the
// repository (`.git/hooks`, the work tree's own folders).
void require_changes_folder_safe(const fs::path& repo_root, const fs::path& changes) {
    const auto refused = repository_files::RepositoryFiles(repo_root).folder_refusal(changes);
    if (refused) throw errors::CommandError(errors::FailureLine::console, output::escape(*refused));
}

void make_folder(const repository_files::RepositoryFiles& files, const fs::path& folder) {
    if (auto made = files.make_folder(folder); !made)
        throw fs::filesystem_error("Cannot create change spec", folder, made.error());
}

void remove_folder(const repository_files::RepositoryFiles& files, const fs::path& folder) {
    if (auto removed = files.remove_tree(folder); !removed)
        throw fs::filesystem_error("Cannot remove", folder, removed.error());
}

[[noreturn]] void refuse_existing(const std::string& relative) {
    throw errors::CommandError(errors::FailureLine::console,
                               "Change spec already exists: " + output::escape(relative));
}

constexpr std::string_view STAGING_MARK = ".partial-";

// The hidden folder beside the target where one run builds its scaffold before moving it into
// place; the migration passes over names that begin with ".".
fs::path staging_folder(const fs::path& target) {
    return target.parent_path() / ("." + target.filename().string() + std::string(STAGING_MARK) +
                                   std::to_string(::getpid()));
}

// Removes the staging folders that runs killed before their move left behind; a folder of a run
// still going on is kept.
void remove_abandoned_staging(const repository_files::RepositoryFiles& files,
                              const fs::path& changes) {
    const auto entries = files.list(changes);
    if (!entries || !*entries) return;
    for (const repository_files::Entry& entry : **entries) {
        const std::string& name = entry.name;
        const std::size_t mark = name.rfind(STAGING_MARK);
        if (!name.starts_with('.') || mark == std::string::npos) continue;
        const std::string digits = name.substr(mark + STAGING_MARK.size());
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos ||
            digits.size() > 9)
            continue;
        if (process_status::process_running(static_cast<pid_t>(std::stoi(digits)))) continue;
        best_effort::run("a scaffold left behind", [&] { remove_folder(files, changes / name); });
    }
}

void write_scaffold(const repository_files::RepositoryFiles& files, const fs::path& folder,
                    const std::string& slug, const std::string& affected) {
    const fs::path deltas = folder / "deltas";
    make_folder(files, deltas);
    files.write_or_throw(folder / "proposal.md", spec_templates::PROPOSAL_TEMPLATE);
    files.write_or_throw(folder / "design.md",
                         affected.empty() ? std::string(spec_templates::DESIGN_TEMPLATE_NO_CONTEXT)
                                          : filled(spec_templates::DESIGN_TEMPLATE,
                                                   "{affected_elements}", affected));
    files.write_or_throw(folder / "tasks.md", spec_templates::TASKS_TEMPLATE);
    for (const auto& [stem, text] : spec_templates::TECHNICAL_DELTA_TEMPLATES)
        files.write_or_throw(deltas / (std::string(stem) + ".md"), text);
    // Last, so that a slug equal to a technical stem ("rules") leaves the capability text.
    files.write_or_throw(deltas / (slug + ".md"),
                         filled(spec_templates::CAPABILITY_DELTA_TEMPLATE, "{domain}", slug));
}

// Builds the scaffold in a staging folder beside the target and moves it into place in one
// rename, so the change spec appears whole or not at all. The move never replaces what another
// run put at the target meanwhile: that run wins and this one refuses.
void write_change_spec(const repository_files::RepositoryFiles& files, const fs::path& target,
                       const std::string& slug, const std::string& affected,
                       const std::string& relative) {
    make_folder(files, target.parent_path());
    remove_abandoned_staging(files, target.parent_path());
    const fs::path staging = staging_folder(target);
    remove_folder(files, staging);
    make_folder(files, staging);
    try {
        write_scaffold(files, staging, slug, affected);
        if (const auto moved = files.move(staging, target); !moved) {
            if (moved.error() != std::errc::file_exists &&
                moved.error() != std::errc::directory_not_empty)
                throw fs::filesystem_error("Cannot create change spec", target, moved.error());
            remove_folder(files, staging);
            refuse_existing(relative);
        }
    } catch (const fs::filesystem_error&) {
        best_effort::run("the unfinished scaffold", [&] { remove_folder(files, staging); });
        throw;
    }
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
    const fs::path repo_root = invocation_context::require_repository_root();
    const fs::path changes = paths::changes_dir(repo_root);
    require_changes_folder_safe(repo_root, changes);

    const fs::path target = changes / feature_slug;
    const std::string relative = target.lexically_relative(repo_root).string();
    if (file_status::entry_exists(target)) refuse_existing(relative);
    const std::string affected = get_affected_elements(repo_root);
    write_change_spec(repository_files::RepositoryFiles(repo_root), target, feature_slug, affected,
                      relative);
    report_created(relative, feature_slug, !affected.empty());
}

}  // namespace tavrin::spec_cmd

namespace tavrin::spec_cmd {

void register_group(CLI::App& root) {
    CLI::App* group = root.add_subcommand("spec", "Manage behavioral specifications.");
    group->footer(spec_cmd::GROUP_FOOTER);
    group->require_subcommand(0, 1);
    group_help::print_when_bare(*group);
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
