// The `attention` group: `attention record`, which an agent's notification or permission hook
// runs to append a human-needed cue to the attention file (and which a person or a script may
// run with --text), and `attention show`, the forensic listing of that file.

#include "tavrin/commands/attention_cmd.hpp"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "tavrin/agents/adapter.hpp"
#include "tavrin/agents/adapter_registry.hpp"
#include "tavrin/commands/common/group_help.hpp"
#include "tavrin/core/git_identity.hpp"
#include "tavrin/core/invocation_context.hpp"
#include "tavrin/core/repository_root.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/services/attention_file.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::attention_cmd {
namespace {

namespace fs = std::filesystem;

// The parsed options of "record". An unset optional means the option was not on the command line.
// The parser writes straight into these fields, so the object must live until parsing is over;
// register_group sees to that.
struct RecordArguments {
    bool from_hook = false;
    std::optional<std::string> agent;
    std::optional<std::string> kind;
    std::optional<std::string> text;
    bool json = false;
};

constexpr const char* GROUP_FOOTER = R"(Examples:
    tavrin attention record --from-hook --agent claude-code
    tavrin attention show
)";

// The adapter the command speaks for: the one --agent names, else the agent this process runs
// under. Never the detected one when --agent names an agent the registry does not know.
const adapter::AgentAdapter* chosen_adapter(const RecordArguments& args) {
    // Either lookup can come back null, and both callers test for it: one then records no session
    // id, the other records nothing at all.
    if (text::given(args.agent)) return adapter_registry::get_adapter_by_name(*args.agent);
    return adapter_registry::detect_active_agent();
}

// The adapter's guess of the current session; a failing guess only leaves the record without one.
std::optional<std::string> guessed_session(const RecordArguments& args, const fs::path& root) {
    // The second function supplies the result when the first one throws, so an adapter that fails
    // costs the record its session id and not the record itself.
    return best_effort::guarded(
        [&]() -> std::optional<std::string> {
            const adapter::AgentAdapter* agent = chosen_adapter(args);
            return agent ? agent->get_session_id(root) : std::nullopt;
        },
        [](const std::exception& error) -> std::optional<std::string> {
            log::debug("No session id for the attention record\n" +
                       best_effort::error_details(error));
            return std::nullopt;
        });
}

