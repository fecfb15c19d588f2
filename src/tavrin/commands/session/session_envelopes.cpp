// The two envelopes the desktop app reads: `session context` (one session's facts) and
// `session ids` (an agent's native session ids in a workspace). Each is exactly one compact,
// ASCII-only JSON line whatever the adapter does, so the app never has to tell a crash from an
// answer.

#include <optional>
#include <string>

#include "tavrin/agents/adapter.hpp"
#include "tavrin/agents/adapter_registry.hpp"
#include "tavrin/commands/session/session_cmd.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::session_cmd {
namespace {

// Turns what an agent's adapter reports into the JSON lines the callers print. Both public
// functions first move console output to standard error, then look up the adapter and gather under
// one guard, and build the line under a second one. A failure while gathering leaves a fallback
// result for the second step, and a failure while building the line gives an envelope without the
// gathered data.
constexpr std::int64_t CONTEXT_ENVELOPE_VERSION = 2;
// Each envelope has its own version, so a change to the keys of one leaves the other's number
// alone.
constexpr std::int64_t IDS_ENVELOPE_VERSION = 1;

std::string compact_line(const Map& envelope) {
    return json::dump(Value(envelope), {.layout = json::Layout::compact, .ensure_ascii = true});
}

// Whatever an adapter prints on the way must not land in the line the app parses.
void keep_standard_output_for_the_envelope() { output::use_standard_error_for_console(); }

// The name is normalized before the lookup. Both callers test the result for null before using it.
const adapter::AgentAdapter* adapter_for(const std::string& agent) {
    return adapter_registry::get_adapter_by_name(adapter_registry::normalize_agent_name(agent));
}

// The defaults are themselves the answer for an exception: a value-initialized outcome reads as
// "failed" with "parse-error" and null facts.
struct ContextOutcome {
    std::string status = "failed";
    Value facts;  // null, or the facts' mapping
    Value reason = "parse-error";
};

bool all_true(const Map& capabilities) {
    // One false capability is enough to make the status "partial"; an empty map counts as all true
    // and gives "ready".
    for (const auto& [name, enabled] : capabilities)
        if (!enabled.truthy()) return false;
    return true;
}

ContextOutcome context_outcome(const adapter::AgentAdapter& adapter, const std::string& session_id,
                               const std::optional<std::string>& cwd) {
    // current_path() can throw; the guard in session_context_line turns that into the failed
    // outcome.
    const fs::path workspace = cwd && !cwd->empty() ? fs::path(*cwd) : fs::current_path();
    adapter::SessionFactsResult result = adapter.get_session_facts_result(workspace, session_id);
    if (!result.facts) {
        Value reason = result.reason ? Value(*result.reason) : Value();
        // Only this exact reason means "failed". Another reason, or none, gives "unavailable",
        // with the reason passed on or null; comparing an empty optional with text is simply
        // false.
        const bool parse_error = result.reason == "parse-error";
        return {parse_error ? "failed" : "unavailable", Value(), std::move(reason)};
    }
    return {all_true(adapter.session_facts_capabilities()) ? "ready" : "partial",
            Value(result.facts->to_dict()), Value()};
}

Map context_envelope(const ContextOutcome& outcome, const Map& capabilities) {
    return Map{{"version", CONTEXT_ENVELOPE_VERSION},
               {"status", outcome.status},
               {"capabilities", capabilities},
               {"facts", outcome.facts},
               {"reason", outcome.reason}};
}

}  // namespace

std::string session_context_line(const std::string& agent, const std::string& session_id,
                                 const std::optional<std::string>& cwd) {
    keep_standard_output_for_the_envelope();
    // Declared outside the guard so that it outlives a throw: if reading the facts fails after the
    // lookup worked, the envelope still carries this adapter's capabilities. With no adapter the
    // default capabilities are used.
    const adapter::AgentAdapter* adapter = nullptr;
    ContextOutcome outcome;
    best_effort::guarded(
        [&] {
            adapter = adapter_for(agent);
            if (adapter == nullptr)
                outcome = {"unavailable", Value(), "unsupported"};
            else
                outcome = context_outcome(*adapter, session_id, cwd);
        },
        [&](const std::exception& error) {
            best_effort::report("the session context", error, {.audible = false});
            outcome = ContextOutcome{};
        });
    const Map capabilities = adapter ? adapter->session_facts_capabilities()
                                     : adapter::AdapterTraits::default_capabilities();
    return best_effort::guarded(
        [&] { return compact_line(context_envelope(outcome, capabilities)); },
        [&](const std::exception& error) {
            best_effort::report("the session context envelope", error, {.audible = false});
            // The facts are left out here because they may be what could not be written; the
            // capabilities are kept.
            return compact_line(context_envelope(ContextOutcome{}, capabilities));
        });
}

std::string session_ids_line(const std::string& agent, const std::string& cwd) {
    keep_standard_output_for_the_envelope();
    List ids, rows;
    best_effort::guarded(
        [&] {
            const adapter::AgentAdapter* adapter = adapter_for(agent);
            // An agent without an adapter is not an error: both lists stay empty.
            if (adapter == nullptr) return;
            List listed = adapter->list_sessions(fs::path(cwd));
            List listed_ids;
            for (const Value& row : listed) {
                // A row that is not a map is treated like one without an id. Only the key's
                // presence is checked, not the type of its value.
                const Value* id = row.is_map() ? row.as_map().find("id") : nullptr;
                if (id == nullptr) throw std::invalid_argument("a session row without an id");
                listed_ids.push_back(*id);
            }
            // The outer lists are set only after every row has passed, so they match one to one.
            // If the third of three rows has no id, both lists stay empty rather than holding two
            // entries.
            ids = std::move(listed_ids);
            rows = std::move(listed);
        },
        [](const std::exception& error) {
            best_effort::report("the session listing", error, {.audible = false});
        });
    const auto envelope = [](const List& session_ids, const List& sessions) {
        return compact_line(Map{{"version", IDS_ENVELOPE_VERSION},
                                {"session_ids", session_ids},
                                {"sessions", sessions}});
    };
    return best_effort::guarded([&] { return envelope(ids, rows); },
                                [&](const std::exception& error) {
                                    best_effort::report("the session listing envelope", error,
                                                        {.audible = false});
                                    return envelope({}, {});
                                });
}

}  // namespace tavrin::session_cmd
