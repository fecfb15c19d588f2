// The root's process commands: `ledger mark` (by hand, or from an agent hook that witnessed
// the milestone), `ledger show` (with the chain check), `ledger list`, and `check`, the
// advisory process check of the change in flight.

#include "tavrin/commands/ledger_cmd.hpp"

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "tavrin/core/git_identity.hpp"
#include "tavrin/core/invocation_context.hpp"
#include "tavrin/core/repository_root.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/services/process_ledger/process_ledger.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::ledger_cmd {
namespace {

namespace fs = std::filesystem;
using text::if_given;

// Filled by the parser. An option left out leaves its text empty, or `round` unset, and `if_given`
// stands between these texts and the ledger calls.
struct MarkArguments {
    std::string kind;
    std::string slug;
    std::string ref;
    std::optional<std::int64_t> round;
    std::vector<std::string> evidence;
    std::string agent;
    std::string session_id;
    // Chooses between the two ways of marking: `mark_from_hook` when set, `mark_by_hand`
    // otherwise.
    bool from_hook = false;
};

// Shared by `show` and `check`; `check` has no --verify option and does not read `verify`.
struct ShowArguments {
    std::string slug;
    std::string agent;
    std::string session_id;
    bool verify = false;
};

// Values typed on the command line are text; only a plain digit string becomes a number (of
// any size).
Value evidence_value(std::string_view text) {
    // "12" becomes a number, while "-3", "1.5" and the empty text stay text. The digits are handed
    // over as text, so no fixed-width conversion here can overflow.
    const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    return digits ? Value::integer(text) : Value(text);
}

// Splits at the first "=", so "url=a=b" gives the key "url" with the value "a=b", and "note="
// gives an empty text.
Map parse_evidence(const std::vector<std::string>& pairs) {
    Map evidence;
    for (const std::string& pair : pairs) {
        const auto equals = pair.find('=');
        // Both "note" (no "=") and "=x" (no key) are refused, which ends the command before a
        // record is written.
        if (equals == std::string::npos || equals == 0)
            throw errors::UsageError("evidence must be KEY=VALUE, got " + repr(Value(pair)));
        evidence.set(pair.substr(0, equals), evidence_value(pair.substr(equals + 1)));
    }
    return evidence;
}

// Filesystem trouble while reading or writing a ledger ends a person's command with its message.
template <class Work>
decltype(auto) as_command_error(Work&& work) {
    // `decltype(auto)` hands on what the work returns, nothing included, so the same wrapper
    // serves `show` and `list`. Errors of other types, such as the usage error of
    // `parse_evidence`, pass through unchanged.
    try {
        return work();
    } catch (const process_ledger::LedgerValidationError& error) {
        throw errors::CommandError(error.what());
    } catch (const fs::filesystem_error& error) {
        throw errors::CommandError(error.what());
    }
}

// ---- ledger mark ---------------------------------------------------------------------------

void mark_by_hand(const MarkArguments& args) {
    // Outside the wrapper, so a failure to find the repository keeps its own error type.
    const fs::path root = invocation_context::require_repository_root();
    as_command_error([&] {
        // Unlike the reading commands, this call leaves `allow_mint` at its default and
        // dereferences the result directly: it relies on being given a slug.
        const std::string slug = *process_ledger::resolve_slug(
            root, {if_given(args.slug), if_given(args.session_id), if_given(args.agent)});
        // The evidence is parsed while the arguments are built, so a malformed pair throws before
        // `mark_milestone` starts. No provenance is named here, which leaves the field at its
        // default; the hook path sets it.
        const process_ledger::LedgerRecord record =
            process_ledger::mark_milestone(root, slug, args.kind,
                                           {.ref = if_given(args.ref),
                                            .round = args.round,
                                            .evidence = parse_evidence(args.evidence),
                                            .agent = if_given(args.agent),
                                            .session_id = if_given(args.session_id)});
        // Relies on the returned record carrying a "seq" member. The kind and the slug are escaped
        // because the line is markup.
        output::success("Marked " + output::escape(args.kind) + " on " + output::escape(slug) +
                        " (record " + repr(*record.find("seq")) + ")");
    });
}

// The session the hook's payload names, else the one given on the command line.
std::optional<std::string> hook_session(const std::optional<Map>& payload,
                                        const MarkArguments& args) {
    // A missing payload and a payload without the member both end as a null pointer, so one test
    // below covers the two.
    const Value* id = payload ? payload->find("session_id") : nullptr;
    // An id that is a number or an empty text does not count, and the command line's id is used
    // instead.
    if (id && id->is_string() && !id->as_string().empty()) return id->as_string();
    return if_given(args.session_id);
}

// What witnessed the milestone: the tool whose event ran the hook.
Map hook_evidence(const std::optional<Map>& payload) {
    // A payload whose tool_name is "Edit" gives {"source": "Edit"}; without a usable name the
    // source is "hook".
    const Value* tool = payload ? payload->find("tool_name") : nullptr;
    return Map{{"source",
                tool && tool->is_string() && !tool->as_string().empty() ? *tool : Value("hook")}};
}

// Runs inside an agent's hook: never fails the hook, never prints on standard output. A
// milestone the harness witnessed goes to the session's own change, or to a fresh one bound
// to the session; it never guesses between changes in flight.
void mark_from_hook(const MarkArguments& args) {
    // Must come first: whatever is printed on the console from here on, failure messages included,
    // then stays off the standard output that belongs to the hook.
    output::use_standard_error_for_console();
    // Errors thrown by the work end here instead of reaching the hook, which is why the ledger
    // calls inside have no wrapper of their own.
    best_effort::run("Recording the " + args.kind + " milestone in the process ledger", [&] {
        const std::optional<Map> payload = git_identity::read_hook_payload();
        const auto root = repository_root::find_repo_root();
        // Outside a repository there is no ledger to write to, so the hook ends quietly.
        if (!root) return;
        // Worked out once and used three times below, so that the lookup, the binding and the
        // record agree on the session.
        const std::optional<std::string> session = hook_session(payload, args);
        const process_ledger::SlugQuery query{if_given(args.slug), session, if_given(args.agent)};
        // The order matters: a change that the query already leads to is reused, and binding is
        // tried only when there is none. Swapped, a session could get a second change while its
        // first is still in flight.
        std::optional<std::string> slug = process_ledger::resolve_session_slug(*root, query);
        if (!slug) slug = process_ledger::bind_session_slug(*root, session, if_given(args.agent));
        // Without a slug from either step there is nothing to attach the milestone to. It is
        // dropped with a debug line, since guessing could credit another session's change.
        if (!slug) {
            log::debug("No agent session identity; the " + args.kind +
                       " milestone was not recorded");
            return;
        }
        // The evidence comes from the payload, not from --evidence, and the provenance sets the
        // record apart from one made by hand.
        process_ledger::mark_milestone(
            *root, *slug, args.kind,
            {.evidence = hook_evidence(payload),
             .agent = if_given(args.agent),
             .session_id = session,
             .provenance = std::string(process_ledger::PROVENANCE_HARNESS)});
    });
}

// ---- ledger show / list and check ----------------------------------------------------------

// The change a read-only command looks at; none (with a message) when nothing names one.
std::optional<std::string> change_to_show(const fs::path& root, const ShowArguments& args) {
    // Minting is off because looking must not create a change. The slug, the session and the agent
    // are handed over together, and `resolve_slug` decides between them.
    if (auto slug = process_ledger::resolve_slug(
            root, {if_given(args.slug), if_given(args.session_id), if_given(args.agent)},
            /*allow_mint=*/false))
        return slug;
    // Reached when the lookup found no change. An empty ledger is a normal answer and ends the
    // command without an error; otherwise the person has to choose, so the names are put in the
    // error, as in "login-fix, new-menu".
    const std::vector<std::string> in_flight = process_ledger::in_flight_slugs(root);
    if (in_flight.empty()) {
        output::info("No change is in flight.");
        return std::nullopt;
    }
    std::string names;
    for (const auto& name : in_flight) names += (names.empty() ? "" : ", ") + name;
    throw errors::CommandError("Several changes are in flight (" + names +
                               "); name one with --slug.");
}

// One line of markup: number, time, kind and provenance. With no text for the last three, record 4
// reads "#4  ?  (no kind)  none", so an incomplete record still shows up in the listing.
std::string milestone_line(const process_ledger::Milestone& milestone) {
    const std::string kind = milestone.find("kind") ? milestone.find("kind")->string_or("") : "";
    std::string line = "#" + repr(milestone["seq"]) + "  " + milestone["ts"].string_or("?") + "  " +
                       output::escape(kind.empty() ? "(no kind)" : kind) + "  [dim]" +
                       output::escape(milestone["provenance"].string_or("none")) + "[/dim]";
    // An empty reason means the milestone counts, and the yellow part is then left off.
    const std::string why = process_ledger::why_uncredited(milestone);
    return line +
           (why.empty() ? "" : "  [yellow]not counted: " + output::escape(why) + "[/yellow]");
}

// Returns normally when the chain holds and throws when it is broken, so that `show --verify`
// fails as its option text promises.
void print_chain(const std::string& slug,
                 const std::vector<process_ledger::LedgerRecord>& records) {
    const process_ledger::ChainCheck chain = process_ledger::verify_chain(records);
    if (chain.ok) {
        output::success("Chain of " + output::escape(slug) + " verified (" +
                        std::to_string(records.size()) + " records)");
        return;
    }
    // `first_bad_seq` is read only on this path: a failed check must have set it. The slug is
    // escaped because the message is meant for the console.
    throw errors::CommandError(
        errors::FailureLine::console,
        "Chain of " + output::escape(slug) + " broken at record " +
            std::to_string(*chain.first_bad_seq) +
            ": a record was edited, removed or reordered after it was written");
}

// Picks the change, reads its ledger once and uses those records for the count, the lines and the
// chain check, so the three describe the same state.
void show(const ShowArguments& args) {
    const fs::path root = invocation_context::require_repository_root();
    as_command_error([&] {
        const auto slug = change_to_show(root, args);
        // `change_to_show` has already printed its message, so the command just ends, and without
        // a failure.
        if (!slug) return;
        const std::vector<process_ledger::LedgerRecord> records = process_ledger::read(root, *slug);
        output::console().print("[bold]" + output::escape(*slug) +
                                "[/bold]: " + std::to_string(records.size()) + " records");
        // The heading counts the records, while these lines show what `milestones` takes from
        // them, so the two numbers can differ.
        for (const process_ledger::Milestone& milestone : process_ledger::milestones(records))
            output::console().print("  " + milestone_line(milestone));
        // Comes last so that the milestones are on screen even when a broken chain ends the
        // command. It needs the full records, as a chain cannot be checked on a selection.
        if (args.verify) print_chain(*slug, records);
    });
}

// Failing to list the changes ends the command, but failing to read one of them does not: the
// wrapper covers the first call, and the loop guards each read on its own.
void list() {
    const fs::path root = invocation_context::require_repository_root();
    const std::vector<std::string> slugs =
        as_command_error([&] { return process_ledger::in_flight_slugs(root); });
    if (slugs.empty()) {
        output::info("No change is in flight.");
        return;
    }
    for (const std::string& slug : slugs) {
        // An error while reading becomes an empty result and a debug line, so one damaged ledger
        // cannot hide the ones after it.
        const auto records = best_effort::guarded(
            [&]() -> std::optional<std::vector<process_ledger::LedgerRecord>> {
                return process_ledger::read(root, slug);
            },
            [&](const std::exception& error)
                -> std::optional<std::vector<process_ledger::LedgerRecord>> {
                log::debug("Ledger " + slug + " skipped\n" + best_effort::error_details(error));
                return std::nullopt;
            });
        if (!records) continue;
        // Shown as a word in the line, not thrown as in `print_chain`: a broken chain must not
        // stop the overview.
        const bool verified = process_ledger::verify_chain(*records).ok;
        output::console().print(
            output::escape(slug) + "  " + std::to_string(records->size()) + " records  " +
            (verified ? "[green]chain verified[/green]" : "[red]chain broken[/red]"));
    }
}

// Advisory: reports what the change's ledger proves and never blocks, whatever goes wrong.
void check(const ShowArguments& args) {
    // Everything runs inside the guard, finding the repository included, because this command must
    // not block the work it reports on.
    best_effort::run("The process check", [&] {
        // The finding form is used, not the requiring one that `show` uses, so outside a
        // repository the check ends without a message.
        const auto root = repository_root::find_repo_root();
        if (!root) return;
        // `false` turns minting off, as in `change_to_show`. That helper is not used here because
        // it throws when several changes are in flight.
        const auto slug = process_ledger::resolve_slug(
            *root, {if_given(args.slug), if_given(args.session_id), if_given(args.agent)}, false);
        if (!slug) {
            output::info("No change to check: none is bound to this session or alone in flight.");
            return;
        }
        const std::vector<process_ledger::LedgerRecord> records =
            process_ledger::read(*root, *slug);
        const std::vector<process_ledger::Milestone> ms = process_ledger::milestones(records);
        // Joined as "plan, review"; it stays empty when no kind is credited, and the line below
        // then says "none".
        std::string credited;
        for (const auto& kind : process_ledger::credited_kinds(ms))
            credited += (credited.empty() ? "" : ", ") + kind;
        // A broken chain is only named here; the counted kinds and the warnings still follow.
        output::info("Change " + output::escape(*slug) + ": " + std::to_string(ms.size()) +
                     " milestones, chain " +
                     (process_ledger::verify_chain(records).ok ? "verified" : "broken"));
        output::info("Counted: " +
                     (credited.empty() ? std::string("none") : output::escape(credited)));
        // Gives the reason for each milestone that was left out, so the reader can tell why a
        // recorded kind may be missing from the counted ones.
        for (const process_ledger::Milestone& milestone : ms) {
            const std::string why = process_ledger::why_uncredited(milestone);
            if (!why.empty())
                output::warning("Record " + repr(milestone["seq"]) + " (" +
                                output::escape(milestone["kind"].string_or("no kind")) +
                                ") does not count: " + output::escape(why));
        }
    });
}

// The parser keeps references to these strings and writes to them while parsing, so they must live
// until then. The callers pass members of an object that their callback owns.
void add_identity_options(CLI::App& command, std::string& agent, std::string& session_id) {
    command.add_option("--agent", agent, "The agent whose session this is.");
    command.add_option("--session-id", session_id, "The agent session's id.");
}

}  // namespace

