// `skills add`: one skill from a file or standard input, saved to the personal tree or created
// on a hosted scope, whichever the scope resolution points at. With `--json` standard output
// holds only the contract line of a success.

#include <exception>
#include <iostream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "tavrin/commands/skills/skills_cmd.hpp"
#include "tavrin/config/personal_tree.hpp"
#include "tavrin/core/context_target.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/protocol/api_client.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::skills_cmd {

namespace {

bool given(const std::optional<std::string>& value) { return value && !value->empty(); }

std::string read_source(const AddOptions& options) {
    if (options.source == "-") {
        const std::string raw{std::istreambuf_iterator<char>(std::cin), {}};
        return text::normalize_newlines(text::decode_replacing(raw));
    }
    std::error_code error;
    if (!fs::is_regular_file(options.source, error))
        context_scope::fail(options.as_json, "File not found: " + options.source);
    auto raw = bounded_file::read(options.source, bounded_file::DOCUMENT_MAX_BYTES);
    if (!raw) throw errors::CommandError(options.source + ": " + raw.error().message);
    if (!text::is_valid_utf8(*raw))
        throw errors::CommandError(options.source + ": not valid UTF-8 text");
    return text::normalize_newlines(*raw);
}

void add_personal(const AddOptions& options, const context_target::ContextTarget& target,
                  const std::string& content) {
    personal_tree::Saved saved;
    try {
        saved = personal_tree::save_personal_skill({.name = options.name,
                                                    .content = content,
                                                    .slug = options.slug,
                                                    .description = options.description,
                                                    .force = options.force});
    } catch (const personal_tree::PersonalContextError& error) {
        context_scope::fail(options.as_json, error.what());
    } catch (const std::system_error& error) {
        // A file that could not be written is no refusal of the skill: the root reports it.
        throw errors::CommandError(std::string("Failed to save skill: ") + error.what());
    }
    const std::string& slug = saved.key;
    const Map raw{{"contextType", "skill:" + slug},
                  {"content", content},
                  {"metadata",
                   Map{{"name", options.name}, {"description", options.description.value_or("")}}}};
    const json_contract::Model item = public_skill(raw, "personal", Value());
    if (target.fell_back_to_local())
        context_scope::notice(options.as_json, context_scope::FELL_BACK_NOTICE, output::warning);
    if (options.as_json)
        return context_scope::emit_mutation("skill", saved.replaced ? "updated" : "created", item);
    output::success("Skill saved: " + output::escape(options.name) + " [dim](" +
                    output::escape(slug) + ")[/dim]");
    output::console().print(
        "  [dim]saved to your personal (local) context \u2014 " +
        output::escape((personal_tree::skills_dir() / slug / "SKILL.md").string()) + "[/dim]");
}

Map skill_data(const AddOptions& options, const std::string& content) {
    Map data{{"name", options.name}, {"content", content}};
    if (given(options.slug)) data.set("slug", *options.slug);
    if (given(options.description)) data.set("description", *options.description);
    if (options.force) data.set("force", true);
    return data;
}

void add_hosted(const AddOptions& options, const context_target::ContextTarget& target,
                const std::string& content) {
    const Map data = skill_data(options, content);
    if (!options.as_json) output::info("Creating skill: " + output::escape(options.name));
    std::optional<api_client::Id> scope_id;
    if (!target.scope_id.is_null()) scope_id = api_client::to_id(target.scope_id);
    try {
        const Value result =
            api_client::write_scoped_skill(target.scope, scope_id, target.endpoint(), data);
        if (!result.is_map()) throw std::runtime_error("the service did not answer with a skill");
        const json_contract::Model item =
            public_skill(result.as_map(), target.scope, target.scope_id);
        if (options.as_json) {
            const Value& operation = result["operation"];
            return context_scope::emit_mutation(
                "skill", operation.truthy() ? str(operation) : "created", item);
        }
        output::success("Skill created: " + output::escape(options.name));
        output::console().print("  [dim]tavrin sync to update your local cache[/dim]");
    } catch (const errors::Interrupted&) {
        throw;
    } catch (const std::runtime_error& error) {
        context_scope::fail(options.as_json,
                            std::string("Failed to create skill: ") + error.what());
    }
}

}  // namespace

void add(const AddOptions& options) {
    const std::string source_text = read_source(options);
    const std::string content(text::strip(source_text));
    if (content.empty()) context_scope::fail(options.as_json, "Skill content is empty.");
    const context_target::ContextTarget target = context_target::resolve_context_target(
        options.scope,
        {.local = options.local, .team_id = options.team_id, .system_id = options.system_id});
    if (target.scope == "personal")
        add_personal(options, target, content);
    else
        add_hosted(options, target, content);
}

}  // namespace tavrin::skills_cmd
