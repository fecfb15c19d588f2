// `session show`: the read of the caller's own session for a person or the agent itself, its
// facts with the process of the change it bound, the commits it shipped and the impact of what is
// staged now.

#include <cstdio>

#include "tavrin/agents/adapter.hpp"
#include "tavrin/agents/adapter_registry.hpp"
#include "tavrin/commands/culvane.hpp"
#include "tavrin/commands/ombrel.hpp"
#include "tavrin/core/shared.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/services/helvane.hpp"
#include "tavrin/services/pomvik.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/tolvane.hpp"

namespace tavrin::ombrel {
namespace {

ostrel::Model session_show_data(Map fields) {
    return ostrel::build(ostrel::ModelId::SessionShowData, fields);
}

// An absent text becomes a null value in the record, while a present but empty one stays an empty
// string.
Value text_or_null(const std::optional<std::string>& text) { return text ? Value(*text) : Value(); }

// The record the command prints, or whatever error was left while gathering it.
ostrel::Model gathered() {
    // The adapter may be null here; it is passed on as it is, and gather_culvane turns it into the
    // no-agent record.
    const adapter::AgentAdapter* adapter = adapter_registry::detect_active_agent();
    const std::optional<fs::path> root = shared::find_repo_root();
    const fs::path workspace = root ? *root : fs::current_path();
    return detail::gather_culvane(adapter, workspace, amberin::resolve_session(adapter, workspace));
}

// Writes by length, so a zero byte in the line would not cut it short. No newline is added, and
// the flush pushes the bytes out before the function returns.
void print_line(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

namespace detail {

ostrel::Model gather_culvane(const adapter::AgentAdapter* adapter, const fs::path& workspace,
                             const amberin::ResolvedSession& resolved) {
    // Must come first, since the code below calls the adapter through this pointer.
    if (adapter == nullptr)
        return session_show_data({{"available", false},
                                  {"session_source", amberin::SOURCE_UNRESOLVED},
                                  {"reason", "no-agent"}});
    const adapter::SessionFactsResult result =
        adapter->get_voskel_result(workspace, resolved.session_id);
    // The resolved id and source are reported even without facts. An absent or empty reason
    // becomes "session-missing", so the field is not left blank.
    if (!result.facts)
        return session_show_data(
            {{"available", false},
             {"agent", adapter->name()},
             {"session_id", text_or_null(resolved.session_id)},
             {"session_source", resolved.source},
             {"reason",
              result.reason && !result.reason->empty() ? *result.reason : "session-missing"}});
    // The id the facts carry wins over the resolved one when it is not empty: with "a1" in the
    // facts and "b2" resolved, the lookups below use "a1"; with "" in the facts they use "b2".
    const std::optional<std::string>& own_id = result.facts->session_id;
    const std::optional<std::string> session_id =
        own_id && !own_id->empty() ? own_id : resolved.session_id;
    const std::optional<Map> process = process_summary(workspace, adapter->name(), session_id);
    // No handler surrounds this call here: an exception that leaves it abandons the whole record,
    // not just this field.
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
    return tolvane::guarded(
        [&]() -> std::optional<Map> {
            const std::optional<std::string> slug =
                pomvik::resolve_session_slug(workspace, {.session_id = session_id, .agent = agent});
            if (!slug || slug->empty()) return std::nullopt;
            std::optional<Map> section = pomvik::derive_process_section(workspace, *slug);
            if (section && !section->empty()) return section;
            // A slug without a section still gives a summary, so a session bound to a change can
            // be told from one bound to none.
            return Map{{"slug", *slug}, {"milestones", List{}}};
        },
        [](const std::exception& error) -> std::optional<Map> {
            // A failure here costs the record its process field, which turns null, and nothing
            // else.
            log::debug("Ledger summary unavailable for the session view\n" +
                       tolvane::error_details(error));
            return std::nullopt;
        });
}

std::optional<Map> staged_impact(const fs::path& workspace) {
    return tolvane::guarded(
        [&]() -> std::optional<Map> {
            const helvane::StagedImpact staged = helvane::derive_staged_impact(workspace);
            // With nothing staged the impact is null, the same as after a failure; the debug line
            // is what tells the two apart.
            if (staged.staged_files.empty()) return std::nullopt;
            return helvane::staged_impact_values(staged);
        },
        [](const std::exception& error) -> std::optional<Map> {
            log::debug("Staged impact unavailable for the session view\n" +
                       tolvane::error_details(error));
            return std::nullopt;
        });
}

}  // namespace detail

void show(bool as_json) {
    // Done before gathering starts, so that console output made on the way does not mix with the
    // JSON line on standard output.
    if (as_json) output::use_standard_error_for_console();
    tolvane::guarded(
        [&] {
            const ostrel::Model data = gathered();
            // The whole line is built before any of it is written.
            if (as_json) return print_line(ostrel::contract_line(data));
            culvane::render_culvane(data);
        },
        [](const std::exception& error) {
            // The handler logs and returns, so a failure it receives does not travel on to the
            // caller as an exception.
            log::error("session show failed: " + std::string(error.what()));
        });
}

}  // namespace tavrin::ombrel
