/*
 * Implements two commands that attach a statement of origin to a commit. The bare "attest" goes
 * from flags to a pending YAML file: it checks the required flags, compares the given diff hash
 * with what is staged, parses the JSON options, builds an ordered map, validates it and only then
 * writes. "attest add" works on commits that already exist, and either attaches the pending file
 * to one or records it from an agent session. Each path checks its options before it dereferences
 * them, so the order of calls matters. Failures leave as exceptions that end the command.
 */
#include "tavrin/commands/attest/attest_cmd.hpp"

#include <CLI/CLI.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/core/attestation_fields.hpp"
#include "tavrin/core/git_identity.hpp"
#include "tavrin/core/invocation_context.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/hooks/hook_scripts.hpp"
#include "tavrin/services/commits/backfill.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/time.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::attest_cmd {
namespace {

namespace fields = attestation_fields;

using Text = std::optional<std::string>;

// The parsed flags of the bare "attest". An unset Text was not on the command line, while a set
// but empty one was given as "". The two are treated differently: require_flags asks only whether
// a flag was given, and most optional fields also have to be non-empty to be written.
struct WriterArguments {
    bool show_example = false;
    Text staged_diff_hash, agent, provider, model, summary, agent_id;
    Text rules, arch_changes, provenance, task_type, timestamp;
    bool no_verify = false;
};

// The parsed flags of "attest add". Which of them are set decides between its three paths: the
// hook, attaching the pending file, and backfilling.
struct AddArguments {
    Text commit, session_id, task_type, agent;
    bool from_hook = false;
    bool user_level = false;  // carried by user-level hook rows; has no effect
};

bool given_and_not_empty(const Text& value) { return value && !value->empty(); }

// Prints the error lines, then ends the command with status 1.
[[noreturn]] void refuse(const std::vector<std::string>& lines) {
    // Lines are escaped because they often quote what the user typed, and square brackets in it
    // would be read as console markup.
    for (const std::string& line : lines) output::error(output::escape(line));
    throw errors::Exit(1);
}

// ---- attest: the pending attestation ----------------------------------------------------

void require_flags(const WriterArguments& args) {
    // Gathers all absent flags into one message: with only --model given it reads "Missing
    // required flags: --staged-diff-hash, --summary". The check is made here and not in the
    // parser, where a required option would also reject "attest --example" and "attest add".
    std::string missing;
    const std::pair<const char*, const Text*> required[] = {
        {"--staged-diff-hash", &args.staged_diff_hash},
        {"--model", &args.model},
        {"--summary", &args.summary}};
    // Tests presence alone, so a flag given as empty text is not reported as missing. What later
    // code relies on is that these three can be dereferenced.
    for (const auto& [flag, value] : required)
        if (!*value) missing += (missing.empty() ? "" : ", ") + std::string(flag);
    if (!missing.empty()) refuse({"Missing required flags: " + missing});
}

// The given hash must describe what is staged now: the gate compares the same two.
void require_current_hash(const std::string& given) {
    const std::string current = git_identity::get_staged_diff_hash();
    // The texts must be equal in full, so a shortened hash is refused even when its characters are
    // right.
    if (given == current) return;
    output::error("Diff hash mismatch — staged changes have changed since hash was computed");
    // Sixteen characters are enough to tell two hashes apart by eye. A shorter value is simply
    // printed whole, since substr from position 0 accepts any length.
    output::console().print(output::escape("  Provided: " + given.substr(0, 16) + "..."));
    output::console().print(output::escape("  Current:  " + current.substr(0, 16) + "..."));
    throw errors::Exit(1);
}

// A JSON option's value; none when it was not given or is empty.
std::optional<Value> parsed_json(const Text& text, const char* flag) {
    // An empty option counts as not given, so a script that passes --rules "" for an unset
    // variable gets no parse error.
    if (!given_and_not_empty(text)) return std::nullopt;
    try {
        return json::parse(*text);
    } catch (const json::ParseError& error) {
        // There is no return after this because refuse never comes back; were it to lose its
        // [[noreturn]] and return, the function would end without a value.
        refuse({"Invalid " + std::string(flag) + " JSON: " + error.what()});
    }
}

// These checks run while the options are being parsed, ahead of the validation switch, so
// --no-verify does not turn them off.
std::optional<Value> checked_provenance(const Text& text) {
    std::optional<Value> provenance = parsed_json(text, "--provenance");
    if (!provenance) return std::nullopt;
    // The shape is checked before "type" is looked up, so a list or a plain string gets a message
    // about its type and not one about an invalid provenance type.
    if (!provenance->is_map())
        refuse(
            {"--provenance must be a JSON object, got: " + std::string(provenance->type_name())});
    const Value& type = (*provenance)["type"];
    if (!fields::is_valid_provenance_type(type))
        refuse({fields::invalid_provenance_type_message(type)});
    return provenance;
}

// The change primitives of --arch-changes in their canonical order; other members are dropped.
// A value that is no object is refused rather than silently attesting no changes.
Map changes_of(const Value& arch_changes) {
    if (!arch_changes.is_map())
        refuse({"--arch-changes must be a JSON object, got: " +
                std::string(arch_changes.type_name())});
    Map changes;
    // The loop runs over the known primitives and not over the user's object, which is what fixes
    // the order and drops unknown members. A primitive the user left out gets no key, rather than
    // an empty one.
    for (std::string_view primitive : fields::V2_PRIMITIVES)
        if (const Value* value = arch_changes.get(primitive))
            changes.set(std::string(primitive), *value);
    return changes;
}

// The JSON options after parsing. None means that the option was absent or empty, and
// attestation_of then leaves its key out of the file.
struct ParsedOptions {
    std::optional<Value> rules, arch_changes, provenance;
};

// Builds the file's content. The order of the set calls is the order of keys in the file, because
// write_pending dumps them unsorted. require_flags must have passed first: the hash, the model and
// the summary are dereferenced here without a test.
Map attestation_of(const WriterArguments& args, const ParsedOptions& parsed) {
    Map data;
    data.set("staged_diff_hash", *args.staged_diff_hash);
    // A timestamp given by the user is taken as it is; an absent or empty one becomes the current
    // UTC time.
    data.set("timestamp",
             given_and_not_empty(args.timestamp) ? *args.timestamp : time::utc_stamp_now());
    data.set("agent_model", *args.model);
    const std::pair<const char*, const Text*> optional_texts[] = {
        {"agent", &args.agent}, {"agent_provider", &args.provider}, {"agent_id", &args.agent_id}};
    // An empty agent, provider or id is left out entirely, so a reader finds no key instead of an
    // empty value.
    for (const auto& [key, value] : optional_texts)
        if (given_and_not_empty(*value)) data.set(key, **value);
    if (parsed.provenance) data.set("provenance", *parsed.provenance);
    if (args.task_type) data.set("task_type", *args.task_type);
    // A parsed value that is falsy, such as an empty object, writes no "rules" key. The same test
    // guards "changes" below, so changes_of sees only truthy values.
    if (parsed.rules && parsed.rules->truthy()) data.set("rules", *parsed.rules);
    if (parsed.arch_changes && parsed.arch_changes->truthy())
        data.set("changes", changes_of(*parsed.arch_changes));
    data.set("summary", *args.summary);
    return data;
}

// Either switch is enough. The variable must be exactly "1": values such as "true" or "yes" leave
// validation on. Only the field validation depends on this; the hash comparison and the write
// checks are made regardless.
bool validation_switched_off(const WriterArguments& args) {
    if (args.no_verify) return true;
    const char* variable = std::getenv("TAVRIN_NO_VERIFY");
    return variable != nullptr && std::string_view(variable) == "1";
}

void validate(const Map& data) {
    const fields::FieldValidation result = fields::validate_attestation_fields(Value(data));
    // Warnings are printed before the errors are looked at, so a refused attestation still shows
    // them. Warnings alone don't stop the write.
    for (const std::string& warning : result.warnings) output::warning(output::escape(warning));
    if (!result.errors.empty()) refuse(result.errors);
}

// Replaced whole: a reader (the gate, the filing) never sees half a file. Never through a
// linked `.tavrin` or a linked file: the attestation would land in whatever folder or file of
// the user the link names. The command then ends with the refusal alone.
void write_pending(const fs::path& root, const Map& data) {
    const repository_files::RepositoryFiles files(root);
    const fs::path path = paths::commit_attestation(root);
    // Asked before the write so that the user gets the reason for the refusal. Control characters
    // are stripped from it because the message is printed to a terminal.
    if (auto refused = files.refusal(path))
        throw errors::CommandError(text::without_control_characters(*refused));
    // The map goes between two "---" lines. The closing one relies on the dumped text ending in a
    // line break. Sorting is turned off to keep the order built in attestation_of.
    const std::string text = "---\n" + yaml::dump(Value(data), {.sort_keys = false}) + "---\n";
    if (const auto written = files.write(path, text); !written)
        throw errors::CommandError("Could not write " + path.string() + ": " +
                                   written.error().message());
    output::success("Created " + output::escape(path.lexically_relative(root).string()));
    output::info(output::escape("  Run 'git commit' — the pre-commit hook will verify the hash."));
}

// The steps run from cheap to final: the example needs neither flags nor a repository, the flags
// are checked before the repository is looked for, and the hash before the JSON is parsed. The
// file is written last, so a refusal at any earlier step leaves an existing pending file as it
// was.
void write_attestation(const WriterArguments& args) {
    if (args.show_example) {
        output::console().print(output::escape(hook_scripts::example_attestation()));
        return;
    }
    require_flags(args);
    const fs::path root = invocation_context::require_repository_root();
    require_current_hash(*args.staged_diff_hash);
    ParsedOptions parsed;
    parsed.rules = parsed_json(args.rules, "--rules");
    parsed.arch_changes = parsed_json(args.arch_changes, "--arch-changes");
    parsed.provenance = checked_provenance(args.provenance);
    const Map data = attestation_of(args, parsed);
    if (!validation_switched_off(args)) validate(data);
    write_pending(root, data);
}

// ---- attest add: backfill and attach ------------------------------------------------------

std::string short_id(const std::string& commit) { return commit.substr(0, 12); }

// Names the commit as the user typed it. It dereferences the option, so it may be called only
// after attach_applies or require_backfill_options has established that a commit was given.
[[noreturn]] void refuse_commit(const AddArguments& args, const std::string& reason) {
    refuse({*args.commit + ": " + reason});
}

// Tells the two uses of "attest add" apart. With --commit alone and a pending file present, the
// file is attached. Adding --session or --task-type selects the backfill even if a pending file
// exists. With --commit alone and no pending file the backfill is chosen too, and it then reports
// the other two options as missing.
bool attach_applies(const AddArguments& args, const fs::path& root) {
    return given_and_not_empty(args.commit) && !args.session_id && !args.task_type &&
           fs::exists(paths::commit_attestation(root));
}

void attach(const AddArguments& args, const repository_files::RepositoryFiles& files) {
    // The commit can be dereferenced because attach_applies has already required it to be
    // non-empty.
    const commits::BackfillResult result = commits::attach_pending_attestation(files, *args.commit);
    if (!result.written) refuse_commit(args, result.reason);
    output::success("Attached attestation to " + output::escape(short_id(result.commit)));
}

// Follows the pattern of require_flags but throws a usage error, since the fault lies in how the
// command was called. With only --commit it names "--session, --task-type".
void require_backfill_options(const AddArguments& args) {
    std::string missing;
    const std::pair<const char*, const Text*> required[] = {{"--commit", &args.commit},
                                                            {"--session", &args.session_id},
                                                            {"--task-type", &args.task_type}};
    for (const auto& [flag, value] : required)
        if (!*value) missing += (missing.empty() ? "" : ", ") + std::string(flag);
    if (!missing.empty()) throw errors::UsageError("Missing required options: " + missing);
}

// Turns the result into one of four outcomes: an existing record gained session data, a new record
// was made, the commit was already recorded, or it was refused. The first three end normally and
// the last exits with status 1. Successes also say when the transcript held no token counts.
void report_backfill(const AddArguments& args, const commits::BackfillResult& result) {
    const std::string commit = output::escape(short_id(result.commit));
    if (result.written && result.enriched) {
        output::success(
            "Enriched " + commit + " with that session's " +
            (result.tokens ? "telemetry" : "identity (no token counts in that transcript)"));
    } else if (result.written) {
        output::success("Recorded " + commit + " (" + output::escape(*args.task_type) + ")" +
                        (result.tokens ? "" : " — no token counts in that transcript"));
    } else if (result.reason == "already recorded") {
        output::info(commit + " already recorded");
    } else {
        refuse_commit(args, result.reason);
    }
}

void backfill(const AddArguments& args, const repository_files::RepositoryFiles& files) {
    // Has to come first: the call below dereferences all three options.
    require_backfill_options(args);
    report_backfill(args, commits::record_backfill(files, {.commit = *args.commit,
                                                           .session_id = *args.session_id,
                                                           .task_type = *args.task_type}));
}

void add(const AddArguments& args) {
    // Handled before everything else, so a hook run never meets the usage error or the repository
    // requirement below.
    if (args.from_hook) {
        add_from_hook(args.agent);
        return;
    }
    if (args.agent) throw errors::UsageError("--agent is only for hook rows (with --from-hook)");
    const repository_files::RepositoryFiles files(invocation_context::require_repository_root());
    // Checked before the backfill, whose required options would otherwise reject a call that gives
    // only --commit.
    if (attach_applies(args, files.root()))
        attach(args, files);
    else
        backfill(args, files);
}

// ---- Registration --------------------------------------------------------------------------

constexpr const char* ATTEST_FOOTER = R"TEXT(Examples:
    tavrin attest --example
    tavrin attest \
      --staged-diff-hash "$(git diff --staged | shasum -a 256 | cut -d' ' -f1)" \
      --model claude-opus-4-6 \
      --summary "Add rate limiting to the public API" \
      --rules '{"checked": true, "applicable": []}' \
      --arch-changes '{"architecture": {"elements": [{"name": "api", "change": "modified"}]}}'

Developer identity, the agent session id and telemetry are filled in automatically by
tavrin's post-commit step; they are not passed here.
)TEXT";

