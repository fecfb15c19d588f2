// Project resolution and the advice for its failures.

#include "tavrin/services/commits/project_resolution.hpp"

#include <array>
#include <cmath>
#include <utility>

#include "tavrin/agents/adapter.hpp"
#include "tavrin/core/local_config.hpp"
#include "tavrin/core/repo_identity.hpp"
#include "tavrin/protocol/api_client.hpp"
#include "tavrin/services/context_refresh/refresh_debug_log.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/expected.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::commits {
namespace {

// Failure codes paired with the advice shown for them; remedy() scans the rows in order and the
// first match wins. UNREACHABLE and BAD_RESPONSE have no row on purpose of the lookup: they end at
// REMEDY_UNREACHABLE. The size is written out, so adding a row means raising 12, or the code does
// not compile.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> REMEDIES{{
    {api_client::CODE_KEY_REJECTED, "Run `tavrin auth login`."},
    {api_client::CODE_ACCOUNT_INACTIVE,
     "Add a payment method to activate the account, then run `tavrin sync`."},
    {api_client::CODE_AMBIGUOUS_TEAM,
     "You belong to several teams. Retry naming one of the ids above — `tavrin sync --team-id "
     "<id>` on the CLI, the `team_id` argument on the MCP sync tool. It is saved, so this is "
     "asked once."},
    {api_client::CODE_REPO_AMBIGUOUS,
     "Two projects on your team claim this repository. Someone has to decide which one owns it "
     "before this repo can sync."},
    {api_client::CODE_REPO_CONFLICT,
     "This repository already has a project. Run `tavrin sync` again; the next resolve should "
     "find it."},
    {api_client::CODE_NOT_A_MEMBER,
     "Ask a team admin to add you, or pass a `--team-id` you belong to."},
    {api_client::CODE_CAPACITY,
     "This team is at its project limit. Link this repo to an existing project with `tavrin "
     "setup project <id>`, or contact tavrin."},
    {api_client::CODE_BAD_REMOTE,
     "tavrin identifies a repo by its origin remote. Check `git remote -v`."},
    {NOT_SIGNED_IN, "Run `tavrin auth login` and they upload on the next `tavrin sync`."},
    {NO_ORIGIN,
     "tavrin identifies a repo by its origin remote, and this one has none. Add one with `git "
     "remote add origin <url>`."},
    {CONFIG_UNWRITABLE,
     "The project resolved but the id could not be saved. Fix permissions on "
     ".tavrin/.platform/config.yaml — until then every sync re-resolves."},
    {CONFIG_UNREADABLE,
     "The project id cannot be saved: .tavrin/.platform/config.yaml does not parse and is left "
     "as it is. Mend or remove it, and the next `tavrin sync` links the project."},
}};

constexpr std::string_view REMEDY_UNREACHABLE =
    "They will upload on the next `tavrin sync` that can reach a project.";

ProjectResolution failure(std::string reason, std::string_view code) {
    return {.reason = std::move(reason), .code = std::string(code)};
}

// Shared by the check before the service is asked and by the save, so a configuration that stops
// parsing between the two gives the same reason and code.
ProjectResolution unreadable_config() {
    return failure("the local configuration does not parse", CONFIG_UNREADABLE);
}

// What happened, told from the kind of failure alone ("could not connect to the service"), never
// from its message: that can carry paths, addresses or bodies.
std::string failure_kind(std::string_view prefix, const std::exception& error) {
    return std::string(prefix) + " (" + context_refresh::short_exc(error) + ")";
}

