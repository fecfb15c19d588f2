// The `skills` group and `skills show`: in auto mode the repository's skills (its cache, else
// its linked project's hosted skills) layered over the personal ones, in targeted mode the
// skills of one scope; then the filters, the public records and one of three outputs.

#include "tavrin/commands/skills/skills_cmd.hpp"

#include <CLI/CLI.hpp>
#include <memory>
#include <optional>
#include <string>

#include "tavrin/commands/common/group_help.hpp"
#include "tavrin/config/personal_tree.hpp"
#include "tavrin/core/context_target.hpp"
#include "tavrin/core/invocation_context.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/protocol/api_client.hpp"
#include "tavrin/services/personal_merge.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::skills_cmd {

namespace {

constexpr const char* GROUP_FOOTER = R"(Examples:
    tavrin skills show                     # List all skills
    tavrin skills show -c context          # Filter by category
    tavrin skills show -p feature-developer # Filter by persona
    tavrin skills show spec                # Show detail for a single skill
)";

constexpr const char* ADD_FOOTER =
    R"(Signed into a project → the skill is created on the platform. Otherwise (or
with --local) it's written to your personal (local) context and picked up by
every agent in any workspace.

Example:
    tavrin skills add ./debug-flow.md -n "Debug flow"
    cat SKILL.md | tavrin skills add - -n "Release checklist"
)";

// The rows read, with the scope and id their public records default to.
struct SkillRows {
    List rows;
    std::string default_scope;
    // Null for a personal target and outside a repository. show uses it to decide whether JSON
    // output drops personal records.
    Value default_scope_id;
};

using text::given;

// An option that does not count as given becomes an absent filter, so it does not narrow the
// request.
api_client::SkillsFilter filter_of(const ShowOptions& options) {
    return {.category = given(options.category) ? options.category : std::nullopt,
            .persona = given(options.persona) ? options.persona : std::nullopt};
}

// The skill rows of a hosted answer: its "skills" list, or the answer itself when it is a list.
// Elements that are no mapping are no skills.
List hosted_rows(const Value& answer) {
    // An answer that is neither a list nor a mapping with a "skills" list yields no rows instead
    // of an error.
    const Value& rows = answer.is_map() ? answer["skills"] : answer;
    List skills;
    if (rows.is_list())
        for (const Value& row : rows.as_list())
            if (row.is_map()) skills.push_back(row);
    return skills;
}

// The repository's side of auto mode: its cache, even an empty one, else its linked project's
// hosted skills when a key reaches them.
List repository_rows(const invocation_context::SessionContext& context,
                     const ShowOptions& options) {
    // Tests whether a cache exists, not whether it has rows: an empty cached list returns here and
    // no request is made. Cached rows have not been through the category and persona filter, which
    // show applies later.
    if (std::optional<List> cached =
            read_skills_from_cache(paths::platform_dir(context.require_root())))
        return std::move(*cached);
    const Value& project_id = context.config().project_id();
    // A repository without a linked project, or an endpoint without a key, gives an empty list, so
    // auto mode carries on with the personal skills.
    if (!project_id.truthy()) return {};
    const api_client::Endpoint& api = context.endpoint();
    if (api.key.empty()) return {};
    return hosted_rows(
        api_client::fetch_skills(api_client::to_id(project_id), api, filter_of(options)));
}

SkillRows auto_rows(const ShowOptions& options) {
    const List personal = personal_tree::load_personal_skills();
    const invocation_context::SessionContext context = invocation_context::resolve_session({});
    if (!context.in_repo()) return {personal, "personal", Value()};
    const List repo = repository_rows(context, options);
    // The scope falls back to "personal" when the repository side has no rows, but the project id
    // is still passed on. In a linked project the JSON rule in show therefore applies even then.
    return {personal_merge::merge_skills(personal, repo), repo.empty() ? "personal" : "project",
            context.project_id()};
}

SkillRows targeted_rows(const ShowOptions& options) {
    const context_target::ContextTarget target = context_target::resolve_context_target(
        options.scope,
        {.local = options.local, .team_id = options.team_id, .system_id = options.system_id});
    // A personal target is answered from the local tree, before any endpoint is asked for.
    if (target.scope == "personal")
        return {personal_tree::load_personal_skills(), "personal", Value()};
    std::optional<api_client::Id> scope_id;
    // to_id is called only for an id that is present; a scope without one is requested with an
    // empty optional.
    if (!target.scope_id.is_null()) scope_id = api_client::to_id(target.scope_id);
    const Value answer = api_client::fetch_scoped_skills(target.scope, scope_id, target.endpoint(),
                                                         filter_of(options));
    return {hosted_rows(answer), target.scope, target.scope_id};
}

// Null when the row's metadata is no mapping or lacks the key.
const Value& metadata_value(const Value& row, std::string_view key) { return row["metadata"][key]; }

