// The `context` group: `status` (the context mode in force and the personal counts; no network,
// no writes) and `import-personal` (the one-time upload of the personal tree into the user's
// personal team). Both print plain lines, or one contract line with --json.

#include "tavrin/commands/context_cmd.hpp"

#include <CLI/CLI.hpp>
#include <filesystem>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "tavrin/commands/common/json_contract.hpp"
#include "tavrin/config/personal_tree.hpp"
#include "tavrin/core/context_target.hpp"
#include "tavrin/core/invocation_context.hpp"
#include "tavrin/protocol/api_client.hpp"
#include "tavrin/services/memories.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::context_cmd {
namespace {

// The personal team of the key: the scope "team" without an id.
constexpr std::string_view TEAM = "team";
const std::optional<api_client::Id> PERSONAL_TEAM;

void echo(const std::string& line) { std::cout << line << '\n' << std::flush; }

// ---- status --------------------------------------------------------------------------------

std::string context_mode() {
    const invocation_context::SessionContext session = invocation_context::resolve_session({});
    if (session.connected()) return "connected";
    // After an import, a key anywhere counts as connected even in an unlinked folder.
    const Map meta = personal_tree::read_meta();
    if (const Value* mode = meta.find("mode");
        mode && *mode == Value("connected") && !session.endpoint().key.empty())
        return "connected";
    return "local";
}

void show_status(bool as_json) {
    const personal_tree::PersonalCounts counts = personal_tree::personal_counts();
    const std::string mode = context_mode();
    if (as_json) {
        json_contract::emit(
            json_contract::build(json_contract::ModelId::ContextStatusData,
                                 Map{{"mode", mode},
                                     {"personal_counts", Map{{"rules", counts.rules},
                                                             {"memories", counts.memories},
                                                             {"skills", counts.skills}}},
                                     {"connected", mode == "connected" ? Value(Map{}) : Value()}}));
        return;
    }
    echo("mode: " + mode);
    echo("personal: " + std::to_string(counts.rules) + " rules · " +
         std::to_string(counts.memories) + " memories · " + std::to_string(counts.skills) +
         " skills");
}

// ---- import --------------------------------------------------------------------------------

// A plain list answer is the list itself.
const List& listed(const Value& answer, std::string_view key) {
    return answer.is_list() ? answer.as_list() : answer.members().list_or_empty(key);
}

using RuleIdentity = std::pair<std::string, std::string>;

std::string folded_name(const Value& rule) {
    return text::lower(text::strip(str(rule["name"].or_if_null(""))));
}

// A hosted row names its type under "ruleType" or, failing that, "type"; none matches nothing.
std::optional<RuleIdentity> hosted_rule_identity(const Value& rule) {
    const Value& type = rule["ruleType"].truthy() ? rule["ruleType"] : rule["type"];
    if (!type.truthy()) return std::nullopt;
    return RuleIdentity{str(type), folded_name(rule)};
}

RuleIdentity personal_rule_identity(const Value& rule) {
    return {str(rule["ruleType"].or_if_null("")), folded_name(rule)};
}

std::string skill_slug(const Value& skill) {
    std::string slug = str(skill["contextType"].or_if_null(""));
    if (slug.starts_with("skill:")) slug.erase(0, 6);
    return slug;
}

std::string hosted_skill_slug(const Value& skill) {
    return skill["slug"].truthy() ? str(skill["slug"]) : skill_slug(skill);
}

// The given members that are present and not null, in the given order.
Map present_members(const Value& item, std::initializer_list<std::string_view> keys) {
    Map body;
    for (const std::string_view key : keys)
        if (const Value& value = item[key]; !value.is_null()) body.set(std::string(key), value);
    return body;
}

Value rule_body(const Value& rule) {
    return present_members(
        rule, {"ruleType", "name", "description", "rationale", "status", "commandPattern",
               "enforcement", "appliesAt", "applicableFilePatterns", "checkType"});
}

Value memory_body(const Value& memory) {
    return Map{{"key", memories::memory_key(memory)},
               {"content", memory["content"].or_if_null("")},
               {"metadata", memory["metadata"].or_if_null(Map{})}};
}

Value skill_body(const Value& skill) {
    const Value metadata = skill["metadata"].or_if_falsy(Map{});
    const std::string slug = skill_slug(skill);
    Map body{{"slug", slug},
             {"name", metadata["name"].or_if_falsy(slug)},
             {"description", metadata["description"].or_if_falsy("")},
             {"content", skill["content"].or_if_null("")}};
    for (auto& [key, value] : present_members(metadata, {"category", "personas", "triggers"}))
        body.set(std::string(key), value);
    return body;
}

struct Uploaded {
    std::int64_t rules = 0;
    std::int64_t memories = 0;
    std::int64_t skills = 0;
};

// Uploads what the personal team lacks, kind by kind. An identity joins its set once uploaded,
// so two personal items of one identity reach the team once.
Uploaded upload_missing(const api_client::Endpoint& endpoint, const List& personal_rules) {
    const Value hosted_rules = api_client::fetch_scoped_rules(TEAM, PERSONAL_TEAM, endpoint);
    const Value hosted_memories =
        api_client::fetch_scoped_memories_with_facets(TEAM, PERSONAL_TEAM, endpoint);
    const Value hosted_skills = api_client::fetch_scoped_skills(TEAM, PERSONAL_TEAM, endpoint);

    std::set<RuleIdentity> rules;
    for (const Value& rule : listed(hosted_rules, "rules"))
        if (auto identity = hosted_rule_identity(rule)) rules.insert(std::move(*identity));
    std::set<std::string> memories;
    for (const Value& memory : hosted_memories.members().list_or_empty("memories"))
        memories.insert(memories::memory_key(memory));
    std::set<std::string> skills;
    for (const Value& skill : listed(hosted_skills, "skills"))
        skills.insert(hosted_skill_slug(skill));

    Uploaded uploaded;
    for (const Value& rule : personal_rules) {
        const Value& status = rule["status"];
        if (!status.is_null() && status != Value("active")) continue;
        if (!rules.insert(personal_rule_identity(rule)).second) continue;
        api_client::write_scoped_rule(TEAM, PERSONAL_TEAM, endpoint, rule_body(rule));
        ++uploaded.rules;
    }
    for (const Value& memory : personal_tree::load_personal_memories()) {
        if (!memories.insert(memories::memory_key(memory)).second) continue;
        api_client::upload_scoped_memory(TEAM, PERSONAL_TEAM, endpoint, memory_body(memory));
        ++uploaded.memories;
    }
    for (const Value& skill : personal_tree::load_personal_skills()) {
        if (!skills.insert(skill_slug(skill)).second) continue;
        api_client::write_scoped_skill(TEAM, PERSONAL_TEAM, endpoint, skill_body(skill));
        ++uploaded.skills;
    }
    return uploaded;
}

void emit_import(const std::string& status, const Value& imported_at, const Uploaded& uploaded) {
    json_contract::emit(
        json_contract::build(json_contract::ModelId::ContextMutationData,
                             Map{{"primitive", "personal-context"},
                                 {"operation", status == "imported" ? "imported" : "skipped"},
                                 {"item", Map{{"status", status},
                                              {"imported_at", imported_at},
                                              {"rules", uploaded.rules},
                                              {"memories", uploaded.memories},
                                              {"skills", uploaded.skills}}}}));
}

// The personal rules, read before anything goes up: a rules file that cannot be read stops the
// import unmarked, or its rules could never be imported once it is fixed.
List readable_personal_rules() {
    try {
        return personal_tree::personal_rules_for_import();
    } catch (const personal_tree::PersonalContextError& error) {
        throw errors::CommandError(error.what());
    } catch (const std::filesystem::filesystem_error& error) {
        throw errors::CommandError("cannot read personal rules.yaml: " + error.code().message());
    }
}

void import_personal(bool as_json) {
    const Map meta = personal_tree::read_meta();
    if (const Value* imported_at = meta.find("imported_at"); imported_at && imported_at->truthy()) {
        if (as_json)
            emit_import("already-imported", *imported_at, {});
        else
            echo("Personal context was already imported.");
        return;
    }
    const context_target::ContextTarget target = context_target::resolve_context_target(TEAM);
    const List personal_rules = readable_personal_rules();
    const Uploaded uploaded = upload_missing(target.endpoint(), personal_rules);
    // The mark comes last: a run that fails half-way is simply run again.
    const std::string imported_at = personal_tree::now_iso();
    personal_tree::write_meta("connected", imported_at);
    if (as_json) {
        emit_import("imported", Value(imported_at), uploaded);
        return;
    }
    echo("Imported personal context: " + std::to_string(uploaded.rules) + " rules, " +
         std::to_string(uploaded.memories) + " memories, " + std::to_string(uploaded.skills) +
         " skills");
}

}  // namespace

void register_group(CLI::App& root) {
    CLI::App* context =
        root.add_subcommand("context", "Context mode (local vs connected) and personal counts.");
    context->require_subcommand(1);

    auto status_json = std::make_shared<bool>(false);
    CLI::App* status = context->add_subcommand(
        "status",
        "Show whether this session is signed in and linked, plus personal counts.\n\n"
        "Personal context (`~/.tavrin/user/`) always applies. Connected = signed in\n"
        "with a linked project on top of it; offline reads fall back to personal.");
    status->add_flag("--json", *status_json, "Machine-readable JSON for the desktop app / piping.");
    status->callback([status_json] { show_status(*status_json); });

    auto import_json = std::make_shared<bool>(false);
    CLI::App* import = context->add_subcommand(
        "import-personal",
        "Import active local personal context into the authenticated personal team once.");
    import->add_flag("--json", *import_json);
    import->callback([import_json] { import_personal(*import_json);
});
}  // namespace tavrin::context_cmd

}  // namespace tavrin::context_cmd
