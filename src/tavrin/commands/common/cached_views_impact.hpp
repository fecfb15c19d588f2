#pragma once
// The cached-view renderer of a change's impact: the elements a change touches with their
// files and status letters (and, when asked, the facts relevant to the change), the rules that
// apply, the files no element covers, a summary footer and the reminder to attest.

#include <optional>
#include <string>

#include "tavrin/display/output_console.hpp"
#include "tavrin/services/architecture_index/architecture_index.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::cached_views {

struct ImpactView {
    const architecture_index::OrderedTextMap<architecture_index::PathSet>&
        touched;  // element dot path -> paths
    const architecture_index::OrderedTextMap<architecture_index::RuleRef>& triggered_rules;
    const architecture_index::PathSet& unmapped;
    const Value* state_data = nullptr;  // the cached state document, or none
    bool has_rules = false;             // whether a rules cache was loaded
};

struct ImpactOptions {
    std::optional<std::string> header;         // the report's title line
    std::optional<std::string> footer_suffix;  // plain text added to the footer ("plan: x.md")
    bool verbose = false;                      // show the relevant facts of each element
    const Map* relevant_facts = nullptr;       // element dot path -> list of facts
    const Map* file_statuses = nullptr;        // path -> "M", "A" or "D"
    bool attest_hint = false;                  // remind the person to attest what was touched
};

// "✦ Display Name (dot.path)", the line by which every state view names an element.
std::string element_markup(const std::string& dot_path, const Value* state_data);

// "TYPE: label" with the type in capitals, the line by which the state views name a rule.
std::string rule_markup(const architecture_index::RuleRef& rule);

// Prints the whole impact report on `console`. Every path, name, fact and label is escaped.
void render_impact(const output::Console& console, const ImpactView& impact,
                   const ImpactOptions& options = {});

}  // namespace tavrin::cached_views
