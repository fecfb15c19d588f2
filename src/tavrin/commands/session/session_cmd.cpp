// The `session` group's declarations and `session list`.

#include "tavrin/commands/session/session_cmd.hpp"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <vector>

#include "tavrin/commands/common/json_contract.hpp"
#include "tavrin/core/invocation_context.hpp"
#include "tavrin/services/process_ledger/process_ledger.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/log.hpp"

namespace tavrin::session_cmd {
namespace {

// Declares the subcommands of `session` on a CLI11 group and carries out `session list` itself.
// Each declaring function binds its options to a shared heap value, and the command's callback
// later passes the parsed values to list, show, session_context_line, session_ids_line or
// status_cmd. For the list, each change's ledger becomes one contract record. The JSON and the
// text output are both made from those records, so all ledgers are read before the first line is
// printed.
constexpr const char* GROUP_FOOTER =
    "Examples:\n"
    "    tavrin session                  # same as `session show`\n"
    "    tavrin session show             # this session: context, tools, files, commits, "
    "process\n"
    "    tavrin session show --json      # {\"v\": 1, \"data\": {...}}\n"
    "    tavrin session status done      # record how this turn ended\n"
    "    tavrin session list             # every in-flight change in this repo\n";

constexpr const char* CONTEXT_FOOTER =
    "Fail-safe contract: this command is polled by the desktop app and must\n"
    "NEVER raise or exit non-zero without valid JSON on stdout. Any failure\n"
    "(unknown agent, missing/unparseable session, adapter exception) prints a\n"
    "well-formed v2 result envelope and exits 0.";

constexpr const char* STATUS_FOOTER =
    "Appends one JSON line to the session-scoped local status file under "
    "`~/.tavrin/user/session-status/`. Local-only \u2014 no network. Zero-exit for every case "
    "except an invalid status value.";

constexpr std::string_view CHAIN_VERIFIED_MARK = "\u2713";
constexpr std::string_view CHAIN_BROKEN_MARK = "\u2717";

// Writes by length, since a string_view need not end in a NUL. Nothing is flushed here, so callers
// flush after their last line.
void echo(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
}

// A value a row shows as text: a record edited by hand can hold anything under a key, and a
// value of another type is shown as unknown rather than failing the whole list.
Value text_field(const Map& record, std::string_view key, std::string& unreadable) {
    // A missing key reads as null, so missing and null both pass without complaint. Only a value
    // of another type gets its key noted.
    const Value& value = record[key];
    if (value.is_string() || value.is_null()) return value;
    // Names add up over the calls for one record: a number under `agent` and a list under `ts`
    // leave "agent, ts".
    unreadable += (unreadable.empty() ? "" : ", ") + std::string(key);
    return Value(nullptr);
}

// The text fields come from the last record alone, while the chain check goes over all of the
// change's records.
json_contract::Model session_row(const std::string& slug,
                                 const std::vector<process_ledger::LedgerRecord>& records) {
    // A change without records shows nulls, which is what reading a missing key gives.
    static const Map NO_RECORD;
    // Calling back() on an empty vector is undefined behaviour, hence the test first.
    const Map& last = records.empty() ? NO_RECORD : records.back();
    std::string unreadable;
    // Braced entries are evaluated left to right, so `unreadable` fills in this order and is
    // complete before it is tested below. `head` and `updated_at` come from the ledger keys `hash`
    // and `ts`, and the warning names those ledger keys.
    Map fields{{"slug", slug},
               {"agent", text_field(last, "agent", unreadable)},
               {"session_id", text_field(last, "session_id", unreadable)},
               {"head", text_field(last, "hash", unreadable)},
               {"chain_verified", process_ledger::verify_chain(records).ok},
               {"updated_at", text_field(last, "ts", unreadable)}};
    // One warning covers all unreadable fields of a ledger, and the row is still built.
    if (!unreadable.empty())
        log::warning("The ledger of " + slug + " holds values that are not text (" + unreadable +
                     "); they are shown as unknown");
    return json_contract::build(json_contract::ModelId::Session, fields);
}

// One row per change in flight, every ledger read once; a folder that cannot be listed ends the
// command before anything is printed.
std::vector<json_contract::Model> sessions_in_flight(const fs::path& root) {
    std::vector<json_contract::Model> sessions;
    // Only filesystem errors become a CommandError, naming the path that failed; other exceptions
    // pass through unchanged. Rows collected before a throw are dropped with the local vector.
    try {
        process_ledger::for_each_in_flight(
            root,
            [&](const std::string& slug, const std::vector<process_ledger::LedgerRecord>& records) {
                sessions.push_back(session_row(slug, records));
            });
    } catch (const fs::filesystem_error& error) {
        throw errors::CommandError("Cannot list " + error.path1().string() + ": " +
                                   error.code().message());
    }
    return sessions;
}

// Empty text counts as missing too, so a blank agent shows the fallback just as null does.
std::string text_or(const Value& value, std::string_view fallback) {
    if (value.is_string() && !value.as_string().empty()) return value.as_string();
    return std::string(fallback);
}

// With slug `fix-a`, a verified chain, no agent and no time, the line reads "  ✓ fix-a  ?  ",
// ending in the separator before the empty time. The slug needs no fallback because session_row
// sets it from a string.
std::string text_line(const json_contract::Model& row) {
    const std::string_view mark =
        row["chain_verified"].truthy() ? CHAIN_VERIFIED_MARK : CHAIN_BROKEN_MARK;
    return "  " + std::string(mark) + " " + row["slug"].as_string() + "  " +
           text_or(row["agent"], "?") + "  " + text_or(row["updated_at"], "");
}

void declare_list(CLI::App& group) {
    auto as_json = std::make_shared<bool>(false);
    CLI::App* command = group.add_subcommand("list", "List in-flight (non-sealed) sessions.");
    command->add_flag("--json", *as_json, "Emit the versioned session-list contract.");
    // The pointer is captured by value: parsing happens after this function has returned, and the
    // callback's copy keeps the bool alive until then.
    command->callback([as_json] { list(*as_json); });
}

struct ContextArguments {
    std::string agent;
    std::string session_id;
    // Stays none when --cwd is absent, which session_context_line treats like empty text.
    std::optional<std::string> cwd;
    bool as_json = true;
};

void declare_context(CLI::App& group) {
    auto args = std::make_shared<ContextArguments>();
    CLI::App* command = group.add_subcommand(
        "context", "Emit one session's typed, local-only context result as JSON.");
    command->footer(CONTEXT_FOOTER);
    command->add_option("--agent", args->agent, "Coding agent name (claude-code, codex-cli, ...).")
        ->required();
    command->add_option("--session", args->session_id, "Native session id.")->required();
    command->add_option("--cwd", args->cwd, "Workspace directory (default: current dir).");
    command->add_flag("--json", args->as_json, "Emit JSON (default; this command is JSON-only).");
    command->callback([args] {
        // Failures come back as an envelope line, so there is no error branch here.
        echo(session_context_line(args->agent, args->session_id, args->cwd));
        // Standard output is usually fully buffered on a pipe, so the line is pushed out at once
        // for the reading app.
        std::fflush(stdout);
    });
}

// Wire name: do not rename. This help text is kept word for word, the resolver's name included.
constexpr const char* SHOW_FOOTER =
    "Zero arguments \u2014 the agent is detected and the session resolves through "
    "amberin.resolve_session: the id the spawning harness injected, else the agent's own, else "
    "this workspace's transcripts.\n\n"
    "Distinct from `session context`, the JSON-only contract the desktop app polls and that "
    "never fails: this is the human and agent read of the same facts.";

// Returns the flag of --json, which a bare `tavrin session` leaves at its default.
std::shared_ptr<bool> declare_show(CLI::App& group) {
    auto as_json = std::make_shared<bool>(false);
    CLI::App* command = group.add_subcommand(
        "show", "Show this session: context, tools, files written, commits, impact, process.");
    command->footer(SHOW_FOOTER);
    command->add_flag("--json", *as_json, "Machine-readable JSON for the desktop app / piping.");
    // This callback and the group's callback share one bool, so both ways into show read the same
    // setting.
    command->callback([as_json] { show(*as_json); });
    return as_json;
}

struct IdsArguments {
    std::string agent;
    std::string cwd;
};

void declare_ids(CLI::App& group) {
    auto args = std::make_shared<IdsArguments>();
    CLI::App* command = group.add_subcommand(
        "ids", "Emit native session ids scoped to one workspace for spawn capture.");
    command->add_option("--agent", args->agent)->required();
    // Required, unlike in `session context`: a listing has no default workspace.
    command->add_option("--cwd", args->cwd)->required();
    command->callback([args] {
        echo(session_ids_line(args->agent, args->cwd));
        std::fflush(stdout);
    });
}

struct StatusArguments {
    std::string status_value;
    std::optional<std::string> note;
};

void declare_status(CLI::App& group) {
    auto args = std::make_shared<StatusArguments>();
    CLI::App* command = group.add_subcommand(
        "status", "Record this turn's task status: done, needs-human, or needs-another-agent.");
    command->footer(STATUS_FOOTER);
    // A name without dashes makes this a positional argument. The value is not checked against
    // VALID_STATUSES here but left to status_cmd, which has its own error line and exit status for
    // it.
    command->add_option("STATUS", args->status_value)->required();
    command->add_option("--note", args->note,
                        "Short note (capped at 500 chars, control chars stripped).");
    command->callback([args] { status_cmd(args->status_value, args->note); });
}

}  // namespace

void list(bool as_json) {
    const fs::path root = invocation_context::require_repository_root();
    const std::vector<json_contract::Model> sessions = sessions_in_flight(root);
    if (as_json) {
        // With nothing in flight this is an empty `sessions` list instead of the sentence below,
        // so a JSON reader gets the same shape either way.
        const List rows(sessions.begin(), sessions.end());
        return json_contract::emit(
            json_contract::build(json_contract::ModelId::SessionListData, Map{{"sessions", rows}}));
    }
    if (sessions.empty()) echo("No in-flight sessions.");
    for (const json_contract::Model& session : sessions) echo(text_line(session));
    std::fflush(stdout);
}

}  // namespace tavrin::session_cmd

namespace tavrin::session_cmd {

void register_group(CLI::App& root) {
    CLI::App* group =
        root.add_subcommand("session", "Inspect the session you are in, and other in-flight ones.");
    group->footer(session_cmd::GROUP_FOOTER);
    // Zero lets a bare `tavrin session` parse, and the limit of one keeps two subcommands from
    // running in one call.
    group->require_subcommand(0, 1);
    session_cmd::declare_list(*group);
    session_cmd::declare_context(*group);
    const std::shared_ptr<bool> show_as_json = session_cmd::declare_show(*group);
    session_cmd::declare_ids(*group);
    session_cmd::declare_status(*group);
    // A bare `tavrin session` is `tavrin session show` with every option at its default.
    group->callback([group, show_as_json] {
        // The group's callback also runs when a subcommand was given. get_subcommands() without a
        // filter returns the parsed ones, so without this test `session list` would print the show
        // view as well.
        if (group->get_subcommands().empty()) session_cmd::show(*show_as_json);
    });
}

}  // namespace tavrin::session_cmd
