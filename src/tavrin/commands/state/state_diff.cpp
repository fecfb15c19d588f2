// `state diff`: the difference of the state document as committed at two revisions, from git's
// object store alone (no working tree, no cache), as YAML or JSON.

#include <iostream>
#include <optional>
#include <string>

#include "tavrin/commands/state/state_cmd.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/model/state_document_diff.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/git_runner.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::state_cmd {
namespace {

// The text of `path` at `ref`, none when git cannot show it. A revision that begins with "-"
// never reaches git, which would read it as an option ("--output=<file>" writes a file).
std::optional<std::string> git_show(const std::string& ref, std::string_view path) {
    if (ref.starts_with("-")) return std::nullopt;
    const std::optional<std::string> out = git_runner::output(
        {.root = std::nullopt, .args = {"show", ref + ":" + std::string(path)}, .limit = {}});
    if (!out) return std::nullopt;
    return text::normalize_newlines(text::decode_replacing(*out));
}

// The document committed at `ref`: .tavrinstate, or the older location when that is missing
// or empty.
std::optional<std::string> committed_state(const std::string& ref) {
    std::optional<std::string> found = git_show(ref, ".tavrinstate");
    if (!found || found->empty()) found = git_show(ref, ".tavrin/cache/state.yaml");
    return found;
}

// The type word a person who knows the document's YAML reads: what the loaded value is.
std::string kind_word(const Value& value) {
    if (value.is_null()) return "NoneType";
    if (value.is_list()) return "list";
    if (value.is_string()) return "str";
    if (value.is_int() || value.is_big_int()) return "int";
    if (value.is_float()) return "float";
    if (value.is_bool()) return "bool";
    if (value.is_date()) return "date";
    if (value.is_datetime()) return "datetime";
    return std::string(value.type_name());
}

Value load_state(const std::string& text, const std::string& ref) {
    try {
        return yaml::load(text);
    } catch (const std::exception& error) {
        throw errors::CommandError(
            errors::FailureLine::console,
            output::escape("Invalid state at ref '" + ref + "': " + error.what()));
    }
}

void require_mapping(const Value& value, const std::string& ref) {
    if (!value.is_map())
        throw errors::CommandError(
            errors::FailureLine::console,
            output::escape("Invalid state at ref '" + ref + "': expected YAML mapping, got " +
                           kind_word(value)));
}

}  // namespace

void diff(const DiffOptions& options) {
    const std::optional<std::string> old_text = committed_state(options.from_ref);
    const std::optional<std::string> new_text = committed_state(options.to_ref);
    if (!old_text || old_text->empty())
        throw errors::CommandError(
            errors::FailureLine::console,
            output::escape("No .tavrinstate found at ref '" + options.from_ref + "'"));
    if (!new_text || new_text->empty())
        throw errors::CommandError(
            errors::FailureLine::console,
            output::escape("No .tavrinstate found at ref '" + options.to_ref + "'"));
    const Value old_state = load_state(*old_text, options.from_ref);
    const Value new_state = load_state(*new_text, options.to_ref);
    require_mapping(old_state, options.from_ref);
    require_mapping(new_state, options.to_ref);
    const Map difference = state_document_diff::compute_state_diff(old_state, new_state);
    if (difference.empty()) {
        output::info("No differences found.");
        return;
    }
    if (options.format == "json")
        std::cout << json::dump(difference, {.layout = json::Layout::indented}) << "\n";
    else
        std::cout << yaml::dump(difference) << "\n";
}

}  // namespace tavrin::state_cmd
