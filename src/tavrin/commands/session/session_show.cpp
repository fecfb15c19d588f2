// `session show`: the read of the caller's own session for a person or the agent itself, its
// facts with the process of the change it bound, the commits it shipped and the impact of what is
// staged now.

#include <cstdio>

#include "tavrin/agents/adapter.hpp"
#include "tavrin/agents/adapter_registry.hpp"
#include "tavrin/commands/session/session_cmd.hpp"
#include "tavrin/commands/session/session_view.hpp"
#include "tavrin/core/invocation_context.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/services/architecture_index/architecture_index.hpp"
#include "tavrin/services/process_ledger/process_ledger.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/log.hpp"

namespace tavrin::session_cmd {
namespace {

// Gathers one record about the caller's session and prints it as a contract line or a terminal
// view. The path runs from show to gathered, which finds the agent, the workspace and the session
// id, and on to gather_session_view, which picks one of three record shapes. Process and staged
// impact are looked up under guards of their own, so a failure there costs one field and not the
// view. Errors from the other steps end in the guard of show.
json_contract::Model session_show_data(Map fields) {
    return json_contract::build(json_contract::ModelId::SessionShowData, fields);
}

// None becomes null, while empty text stays empty text.
Value text_or_null(const std::optional<std::string>& text) { return text ? Value(*text) : Value(); }

// The record the command prints, or whatever error was left while gathering it.
json_contract::Model gathered() {
    // Null when no agent is detected; it is passed on as it is, and gather_session_view tests for
    // it before any use.
    const adapter::AgentAdapter* adapter = adapter_registry::detect_active_agent();
    // Only the repository root is used from this context, so resolving a credential is switched
    // off.
    const invocation_context::SessionContext context =
        invocation_context::resolve_session({.resolve_credential = false});
    // Outside a repository the working directory serves as the workspace, so the command works
    // there too.
    const fs::path workspace = context.in_repo() ? *context.repo_root() : fs::current_path();
    return detail::gather_session_view(adapter, workspace,
                                       current_session::resolve_session(adapter, workspace));
}

// Writes the text as given and adds no line feed, then flushes.
void print_line(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

namespace detail {

json_contract::Model gather_session_view(const adapter::AgentAdapter* adapter,
                                         const fs::path& workspace,
                                         const current_session::ResolvedSession& resolved) {
    // This test comes first because both later shapes call the adapter. The source is set to
    // unresolved here, whatever `resolved` holds.
    if (adapter == nullptr)
        return session_show_data({{"available", false},
                                  {"session_source", current_session::SOURCE_UNRESOLVED},
                                  {"reason", "no-agent"}});
    const adapter::SessionFactsResult result =
        adapter->get_session_facts_result(workspace, resolved.session_id);
    // The resolved id and its source are still reported, so the reader can see which session was
    // looked for. An empty reason is replaced just like a missing one.
    if (!result.facts)
        return session_show_data(
            {{"available", false},
             {"agent", adapter->name()},
             {"session_id", text_or_null(resolved.session_id)},
             {"session_source", resolved.source},
             {"reason",
              result.reason && !result.reason->empty() ? *result.reason : "session-missing"}});
    const std::optional<std::string>& own_id = result.facts->session_id;
    // The id inside the facts wins over the resolved one unless it is missing or empty: "b" in the
    // facts and "a" resolved give "b", while "" and "a" give "a". The process lookup, the shipped
    // commits and the printed record all use this one id.
    const std::optional<std::string> session_id =
        own_id && !own_id->empty() ? own_id : resolved.session_id;
    const std::optional<Map> process = process_summary(workspace, adapter->name(), session_id);
    const List shipped = shipped_commits(workspace, session_id);
    const std::optional<Map> impact = staged_impact(workspace);
    return session_show_data({{"available", true},
                              {"agent", adapter->name()},
                              {"session_id", text_or_null(session_id)},
                              {"session_source", resolved.source},
                              {"facts", result.facts->to_dict()},
                              {"process", process ? Value(*process) : Value()},
                              {"shipped", shipped},
                              {"impact", impact ? Value(*impact) : Value()}});
}

std::optional<Map> process_summary(const fs::path& workspace, const std::string& agent,
                                   const std::optional<std::string>& session_id) {
    return best_effort::guarded(
        [&]() -> std::optional<Map> {
            const std::optional<std::string> slug = process_ledger::resolve_session_slug(
                workspace, {.session_id = session_id, .agent = agent});
            // No slug, or an empty one, means that this session bound no change, so the view has
            // no process.
            if (!slug || slug->empty()) return std::nullopt;
            std::optional<Map> section = process_ledger::derive_process_section(workspace, *slug);
            // An empty section is treated like a missing one. The slug with no milestones is
            // returned instead, which keeps a bound change distinct from no change.
            if (section && !section->empty()) return section;
            return Map{{"slug", *slug}, {"milestones", List{}}};
        },
        [](const std::exception& error) -> std::optional<Map> {
            // Logged at debug level only, since the rest of the view is still shown.
            log::debug("Ledger summary unavailable for the session view\n" +
                       best_effort::error_details(error));
            return std::nullopt;
        });
}

std::optional<Map> staged_impact(const fs::path& workspace) {
    return best_effort::guarded(
        [&]() -> std::optional<Map> {
            const architecture_index::StagedImpact staged =
                architecture_index::derive_staged_impact(workspace);
            // Nothing staged gives none, which the record shows as null, rather than an impact
            // with empty lists.
            if (staged.staged_files.empty()) return std::nullopt;
            return architecture_index::staged_impact_values(staged);
        },
        [](const std::exception& error) -> std::optional<Map> {
            log::debug("Staged impact unavailable for the session view\n" +
                       best_effort::error_details(error));
            return std::nullopt;
        });
}

}  // namespace detail

void show(bool as_json) {
    // Done before gathering, so that console output from the steps below cannot mix with the JSON
    // line.
    if (as_json) output::use_standard_error_for_console();
    best_effort::guarded(
        [&] {
            const json_contract::Model data = gathered();
            // The whole line is built before any of it is written.
            if (as_json) return print_line(json_contract::contract_line(data));
            session_view::render_session_view(data);
        },
        [](const std::exception& error) {
            // The exception stops here, so a failed view is reported in the log and not through
            // the exit status.
            log::error("session show failed: " + std::string(error.what()));
        });
}

}  // namespace tavrin::session_cmd