// Writes the line straight to standard output by length, so the console's markup handling never
// touches it and its characters are not read as a format. The flush sends it out at once instead
// of leaving it in the buffer. Both "record --json" and "show --json" print through here, so their
// lines have the same form.
void print_json_line(const attention_file::AttentionRecord& record) {
    const std::string line = attention_file::display_line(record) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// What the hook's payload asks to record; none when it is no human-needed cue.
std::optional<attention_file::AppendRequest> cue_from_hook(const RecordArguments& args) {
    // The payload is read before the adapter is chosen, so it is consumed even when no adapter is
    // found.
    const std::optional<Map> payload = git_identity::read_hook_payload();
    if (!payload) return std::nullopt;
    const adapter::AgentAdapter* agent = chosen_adapter(args);
    if (agent == nullptr) return std::nullopt;
    // The adapter decides whether the event calls for a human. When it returns no item, the hook
    // run ends without a record.
    const std::optional<adapter::AttentionItem> item = agent->map_attention_event(*payload);
    if (!item) return std::nullopt;
    // A kind from --kind wins over the adapter's. When neither gives one the field is left empty,
    // and append_cue fills it in. The text comes from the adapter's item alone, so --text plays no
    // part in a hook run. The agent is the name passed with --agent, not the one detected.
    return attention_file::AppendRequest{
        .kind = text::given(args.kind) ? *args.kind : item->text("kind").value_or(""),
        .text = item->text("text"),
        .agent = args.agent,
        .session_id = payload->text("session_id"),
    };
}

// Leaves the session id unset and an absent kind empty, which is how append_cue knows that it has
// to fill them in.
attention_file::AppendRequest cue_by_hand(const RecordArguments& args) {
    return {.kind = args.kind.value_or(""), .text = args.text, .agent = args.agent};
}

// The last step of both ways to record. It takes the request by value because it completes it: a
// manual run with nothing but --text "Deploy now?" is stored with kind "question" and the session
// the adapter guesses, if it has one.
void append_cue(const repository_files::RepositoryFiles& files,
                attention_file::AppendRequest request, const RecordArguments& args) {
    // The payload's own session id is kept when there is one; the guess is made only in its
    // absence.
    if (!request.session_id) request.session_id = guessed_session(args, files.root());
    if (request.kind.empty()) request.kind = "question";
    const attention_file::AttentionRecord record = attention_file::append(files, request);
    // Prints the record that append returned, not the request, and only after append has
    // succeeded. A failed write therefore leaves no line for a script to mistake for a stored
    // record.
    if (args.json) print_json_line(record);
}

// Runs inside an agent's turn: whatever happens, exit 0 with nothing on either stream but the
// record asked for with --json.
void record_from_hook(const RecordArguments& args) {
    // Comes first so that console messages from the steps below can't mix with the record on
    // standard output.
    output::use_standard_error_for_console();
    // Has to be a named local: its effect lasts as long as the object, and a temporary would be
    // gone before the guarded work starts.
    const repository_files::QuietRefusals quiet;
    best_effort::guarded(
        [&] {
            const auto root = repository_root::find_repo_root();
            // Outside a repository there is no attention file to append to, so the hook ends
            // quietly and standard input is not read.
            if (!root) return;
            std::optional<attention_file::AppendRequest> request = cue_from_hook(args);
            // A cue without text is dropped here; the manual command reports the same lack as an
            // error.
            if (!request || !text::given(request->text)) return;
            append_cue(repository_files::RepositoryFiles(*root), std::move(*request), args);
        },
        [](const std::exception& error) {
            // The failure goes to the debug log and is not thrown on, which keeps the exit status
            // at 0.
            log::debug("The attention record was not written\n" +
                       best_effort::error_details(error));
        });
}

void record_by_hand(const RecordArguments& args) {
    // Unlike the hook run, this one reports its failures. A missing repository is reported before
    // missing text, since it is checked first.
    const fs::path root = invocation_context::require_repository_root();
    if (!text::given(args.text)) throw errors::CommandError("--text is required (non-hook use)");
    const repository_files::RepositoryFiles files(root);
    // Only the append is guarded, so the two checks above keep their own messages and don't gain
    // the "attention record failed" prefix.
    best_effort::guarded([&] { append_cue(files, cue_by_hand(args), args); },
                         [](const std::exception& error) {
                             throw errors::CommandError(
                                 errors::FailureLine::console,
                                 "attention record failed: " + output::escape(error.what()));
                         });
}

// One field of a record as console text. A string is shown without quotes and other values in
// their str form; both are escaped, because a record's text may hold square brackets that the
// console would take for markup. The missing text is printed as it stands, so callers pass plain
// literals.
std::string shown(const Map& record, std::string_view key, std::string_view missing) {
    const Value* value = record.find(key);
    if (value == nullptr) return std::string(missing);
    return output::escape(value->is_string() ? value->as_string() : str(*value));
}

void show(bool as_json) {
    const fs::path root = invocation_context::require_repository_root();
    std::vector<attention_file::AttentionRecord> records;
    // Only the attention file's own error is turned into a command failure; other exceptions pass
    // through unchanged.
    try {
        records = attention_file::read(repository_files::RepositoryFiles(root));
    } catch (const attention_file::AttentionFileError& error) {
        throw errors::CommandError(
            errors::FailureLine::console,
            "Cannot read the attention file: " + output::escape(error.what()));
    }
    // Handled before the check for an empty list, so with --json an empty file prints nothing at
    // all and a script reading line by line sees zero records, not a notice.
    if (as_json) {
        for (const auto& record : records) print_json_line(record);
        return;
    }
    if (records.empty()) {
        output::console().print("  [dim](no attention records)[/dim]");
        return;
    }
    // A record lacking a time or kind still gets its row, with "?" in that place, while a missing
    // text is left blank.
    for (const auto& record : records)
        output::console().print("  [dim]" + std::string(output::GLINT) + "[/dim] " +
                                shown(record, "created_at", "?") + "  " +
                                shown(record, "kind", "?") + "  " + shown(record, "text", ""));
}

}  // namespace

void register_group(CLI::App& root) {
    CLI::App* group = root.add_subcommand(
        "attention",
        "Record human-needed attention signals for the desktop app's attention items.");
    group->footer(GROUP_FOOTER);
    // Zero is allowed so that a bare "attention" gets past the parser and reaches the help printer
    // set up below.
    group->require_subcommand(0, 1);
    group_help::print_when_bare(*group);

    // Parsing happens after this function has returned, and the options hold references to these
    // fields. The copy of the shared pointer inside the callback keeps them alive until then.
    auto args = std::make_shared<RecordArguments>();
    CLI::App* record =
        group->add_subcommand("record", "Append an attention record for a human-needed event.");
    record->add_flag("--from-hook", args->from_hook,
                     "Hook invocation: read stdin payload, always exit 0.");
    record->add_option("--agent", args->agent, "Agent identity (hook rows pass this explicitly).");
    record->add_option("--kind", args->kind,
                       "Attention kind (question|permission|review|task); overrides adapter "
                       "mapping.");
    record->add_option("--text", args->text, "Attention text (required for non-hook use).");
    record->add_flag("--json", args->json, "Print the appended record as JSON.");
    // Runs once parsing is done, so the choice between the two paths sees the final flags whatever
    // their order on the command line.
    record->callback([args] {
        if (args->from_hook)
            record_from_hook(*args);
        else
            record_by_hand(*args);
    });

    // Shared for the same reason as the record options: the flag is written after this function
    // has ended.
    auto as_json = std::make_shared<bool>(false);
    CLI::App* show_command =
        group->add_subcommand("show", "Show attention records (forensic view).");
    show_command->add_flag("--json", *as_json, "Raw JSONL records.");
    show_command->callback([as_json] { show(*as_json); });
}

}  // namespace tavrin::attention_cmd
