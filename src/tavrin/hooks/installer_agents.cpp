/*
 * Collects the hook rows that agent adapters declare and puts them into, or takes them out of, the
 * configuration files under a repository or a home directory. An install resolves the adapters,
 * maps each row to its file, groups the rows by path and hands each group to apply_rows_to_file,
 * so a file shared by several agents is edited in one transaction. Removals go row by row through
 * the remover of the row's shape. Repository calls pass the repository root as the confinement,
 * while home-directory calls pass none, so links there are followed. Errors are contained per
 * agent, file or row, so one failure does not stop the rest.
 */
#include "tavrin/hooks/installer_agents.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <map>
#include <utility>

#include "tavrin/agents/adapter_registry.hpp"
#include "tavrin/agents/hook_phases.hpp"
#include "tavrin/hooks/installer_config.hpp"
#include "tavrin/hooks/installer_documents.hpp"
#include "tavrin/hooks/installer_io.hpp"
#include "tavrin/settings/settings.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/file_status.hpp"
#include "tavrin/utils/log.hpp"

namespace tavrin::installer {
namespace {

// The leading space belongs to the flag: user_level_command appends this text as it stands and
// searches for the same text.
constexpr std::string_view USER_FLAG = " --user";

std::optional<fs::path> file_for(const fs::path& root, const HookRow& row) {
    return hook_phases::hook_file_for(root, Value(row.type));
}

// An empty phase becomes none, which makes the removers match by exact command instead of by
// phase.
std::optional<std::string> phase_of(const HookRow& row) {
    if (row.phase.empty()) return std::nullopt;
    return row.phase;
}

// Removes one row from its file with its shape's remover.
void remove_row(const fs::path& path, const HookRow& row, std::string_view command,
                const std::optional<fs::path>& confine_to) {
    // When the row has a phase, the remover matches on that alone and the command plays no part,
    // so a row whose command text has since changed is still found.
    detail::writer_for(row.type).remove_rows(path, command, phase_of(row), confine_to);
}

std::string row_label(const HookRow& row, const fs::path& path) {
    return fmt::format("the {} row in {}", row.phase.empty() ? "unnamed" : row.phase,
                       path.string());
}

fs::path home_or_default(const std::optional<fs::path>& home) {
    return home ? *home : settings::home_directory();
}

}  // namespace

std::vector<fs::path> install_session_start_hooks(const fs::path& repo_path,
                                                  const std::vector<std::string>& agents) {
    return detail::install_session_start_hook(repo_path, agents);
}

void remove_session_start_hooks(const fs::path& repo_path, const std::vector<std::string>& agents) {
    // None means that detecting the running agent failed, and then nothing is touched, not even
    // retired rows. An empty list still lets the sweep below run.
    const auto adapters = detail::resolve_hook_adapters(agents);
    if (!adapters) return;
    detail::sweep_retired_rows(repo_path);
    // A failure costs one agent's removal only; the next agent's rows still go.
    for (const adapter::AgentAdapter* agent : *adapters) {
        best_effort::guarded(
            [&] {
                if (auto row = agent->get_session_start_config())
                    if (auto path = file_for(repo_path, *row))
                        detail::remove_hook_command_from_json(*path, row->command, phase_of(*row),
                                                              repo_path);
                // User-level rows are not filtered out here, although the repository install
                // leaves them out, so a matching one found in the repository's file is removed
                // too.
                for (const HookRow& row : agent->get_hook_configs())
                    if (auto path = file_for(repo_path, row))
                        remove_row(*path, row, row.command, repo_path);
            },
            [&](const std::exception& error) {
                best_effort::report("the removal of " + agent->name() + "'s session-start rows",
                                    error, {.audible = false});
            });
    }
}

// Turns "x hook" into "x hook --user" and leaves "x hook --user" as it is. Install and removal
// both build the command here, which matters for rows without a phase: they are found again only
// by their exact text.
std::string user_level_command(std::string_view command) {
    if (command.find(USER_FLAG) != std::string_view::npos) return std::string(command);
    return std::string(command) + std::string(USER_FLAG);
}

// A session_start row counts even when its user_level mark is false. The repository install tests
// the mark alone, so such a row goes into both the repository's file and the user's.
bool is_user_level_row(const HookRow& config) {
    return config.phase == "session_start" || config.user_level;
}

std::vector<HookRow> user_level_rows(std::string_view agent) {
    // An adapter that throws counts as one without rows, so callers can loop over the result
    // without a guard of their own.
    std::vector<HookRow> declared = best_effort::guarded(
        [&] {
            const adapter::AgentAdapter* found = adapter_registry::get_adapter_by_name(agent);
            return found != nullptr ? found->get_hook_configs() : std::vector<HookRow>{};
        },
        [&](const std::exception& error) {
            log::debug(fmt::format("No hook rows for {} (best-effort)\n{}", agent,
                                   best_effort::error_details(error)));
            return std::vector<HookRow>{};
        });
    std::erase_if(declared, [](const HookRow& row) { return !is_user_level_row(row); });
    return declared;
}

bool repo_has_session_start_row(const fs::path& repo_root, std::string_view agent) {
    for (const HookRow& row : user_level_rows(agent)) {
        // Rows of other phases can be in this list through their user-level mark. The first
        // session_start row settles the answer, whichever way it turns out.
        if (phase_of(row) != "session_start") continue;
        const auto path = file_for(repo_root, row);
        if (!path) return false;
        std::optional<std::string> content;
        try {
            content = read_utf8(*path, repo_root, TreeLinks::kept_inside);
        } catch (const std::system_error& error) {
            best_effort::report("Reading the hook file " + path->string(), error,
                                {.audible = false});
            return false;
        }
        // This is a plain text search, not a parse: the phrase anywhere in the file counts, even
        // in a file that is not valid JSON. A missing file has no content and gives false.
        return content && content->find("--phase session_start") != std::string::npos;
    }
    return false;
}

void install_user_session_start_hooks(const std::vector<std::string>& agents,
                                      const std::optional<fs::path>& home) {
    const fs::path root = home_or_default(home);
    // One target file with the rows of all the agents that share it. The hook type comes from the
    // first row that named the path and decides the shape for the whole group.
    struct FileRows {
        fs::path path;
        std::string htype;
        std::vector<HookRow> rows;
    };
    // A vector searched by path, not a map, keeps the files in the order in which the agents first
    // named them.
    std::vector<FileRows> grouping;
    for (const std::string& agent : agents) {
        for (HookRow row : user_level_rows(agent)) {
            const auto path = file_for(root, row);
            if (!path) continue;
            // The loop variable is a copy, so the flag is added to this row only and not to what
            // the adapter declared.
            row.command = user_level_command(row.command);
            auto file = std::ranges::find(grouping, *path, &FileRows::path);
            if (file == grouping.end())
                file = grouping.insert(grouping.end(), {*path, row.type, {}});
            file->rows.push_back(std::move(row));
        }
    }
    for (const FileRows& file : grouping)
        best_effort::run("tavrin user-level hook in " + file.path.string(),
                         [&] { detail::apply_rows_to_file(file.path, file.htype, file.rows); });
}

void remove_user_level_hooks(const std::vector<std::string>& agents,
                             const std::optional<fs::path>& home) {
    const fs::path root = home_or_default(home);
    for (const std::string& agent : agents) {
        for (const HookRow& row : user_level_rows(agent)) {
            const auto path = file_for(root, row);
            // A missing file holds no row to remove, so it is passed over before a guarded span is
            // opened for it.
            if (!path || !file_status::exists_at(*path)) continue;
            best_effort::run(
                "removing tavrin's user-level row from " + path->string(),
                [&] { remove_row(*path, row, user_level_command(row.command), std::nullopt); },
                {.audible = false});
        }
    }
}

namespace detail {

// Names that are all unknown give an empty list and do not fall back to the running agent; only an
// empty `agents` does that. Callers must keep an empty list (no adapter) apart from none
// (detection threw).
std::optional<std::vector<const adapter::AgentAdapter*>> resolve_hook_adapters(
    const std::vector<std::string>& agents) {
    std::vector<const adapter::AgentAdapter*> adapters;
    if (!agents.empty()) {
        // A name the registry cannot answer for is passed over.
        for (const std::string& name : agents)
            if (const auto* found = best_effort::guarded(
                    [&] { return adapter_registry::get_adapter_by_name(name); },
                    [&](const std::exception& error) -> const adapter::AgentAdapter* {
                        best_effort::report("the hook rows of agent " + name, error,
                                            {.audible = false});
                        return nullptr;
                    }))
                adapters.push_back(found);
        return adapters;
    }
    return best_effort::guarded(
        [&]() -> std::optional<std::vector<const adapter::AgentAdapter*>> {
            if (const auto* active = adapter_registry::detect_active_agent())
                adapters.push_back(active);
            return adapters;
        },
        [](const std::exception& error)
            -> std::optional<std::vector<const adapter::AgentAdapter*>> {
            best_effort::report("the running agent's hook rows", error, {.audible = false});
            return std::nullopt;
        });
}

std::vector<fs::path> install_session_start_hook(const fs::path& repo_path,
                                                 const std::vector<std::string>& agents) {
    std::vector<fs::path> left_alone;
    const auto adapters = resolve_hook_adapters(agents);
    if (!adapters) return left_alone;
    std::map<fs::path, std::vector<HookRow>> grouping;
    const auto place = [&](const HookRow& row) {
        if (auto path = file_for(repo_path, row)) grouping[*path].push_back(row);
    };
    for (const adapter::AgentAdapter* agent : *adapters) {
        best_effort::guarded(
            [&] {
                // Rows placed before an adapter throws stay in the grouping, so a failing adapter
                // can still contribute part of its rows.
                if (auto row = agent->get_session_start_config()) place(*row);
                for (const HookRow& row : agent->get_hook_configs())
                    if (!row.user_level) place(row);
            },
            [](const std::exception& error) {
                log::debug("Agent hook rows skipped for one adapter (best-effort)\n" +
                           best_effort::error_details(error));
            });
    }
    // The walk covers the known hook files, not just those that received rows, so an existing file
    // still has its retired rows cleared when no agent wants anything in it.
    for (const hook_phases::HookTypeFile& file : hook_phases::HOOK_TYPE_FILES) {
        const auto path = hook_phases::hook_file_for(repo_path, Value(file.hook_type));
        if (!path) continue;
        // Taking the group out of the map means that a second hook type with the same path finds
        // no rows left and cannot apply them again.
        auto rows = grouping.extract(*path);
        std::vector<HookRow> file_rows = rows.empty() ? std::vector<HookRow>{} : rows.mapped();
        if (file_rows.empty() && !file_status::exists_at(*path)) continue;
        best_effort::run("tavrin hooks in " + path->string(), [&] {
            // False stands only for a file left alone. One that could not be parsed or written
            // gives true and is not listed, having been reported on its own.
            if (!apply_rows_to_file(*path, file.hook_type, file_rows, repo_path))
                left_alone.push_back(*path);
        });
    }
    return left_alone;
}

bool apply_rows_to_file(const fs::path& path, std::string_view htype,
                        const std::vector<HookRow>& rows,
                        const std::optional<fs::path>& confine_to) {
    const ShapeWriter& writer = writer_for(htype);
    // Retired rows go first and the new rows follow in the same transaction, so the file is
    // written at most once. A step that fails is contained in its own span, and the changes of the
    // other steps are still written.
    return config_transaction(
        path,
        [&](Map& document) {
            best_effort::run("clearing retired rows from " + path.string(), [&] {
                Value* hooks = document.find("hooks");
                // A "hooks" array is skipped here; the grouped writer turns it into an object when
                // it applies its first row.
                if (hooks == nullptr || !hooks->is_map()) return;
                for (const hook_phases::PhaseEntry& retired : hook_phases::RETIRED_PHASES)
                    writer.drop_phase_rows(hooks->as_map(), retired.phase);
            });
            for (const HookRow& row : rows)
                best_effort::run(row_label(row, path), [&] { writer.apply_row(document, row); });
        },
        {.confine_to = confine_to});
}

void sweep_retired_rows(const fs::path& repo_path) {
    for (const hook_phases::HookTypeFile& file : hook_phases::HOOK_TYPE_FILES) {
        const auto path = hook_phases::hook_file_for(repo_path, Value(file.hook_type));
        if (!path || !file_status::exists_at(*path)) continue;
        // The command is left empty because the given phase alone selects the rows. Each phase is
        // a separate locked edit here, unlike in an install, which sweeps inside its one
        // transaction.
        for (const hook_phases::PhaseEntry& retired : hook_phases::RETIRED_PHASES)
            writer_for(file.hook_type)
                .remove_rows(*path, "", std::string(retired.phase), repo_path);
    }
}

}  // namespace detail
}  // namespace tavrin::installer