// The paragraph about giving only --commit describes the rule in attach_applies, so the two have
// to change together.
constexpr const char* ADD_FOOTER =
    R"TEXT(One call per commit. Which agent, which model, and how many tokens are
read from the session's own transcript; subject and date from git. The
record is uploaded by the next `tavrin sync`. A commit already recorded
WITHOUT telemetry — attested before its harness had an adapter — gains
it; one that already has telemetry is left alone.

Example:
    tavrin attest add --commit a81f2c0 --session 3f0c... --task-type bug-fix

With only --commit and a pending .tavrin/.commit-attestation.yaml: attach
that attestation to a commit already recorded without one (the hook's
nudge). The commit's log entry is upgraded in place and re-uploaded.

With --from-hook (Claude Code's PostToolUse row, user-level): reads the
tool payload from stdin, ignores anything but a `git commit`, records
HEAD for the payload's session, and uploads best-effort. Exit 0 always.
)TEXT";

// Both --task-type options use this validator, so they accept the same words. A word outside the
// list fails during parsing, before either callback runs.
CLI::Validator task_types() {
    return CLI::IsMember(
        std::vector<std::string>(fields::VALID_TASK_TYPES.begin(), fields::VALID_TASK_TYPES.end()));
}

// Binds each option to a field by reference, so the arguments must still exist when the command
// line is parsed. None is marked as required; that is left to require_flags. The JSON options are
// stored as plain text here and parsed later.
void add_writer_options(CLI::App& attest, WriterArguments& args) {
    attest.add_flag("--example", args.show_example,
                    "Print the example attestation template and exit.");
    attest.add_option("--staged-diff-hash", args.staged_diff_hash, "SHA-256 of staged diff.");
    attest.add_option("--agent", args.agent,
                      "Agent name (e.g. claude-code, cursor, aider). Optional — sync fills it "
                      "from the active adapter if omitted.");
    attest.add_option("--provider", args.provider,
                      "Model provider (e.g. anthropic, openai). Optional — sync fills it from "
                      "the active adapter if omitted.");
    attest.add_option("--model", args.model, "Model ID (e.g. claude-opus-4-6).");
    attest.add_option("--summary", args.summary, "One-line impact summary.");
    attest.add_option("--agent-id", args.agent_id, "Optional agent identifier.");
    attest.add_option("--rules", args.rules,
                      R"(JSON string: {"checked": true, "applicable": [...]}.)");
    attest.add_option(
        "--arch-changes", args.arch_changes,
        R"(JSON string with architecture change primitives. Elements use structured format: {"architecture": {"elements": [{"name": "...", "change": "added|modified|removed", "description": "...", "fact_changes": {"add": [], "update": [], "remove": []}}], ...}})");
    attest.add_option(
        "--provenance", args.provenance,
        R"(JSON string: {"type": "spec|ticket|bug-fix|ad-hoc", "ref": "..."}. Where the request came from.)");
    attest
        .add_option("--task-type", args.task_type,
                    "What kind of change this is, as opposed to where the request came from.")
        ->check(task_types());
    attest.add_option("--timestamp", args.timestamp,
                      "ISO 8601 timestamp. Auto-generated if omitted.");
    attest.add_flag("--no-verify", args.no_verify,
                    "Skip field validation (hash check still runs).");
}

