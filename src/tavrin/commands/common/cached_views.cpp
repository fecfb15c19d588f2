/*
 * Settles whether a command has a linked project and an API key, and turns a sectioned rules map
 * into lists and console markup. The guards build on one another: a linked endpoint needs a
 * readable configuration first, then the project and the key in the order asked, and a fatal
 * failure leaves as a thrown CommandError. The rule functions walk the same section table, so
 * their order and rule types agree, and one status test decides which rules count as retired.
 * Markdown documents are handed to a visitor one at a time. No state is kept between calls.
 */
#include "tavrin/commands/common/cached_views.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "tavrin/commands/common/accounts.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::cached_views {

std::optional<std::int64_t> linked_project_number(const Value& project_id) {
    const std::optional<std::int64_t> value = accounts::numeric_project_id(project_id);
    // The test for a value must come first, since dereferencing an empty optional is undefined.
    // The text "42" gives 42, while "0" is read as a number and then dropped here.
    return value && *value != 0 ? value : std::nullopt;
}

std::optional<std::int64_t> local_project_id(const local_config::LocalConfig& config) {
    return linked_project_number(config.project_id());
}

namespace {

// Both commands the usual remedies name refuse a configuration that must be left as it is.
std::string unreadable_config_line(const std::filesystem::path& file) {
    return "No project linked to this repository: " +
           output::escape(local_config::unreadable_remedy(file)) + ".";
}

}  // namespace

void require_readable_config(const local_config::LocalConfig& config) {
    if (const auto& file = config.unreadable_file())
        throw errors::CommandError(errors::FailureLine::console, unreadable_config_line(*file));
}

std::optional<std::int64_t> require_project(const local_config::LocalConfig& config, bool fatal) {
    if (auto id = local_project_id(config)) return id;
    // Reached only without a usable id. In the fatal form an unreadable configuration throws here,
    // so the throw at the end carries the setup remedy; the non-fatal form goes on and prints
    // whichever message fits.
    if (fatal) require_readable_config(config);
    const auto& unreadable = config.unreadable_file();
    const std::string message = unreadable
                                    ? unreadable_config_line(*unreadable)
                                    : "No project linked to this repository. Run [bold]tavrin "
                                      "setup[/bold] or [bold]tavrin project create[/bold] first.";
    if (!fatal) {
        output::info(message);
        return std::nullopt;
    }
    throw errors::CommandError(errors::FailureLine::console, message);
}

api_client::Endpoint require_endpoint(const invocation_context::SessionContext& context,
                                      const Refusal& no_key, bool trim_url) {
    api_client::Endpoint endpoint = context.endpoint();
    if (endpoint.key.empty()) throw errors::CommandError(no_key.line, no_key.message);
    if (trim_url)
        while (endpoint.url.ends_with('/')) endpoint.url.pop_back();
    return endpoint;
}

LinkedEndpoint require_linked_endpoint(const invocation_context::SessionContext& context,
                                       const LinkedChecks& checks) {
    // A configuration that must be left as it is comes first: no project can be linked until
    // it is mended or gone, and `tavrin setup`, the usual remedy for a missing key, refuses it.
    require_readable_config(context.config());
    std::optional<api_client::Endpoint> endpoint;
    if (checks.key_first) endpoint = require_endpoint(context, checks.no_key, checks.trim_url);
    // The dereference relies on the fatal form, which returns an id or throws and so gives no
    // empty result here.
    const std::int64_t project_id = *require_project(context.config(), /*fatal=*/true);
    // Still empty only when the key was not asked for first, so the key is checked once in either
    // order.
    if (!endpoint) endpoint = require_endpoint(context, checks.no_key, checks.trim_url);
    return {project_id, std::move(*endpoint)};
}

bool for_each_markdown_file(const std::filesystem::path& directory, const MarkdownVisitor& visit) {
    namespace fs = std::filesystem;
    // A cached folder or document is never read through a link.
    const repository_files::RepositoryFiles files(paths::repository_root_of(directory));
    const auto listed = files.list(directory);
    // Both the listing's own result and the value inside it must be present. A directory that
    // lists but has no ".md" entry still returns true, with no visit.
    if (!listed || !*listed) return false;
    std::vector<std::string> names;
    for (const repository_files::Entry& entry : **listed)
        if (entry.name.ends_with(".md")) names.push_back(entry.name);
    // Sorting makes the visits independent of the order the listing gives. Capitals come before
    // small letters, so "B.md" is visited before "a.md".
    std::ranges::sort(names);
    for (const std::string& name : names) {
        const fs::path path = directory / name;
        auto raw = files.read(path, bounded_file::DOCUMENT_MAX_BYTES);
        // The tests run left to right because each dereference needs the one before it. A bad file
        // is skipped alone and the loop goes on.
        if (!raw || !*raw || !text::is_valid_utf8(**raw)) continue;
        // Only the last extension goes: "a.b.md" is visited as "a.b". A file named just ".md"
        // keeps its whole name, as a leading dot starts no extension.
        visit(path.stem().native(), text::normalize_newlines(**raw));
    }
    return true;
}

bool has_inactive_status(const Value& entry) {
    const Value* status = entry.get("status");
    if (status == nullptr) return false;
    const std::string lowered = text::lower(str(*status));
    return std::ranges::find(INACTIVE_RULE_STATUSES, lowered) != INACTIVE_RULE_STATUSES.end();
}