// Text is searched for the persona as a substring, while a list needs an entry equal to it.
// "developer" thus matches the text "feature-developer" but not the list ["feature-developer"].
// Any other shape, null included, matches nothing.
bool has_persona(const Value& row, const std::string& persona) {
    const Value& personas = metadata_value(row, "personas");
    if (personas.is_string()) return personas.as_string().find(persona) != std::string::npos;
    if (!personas.is_list()) return false;
    for (const Value& entry : personas.as_list())
        if (entry == Value(persona)) return true;
    return false;
}

// Runs on rows of every origin, since personal and cached ones were read without a filter. A row
// must pass both tests when both options are given, and the order is kept. A row without a
// category fails the category test, because null differs from the text asked for.
List filtered(const List& rows, const ShowOptions& options) {
    List kept;
    for (const Value& row : rows) {
        if (given(options.category) && metadata_value(row, "category") != Value(*options.category))
            continue;
        if (given(options.persona) && !has_persona(row, *options.persona)) continue;
        kept.push_back(row);
    }
    return kept;
}

void declare_show(CLI::App& group) {
    // CLI11 writes into these fields during parsing, after this function has returned. The
    // callback's copy of the shared pointer keeps them alive until then.
    auto args = std::make_shared<ShowOptions>();
    CLI::App* command = group.add_subcommand(
        "show",
        "Display project skills. Optionally filter by category or persona, or show a single "
        "skill by slug.");
    command->add_option("SLUG", args->slug);
    command->add_option("-c,--category", args->category, "Filter by category");
    command->add_option("-p,--persona", args->persona, "Filter by persona");
    context_scope::add_scope_options(*command, *args, "Alias for --scope personal.");
    command->add_flag("--json", args->as_json);
    command->callback([args] { skills_cmd::show(*args); });
}

void declare_add(CLI::App& group) {
    // Shared with the callback for the same reason as in declare_show: the options are bound to
    // these fields and outlive this call.
    auto args = std::make_shared<AddOptions>();
    CLI::App* command = group.add_subcommand("add", "Add a skill from a file (or - for stdin).");
    command->footer(ADD_FOOTER);
    command->add_option("SOURCE", args->source)->required();
    command->add_option("-n,--name", args->name, "Short name for the skill")->required();
    command->add_option("--slug", args->slug, "Stable slug (derived from name if omitted)");
    command->add_option("-d,--description", args->description, "One-line summary");
    command->add_flag("--force", args->force,
                      "Overwrite an existing personal skill with the same slug.");
    context_scope::add_scope_options(
        *command, *args, "Force a write to your personal (local) context, even if signed in.");
    command->add_flag("--json", args->as_json);
    command->callback([args] { skills_cmd::add(*args); });
}

}  // namespace

void show(const ShowOptions& options) {
    // `--local` turns auto mode off even though the scope still reads "auto"; targeted_rows then
    // passes the flag on to the target resolution.
    const bool auto_mode = options.scope == "auto" && !options.local;
    const SkillRows read = auto_mode ? auto_rows(options) : targeted_rows(options);
    const List skills = filtered(read.rows, options);

    List records;
    for (const Value& row : skills) {
        const json_contract::Model item =
            public_skill(row.as_map(), read.default_scope, read.default_scope_id);
        // The desktop app shows a linked project's skills; personal ones are the person's own.
        if (options.as_json && !read.default_scope_id.is_null() &&
            item["owning_scope"] == "personal")
            continue;
        // Compares the slug of the public record, not of the raw row, so rows of every origin are
        // matched alike. The match is exact.
        if (given(options.slug) && item["slug"] != Value(*options.slug)) continue;
        records.push_back(Value(item));
    }

    // Returns before the slug handling below, so with `--json` an unknown slug gives an empty
    // "skills" list and a normal return, not the error and exit code 1.
    if (options.as_json)
        return json_contract::emit(
            json_contract::build(json_contract::ModelId::SkillsData, Map{{"skills", records}}));
    if (given(options.slug)) {
        // If several records share the slug, the first in row order is shown.
        if (!records.empty()) return display_skill_detail(records.front().as_map());
        output::error("Skill not found: " + output::escape(*options.slug));
        output::info("Run [bold]tavrin skills show[/bold] to list available skills.");
        // The messages are already printed, so the exception carries only the exit code.
        throw errors::Exit(1);
    }
    // Testing the filtered rows is enough here: without JSON output or a slug the loop skips
    // nothing, so records has the same length.
    if (skills.empty()) return output::info("No skills found.");
    display_skills_list(records);
}

}  // namespace tavrin::skills_cmd

namespace tavrin::skills_cmd {

void register_group(CLI::App& root) {
    CLI::App* group = root.add_subcommand("skills", "View and manage project skills.");
    group->footer(skills_cmd::GROUP_FOOTER);
    // Zero is allowed so that a bare `skills` gets past parsing and reaches the handler set on the
    // next line; more than one subcommand is refused.
    group->require_subcommand(0, 1);
    group_help::print_when_bare(*group);
    skills_cmd::declare_show(*group);
    skills_cmd::declare_add(*group);
}

}  // namespace tavrin::skills_cmd