// A usable project id: an integer, a finite number without its fraction, or a text spelling a
// whole decimal number.
std::optional<std::int64_t> usable_project_id(const Value* id) {
    if (!id) return std::nullopt;
    if (id->is_int()) return id->as_int();
    if (id->is_float()) {
        // Truncates toward zero, so 42.9 gives 42 and -0.5 gives 0. Infinity and NaN pass through
        // unchanged and are caught by the next check.
        const double number = std::trunc(id->as_float());
        // Converting a double outside the range of int64 is undefined behaviour, so the bound is
        // tested first. It is 2^63 with >= because the largest int64, 2^63 - 1, has no exact
        // double and would round up to 2^63. The test on the absolute value also turns away -2^63,
        // which would fit.
        if (!std::isfinite(number) || std::fabs(number) >= 0x1p63) return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (id->is_string()) return adapter::parse_decimal_int(id->as_string());
    return std::nullopt;
}

// Failures are sorted in two layers. A refusal by the service is caught inside and keeps its own
// message and code, which remedy() needs to pick its advice; any other exception that reaches the
// guard becomes UNREACHABLE, with only its kind in the reason.
Expected<Value, ProjectResolution> ask_service(const api_client::Endpoint& endpoint,
                                               const std::string& remote, const Value& team) {
    return best_effort::guarded(
        [&]() -> Expected<Value, ProjectResolution> {
            try {
                // A null team is passed as no team at all, and to_id() is never asked to convert
                // it.
                return api_client::resolve_project(
                    endpoint, remote,
                    team.is_null() ? std::nullopt : std::optional(api_client::to_id(team)));
            } catch (const api_client::AgentApiError& refusal) {
                return Unexpected(
                    ProjectResolution{.reason = refusal.what(), .code = refusal.code});
            }
        },
        [](const std::exception& error) -> Expected<Value, ProjectResolution> {
            return Unexpected(failure(failure_kind("could not reach tavrin", error), UNREACHABLE));
        });
}

// Writes the project id, and the team id asked with, into the configuration: the configuration
// saved, else the failure.
Expected<local_config::LocalConfig, ProjectResolution> save_project(const fs::path& repo_root,
                                                                    std::int64_t project_id,
                                                                    const Value& team) {
    using local_config::Key;
    return best_effort::guarded(
        [&]() -> Expected<local_config::LocalConfig, ProjectResolution> {
            local_config::Updates updates{{Key::project_id, project_id}};
            // A null team is left out of the updates instead of being written as a null.
            if (!team.is_null()) updates.set(Key::team_id, team);
            // Caught here, ahead of the guard, because the advice differs: a file that does not
            // parse has to be mended or removed, while the guard's CONFIG_UNWRITABLE points to
            // permissions.
            try {
                return local_config::update_local_config(repo_root, updates);
            } catch (const local_config::UnreadableConfigError&) {
                return Unexpected(unreadable_config());
            }
        },
        [](const std::exception& error) -> Expected<local_config::LocalConfig, ProjectResolution> {
            return Unexpected(failure(failure_kind("could not save the project id locally", error),
                                      CONFIG_UNWRITABLE));
        });
}

}  // namespace

// Local checks come first, so a missing sign-in, remote or readable configuration costs no
// request. The first failure ends the resolution, and an id that was resolved but could not be
// saved counts as a failure too.
ProjectResolution resolve_project_id(const fs::path& repo_root,
                                     const local_config::LocalConfig& config,
                                     const api_client::Endpoint& endpoint, const Value& team_id) {
    if (endpoint.key.empty() || endpoint.url.empty())
        return failure("not signed in", NOT_SIGNED_IN);
    // A team named by the caller wins over the configured one. The same value goes into the
    // request and then into the saved configuration, so a choice made once holds for later runs.
    const Value& team = team_id.is_null() ? config[local_config::Key::team_id] : team_id;
    const auto remote = repo_identity::origin_remote(repo_root);
    if (!remote || remote->empty()) return failure("this repo has no origin remote", NO_ORIGIN);
    // The id could not be saved: asking would only make the service create a project this
    // repository never remembers.
    if (config.unreadable_file()) return unreadable_config();

    const auto answer = ask_service(endpoint, *remote, team);
    if (!answer) return answer.error();
    const auto project_id = usable_project_id(answer->get("projectId"));
    if (!project_id) return failure("the server returned no usable project id", BAD_RESPONSE);
    auto saved = save_project(repo_root, *project_id, team);
    if (!saved) return saved.error();

    // Both fields are optional in the answer: a missing or null title leaves the title unset, and
    // a missing created flag reads as false.
    const Value* title = answer->get("title");
    const Value* created = answer->get("created");
    return {.project_id = project_id,
            .title = title && !title->is_null() ? std::optional(str(*title)) : std::nullopt,
            .created = created && created->truthy(),
            .saved_config = std::move(*saved)};
}

// Links the session to a project, asking the service only when the context has none yet; an
// already linked context returns at once with the resolution left at its default.
ProjectLink link_project(const invocation_context::SessionContext& context,
                         const api_client::Endpoint& endpoint, const Value& team_id) {
    if (context.linked()) return {.project_id = context.project_id(), .config = context.config()};
    ProjectResolution resolution =
        resolve_project_id(context.require_root(), context.config(), endpoint, team_id);
    // On failure the link still carries the context's own project id and configuration, next to
    // the resolution that says why.
    if (!resolution.ok())
        return {.resolution = std::move(resolution),
                .project_id = context.project_id(),
                .config = context.config()};
    // The id and the configuration are copied out before the resolution is moved into the link on
    // the next line; in the other order they would be read from a moved-from object. The success
    // return of resolve_project_id() sets both, which the dereferences rely on.
    ProjectLink link{.project_id = *resolution.project_id, .config = *resolution.saved_config};
    link.resolution = std::move(resolution);
    return link;
}

// No code, an empty one and one without a row all get the general advice: BAD_RESPONSE, for
// example, matches nothing in the table and falls through to REMEDY_UNREACHABLE.
std::string remedy(std::optional<std::string_view> code) {
    if (code && !code->empty())
        for (const auto& [known, advice] : REMEDIES)
            if (known == *code) return std::string(advice);
    return std::string(REMEDY_UNREACHABLE);
}

}  // namespace tavrin::commits
