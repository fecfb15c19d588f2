/*
 * Reads the project link out of the repository-local configuration and flattens the cached rules
 * into one list of semantic rules. The guard for a missing link builds on the id lookup and adds
 * the console message and the exit. The rule collection walks the sections in a fixed order and
 * leaves out entries whose status marks them inactive.
 */
#include "tavrin/commands/cached_views.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "tavrin/display/output.hpp"
#include "tavrin/services/accounts.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/pyrepr.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::cached_views {

std::optional<std::int64_t> local_project_id(const Map& config) {
    const Value* id = config.find("project_id");
    if (id == nullptr) return std::nullopt;
    const std::optional<std::int64_t> value = accounts::numeric_project_id(*id);
    // Zero is tested after the conversion, so the text "0" and the float 0.0 link nothing, just
    // like the integer 0.
    return value && *value != 0 ? value : std::nullopt;
}

std::optional<std::int64_t> require_project(const Map& config, bool fatal) {
    if (auto id = local_project_id(config)) return id;
    const std::string message =
        "No project linked to this repository. Run [bold]tavrin "
        "setup[/bold] or [bold]tavrin project create[/bold] first.";
    if (!fatal) {
        output::info(message);
        return std::nullopt;
    }
    output::error(message);
    throw errors::Exit(1);
}

// The status is compared in lower case, and an entry without one counts as active.
bool has_inactive_status(const Value& entry) {
    const Value* status = entry.get("status");
    if (status == nullptr) return false;
    const std::string lowered = text::lower(str(*status));
    return std::ranges::find(INACTIVE_RULE_STATUSES, lowered) != INACTIVE_RULE_STATUSES.end();
}

std::vector<SemanticRule> collect_semantic_rules(const Map& rules) {
    constexpr std::array<std::string_view, 3> judged{"principle", "adr", "check"};
    std::vector<SemanticRule> collected;
    std::set<std::pair<std::string, std::string>, std::less<>> taken;
    for (const auto& [section, rule_type] : RULE_SECTION_ORDER) {
        if (std::ranges::find(judged, rule_type) == judged.end()) continue;
        const Value* entries = rules.find(section);
        if (entries == nullptr || !entries->is_map()) continue;
        for (const auto& [key, entry] : entries->as_map()) {
            // The key is claimed before the status test, so an inactive entry still keeps a later
            // section from adding a rule of the same type and key.
            if (!taken.emplace(std::string(rule_type), key).second) continue;
            if (has_inactive_status(entry)) continue;
            // The label falls back from description to title to the key itself, so it is empty
            // only if the key is.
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

}  // namespace tavrin::cached_views