void register_group(CLI::App& root) {
    CLI::App* ledger =
        root.add_subcommand("ledger", "Record and verify the process ledger of a change.");
    // Exactly one subcommand is required, so a bare `tavrin ledger` is a usage error, unlike the
    // `help` group.
    ledger->require_subcommand(1);

    // On the heap because this function returns before parsing starts. The copy held by the
    // callback keeps the options' targets alive.
    auto mark_args = std::make_shared<MarkArguments>();
    CLI::App* mark = ledger->add_subcommand("mark", "Record a milestone of the change.");
    mark->add_option("kind", mark_args->kind, "The milestone kind.")->required();
    mark->add_option("--slug", mark_args->slug,
                     "The change slug (default: this session's change).");
    mark->add_option("--ref", mark_args->ref, "A file in the repository the milestone refers to.");
    // Bound to an optional, so a round of 0 can be told from no round.
    mark->add_option("--round", mark_args->round, "The review round.");
    // Collected as plain text; the KEY=VALUE form is checked later, in `parse_evidence`, and so
    // not on the hook path.
    mark->add_option("--evidence", mark_args->evidence, "Evidence as KEY=VALUE (repeatable).");
    add_identity_options(*mark, mark_args->agent, mark_args->session_id);
    mark->add_flag("--from-hook", mark_args->from_hook,
                   "Run from an agent hook: read its payload, never fail.");
    // The choice has to wait for the callback, since the flag has no value before parsing.
    mark->callback([mark_args] {
        if (mark_args->from_hook)
            mark_from_hook(*mark_args);
        else
            mark_by_hand(*mark_args);
    });

    auto show_args = std::make_shared<ShowArguments>();
    CLI::App* show_command = ledger->add_subcommand("show", "Show the milestones of the change.");
    show_command->add_option("--slug", show_args->slug, "The change slug.");
    show_command->add_flag("--verify", show_args->verify,
                           "Verify the hash chain (exit 1 when broken).");
    add_identity_options(*show_command, show_args->agent, show_args->session_id);
    show_command->callback([show_args] { show(*show_args); });

    // Takes no options, so the plain function serves as the callback.
    ledger->add_subcommand("list", "List the changes in flight.")->callback(list);
}

// Hangs on the root, not on the `ledger` group, and owns its arguments through the callback in the
// same way.
void register_check(CLI::App& root) {
    auto args = std::make_shared<ShowArguments>();
    CLI::App* command =
        root.add_subcommand("check", "Report the process evidence of the change in flight.");
    command->add_option("--slug", args->slug, "The change slug.");
    add_identity_options(*command, args->agent, args->session_id);
    command->callback([args] { check(*args); });
}

}  // namespace tavrin::ledger_cmd