std::vector<SemanticRule> collect_semantic_rules(const Map& rules) {
    constexpr std::array<std::string_view, 3> judged{"principle", "adr", "check"};
    std::vector<SemanticRule> collected;
    // Keyed by rule type and key together, so "checks" and "invariants", both of type "check",
    // share one set of names, while a principle and an ADR may use the same key.
    std::set<std::pair<std::string, std::string>, std::less<>> taken;
    for (const auto& [section, rule_type] : RULE_SECTION_ORDER) {
        if (std::ranges::find(judged, rule_type) == judged.end()) continue;
        const Value* entries = rules.find(section);
        if (entries == nullptr || !entries->is_map()) continue;
        for (const auto& [key, entry] : entries->as_map()) {
            // The key is claimed before the status is looked at. A deprecated rule "x" in "checks"
            // therefore also blocks an active "x" in "invariants"; swapping these two lines would
            // bring the legacy rule back.
            if (!taken.emplace(std::string(rule_type), key).second) continue;
            if (has_inactive_status(entry)) continue;
            // Starting from the key guarantees a label when neither the description nor the title
            // holds a usable text.
            std::string label = key;
            if (entry["description"].truthy())
                label = str(entry["description"]);
            else if (entry["title"].truthy())
                label = str(entry["title"]);
            collected.push_back({key, std::string(rule_type), std::move(label)});
        }
    }
    return collected;
}

namespace {

// The text a rule entry holds under `key`, or "" when it holds nothing there.
std::string entry_text(const Value& entry, std::string_view key) {
    const Value* value = entry.get(key);
    return value && value->truthy() ? str(*value) : std::string();
}

std::string section_heading(std::string_view section) {
    std::string heading(section);
    // Only ASCII small letters are changed, whatever the locale: "adrs" becomes "Adrs".
    if (!heading.empty() && heading[0] >= 'a' && heading[0] <= 'z') heading[0] -= 'a' - 'A';
    return heading;
}

std::string rule_line(const std::string& key, const Value& entry) {
    std::string label = entry.is_map() ? entry_text(entry, "title") : std::string();
    // A title that only repeats the key says nothing; the description does.
    if (label.empty() || label == key)
        label = entry.is_map() ? entry_text(entry, "description") : str(entry);
    std::string line = "  [dim]" + std::string(output::GLINT) + "[/dim] " + output::escape(key);
    // The label is compared with the key again because the fallback, a description or a plain
    // entry's own text, may repeat it too. The key then stands alone.
    if (!label.empty() && label != key) line += " [dim]\u2014 " + output::escape(label) + "[/dim]";
    // Retired rules stay in the listing, marked with their status as it was written, since only
    // the test lower-cases it.
    if (has_inactive_status(entry))
        line += " [dim](" + output::escape(entry_text(entry, "status")) + ")[/dim]";
    return line;
}

}  // namespace

std::string format_declarative_rules(const Map& rules) {
    std::string text;
    for (const auto& [section, rule_type] : RULE_SECTION_ORDER) {
        const Value* entries = rules.find(section);
        // Skipping empty sections before anything is written lets an empty text at the end mean
        // that no section held a rule.
        if (entries == nullptr || !entries->is_map() || entries->as_map().empty()) continue;
        // Each rule line already ends in a line break, so one more leaves a blank line between
        // sections and none above the first.
        if (!text.empty()) text += "\n";
        text += "[bold]" + section_heading(section) + "[/bold] [dim](" +
                std::to_string(entries->as_map().size()) + ")[/dim]\n";
        for (const auto& [key, entry] : entries->as_map()) text += rule_line(key, entry) + "\n";
    }
    return text.empty() ? "No rules defined." : text;
}

std::string render_rule_detail(std::string_view rule_type, std::string_view key,
                               const Value& entry) {
    const bool is_map = entry.is_map();
    std::string title = is_map ? entry_text(entry, "title") : std::string();
    if (title.empty()) title = std::string(key);
    std::string text = "[bold]" + output::escape(title) + "[/bold]\n";
    text += "[dim]Type:[/dim] " + output::escape(rule_type) + "\n";
    const std::string status = is_map ? entry_text(entry, "status") : std::string();
    text += "[dim]Status:[/dim] " + output::escape(status.empty() ? "active" : status) + "\n";
    // An entry that is not a map supplies its whole text here. With key "tabs" and entry "Use
    // tabs", the title is "tabs", the status "active" and the body "Use tabs".
    const std::string description = is_map ? entry_text(entry, "description") : str(entry);
    if (!description.empty()) text += "\n" + output::escape(description) + "\n";
    if (!is_map) return text;
    // Each label has two spellings of its key, tried in order; a field with one spelling repeats
    // it so that all rows have the same type. "command_pattern" is read only when "commandPattern"
    // gives no text.
    for (const auto& [label, keys] :
         {std::pair{"Rationale", std::array<std::string_view, 2>{"rationale", "rationale"}},
          std::pair{"Command pattern",
                    std::array<std::string_view, 2>{"commandPattern", "command_pattern"}},
          std::pair{"Enforcement",
                    std::array<std::string_view, 2>{"enforcement", "enforcement"}}}) {
        std::string value = entry_text(entry, keys[0]);
        if (value.empty()) value = entry_text(entry, keys[1]);
        if (!value.empty())
            text += "\n[dim]" + std::string(label) + ":[/dim] " + output::escape(value) + "\n";
    }
    return text;
}

}  // namespace tavrin::cached_views
