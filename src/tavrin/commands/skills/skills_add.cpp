// `skills add`: one skill from a file or standard input, saved to the personal tree or created
// on a hosted scope, whichever the scope resolution points at. With `--json` standard output
// holds only the contract line of a success.

#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>

#include "tavrin/commands/common/scoped_write.hpp"
#include "tavrin/commands/skills/skills_cmd.hpp"
#include "tavrin/config/personal_tree.hpp"
#include "tavrin/core/context_target.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/protocol/api_client.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::skills_cmd {

namespace {

using text::given;

// The source "-" is matched exactly, so a file of that name has to be given as "./-". Piped bytes
// are decoded with replacement, while a file that is not valid UTF-8 is refused. Both ways end in
// newline normalization, so later steps see one newline form.
std::string read_source(const AddOptions& options) {
    if (options.source == "-") {
        const std::string raw{std::istreambuf_iterator<char>(std::cin), {}};
        return text::normalize_newlines(text::decode_replacing(raw));
    }
    std::error_code error;
    // The overload taking an error code returns false when the status query fails, so a missing
    // path, a directory and a failed lookup all end in the same message instead of a filesystem
    // exception.
    if (!fs::is_regular_file(options.source, error))
        throw context_scope::failure(options.as_json, "File not found: " + options.source);
    auto raw = bounded_file::read(options.source, bounded_file::DOCUMENT_MAX_BYTES);
    if (!raw) throw errors::CommandError(options.source + ": " + raw.error().message);
    if (!text::is_valid_utf8(*raw))
        throw errors::CommandError(options.source + ": not valid UTF-8 text");
    return text::normalize_newlines(*raw);
}

scoped_write::Written save_personal(const AddOptions& options, const std::string& content) {
    const personal_tree::Saved saved =
        personal_tree::save_personal_skill({.name = options.name,
                                            .content = content,
                                            .slug = options.slug,
                                            .description = options.description,
                                            .force = options.force});
    // Gives the saved skill the row shape that public_skill takes. The key comes from the save
    // result, not from the options: a skill saved as "debug-flow" gets the contextType
    // "skill:debug-flow". An absent description becomes empty text.
    const Map raw{{"contextType", "skill:" + saved.key},
                  {"content", content},
                  {"metadata",
                   Map{{"name", options.name}, {"description", options.description.value_or("")}}}};
    // The saved line is markup, so name and key are escaped; otherwise a "[" in a name could be
    // read as a tag. The path is built from the saved key, because the slug option may be absent.
    return {.operation = saved.replaced ? "updated" : "created",
            .item = public_skill(raw, "personal", Value()),
            .saved_line = "Skill saved: " + output::escape(options.name) + " [dim](" +
                          output::escape(saved.key) + ")[/dim]",
            .personal_file = personal_tree::skills_dir() / saved.key / "SKILL.md",
            .hint = {}};
}

// Optional fields are left out of the request instead of being sent empty, and `force` appears
// only when it is set.
Map skill_data(const AddOptions& options, const std::string& content) {
    Map data{{"name", options.name}, {"content", content}};
    if (given(options.slug)) data.set("slug", *options.slug);
    if (given(options.description)) data.set("description", *options.description);
    if (options.force) data.set("force", true);
    return data;
}

scoped_write::Written save_hosted(const AddOptions& options, const std::string& content,
                                  const context_target::ContextTarget& target) {
    // The scope id is converted for the request, but the public record gets it in its original
    // form.
    const Value answer =
        api_client::write_scoped_skill(target.scope, api_client::to_optional_id(target.scope_id),
                                       target.endpoint(), skill_data(options, content));
    return scoped_write::hosted_creation(
        answer, "skill", "Skill created: " + output::escape(options.name),
        [&](const Map& stored) { return public_skill(stored, target.scope, target.scope_id); });
}

}  // namespace

// The source is read and checked before the write starts, so a bad source ends the command with
// nothing saved.
void add(const AddOptions& options) {
    const std::string source_text = read_source(options);
    const std::string content(text::strip(source_text));
    // The check follows stripping, so a source holding only blank lines is refused too.
    if (content.empty()) throw context_scope::failure(options.as_json, "Skill content is empty.");
    scoped_write::write(
        options,
        {.primitive = "skill",
         .hosted_announcement = "Creating skill: " + output::escape(options.name),
         .hosted_failure = "Failed to create skill: ",
         .save_personal = [&](const auto&) { return save_personal(options, content); },
         .save_hosted = [&](const auto& target) { return save_hosted(options, content, target); }});
}

}  // namespace tavrin::skills_cmd