// The same binding for "add". No option is required by the parser, because which ones are needed
// depends on the path that add chooses.
void add_add_options(CLI::App& add, AddArguments& args) {
    add.add_option("--commit", args.commit, "Commit sha (short or full) the session made.");
    add.add_option("--session", args.session_id,
                   "The agent session id (transcript id) that made it.");
    add.add_option("--task-type", args.task_type, "What kind of change the commit is.")
        ->check(task_types());
    add.add_flag("--from-hook", args.from_hook,
                 "Hook invocation: read the PostToolUse payload from stdin, record HEAD, always "
                 "exit 0.");
    add.add_option("--agent", args.agent,
                   "With --from-hook only: the harness this row was installed for.");
    // An empty group name hides the flag from the help while the parser still accepts it, so hook
    // rows that pass it don't fail.
    add.add_flag("--user", args.user_level, "Installed at user level (accepted, no effect).")
        ->group("");
}

}  // namespace
}  // namespace tavrin::attest_cmd

namespace tavrin::attest_cmd {

void register_group(CLI::App& root) {
    // Shared pointers, because parsing and the callbacks come after this function has returned.
    // Each callback holds a copy, which keeps the fields alive that the options write into.
    auto writer = std::make_shared<attest_cmd::WriterArguments>();
    auto adder = std::make_shared<attest_cmd::AddArguments>();
    CLI::App* group = root.add_subcommand(
        "attest", "Create .tavrin/.commit-attestation.yaml from structured flags.");
    group->footer(attest_cmd::ATTEST_FOOTER);
    // Zero subcommands must be allowed, since the bare "attest" is a command of its own.
    group->require_subcommand(0, 1);
    attest_cmd::add_writer_options(*group, *writer);
    CLI::App* add = group->add_subcommand(
        "add", "Record a commit an agent session made before tavrin was set up.");
    add->footer(attest_cmd::ADD_FOOTER);
    attest_cmd::add_add_options(*add, *adder);
    add->callback([adder] { attest_cmd::add(*adder); });
    // The group's callback also runs when "add" was given. Without the test for a parsed
    // subcommand, "attest add" would go on to write_attestation and fail on the missing flags.
    group->callback([group, writer] {
        if (group->get_subcommands().empty()) attest_cmd::write_attestation(*writer);
    });
}

}  // namespace tavrin::attest_cmd
