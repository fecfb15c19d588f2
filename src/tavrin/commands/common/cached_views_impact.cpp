/*
 * Builds a change's impact report as blocks of finished markup lines and prints them with a blank
 * line between. A section with nothing to say returns an empty block, which the printing loop
 * drops without leaving a gap. Outside text is escaped where it is joined to markup, so the lines
 * go to the console as they are. The blocks read the caller's view and options and change neither.
 */
#include "tavrin/commands/common/cached_views_impact.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

#include "tavrin/display/output.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::cached_views {
namespace {

// A status letter in the colour a person reads it by; blank space when the path has none.
std::string status_mark(const Map* file_statuses, const std::string& path) {
    const Value* status = file_statuses ? file_statuses->find(path) : nullptr;
    // Two blanks take the same width as a letter and the space after it, so paths with and without
    // a status line up.
    if (status == nullptr || !status->is_string()) return "  ";
    const std::string& letter = status->as_string();
    // Only "A" and "D" have colours of their own; "M" and whatever else the map holds turn yellow.
    std::string_view colour = letter == "A" ? "green" : letter == "D" ? "red" : "yellow";
    return "[" + std::string(colour) + "]" + output::escape(letter) + "[/" + std::string(colour) +
           "] ";
}

std::string path_line(const Map* file_statuses, const std::string& path, int indent) {
    // The indent must not be negative, as the cast would turn it into an enormous length. The
    // callers here pass 4 and 2.
    return std::string(static_cast<std::size_t>(indent), ' ') + status_mark(file_statuses, path) +
           output::escape(path);
}

std::string count_label(std::size_t count) { return "[dim](" + std::to_string(count) + ")[/dim]"; }

using Block = std::vector<std::string>;

void append_facts(Block& block, const Map* relevant_facts, const std::string& dot_path) {
    const Value* facts = relevant_facts ? relevant_facts->find(dot_path) : nullptr;
    // A missing map, an element without facts and a value that is not a list all add nothing.
    if (facts == nullptr || !facts->is_list()) return;
    for (const Value& fact : facts->as_list())
        block.push_back("      [dim]" + std::string(output::GLINT) + " " +
                        output::escape(str(fact)) + "[/dim]");
}

Block elements_block(const ImpactView& impact, const ImpactOptions& options) {
    // The notice appears only when there are no unmapped files either. Otherwise the block stays
    // empty and the unmapped list speaks for the change.
    if (impact.touched.empty())
        return impact.unmapped.empty() ? Block{"  [dim]No architecture elements touched.[/dim]"}
                                       : Block{};
    // Pointers into the view's map are sorted instead of its entries, which are const and need no
    // copying. They hold only while that map stays unchanged, as it does through this function.
    std::vector<const architecture_index::OrderedTextMap<architecture_index::PathSet>::Entry*>
        elements;
    for (const auto& entry : impact.touched) elements.push_back(&entry);
    std::ranges::sort(elements, {}, [](const auto* entry) { return entry->first; });
    Block block{"[bold]Elements[/bold] " + count_label(elements.size())};
    for (const auto* entry : elements) {
        const std::string& dot_path = entry->first;
        block.push_back("  " + element_markup(dot_path, impact.state_data));
        for (const std::string& path : entry->second)
            block.push_back(path_line(options.file_statuses, path, 4));
        if (options.verbose) append_facts(block, options.relevant_facts, dot_path);
    }
    return block;
}

Block rules_block(const ImpactView& impact) {
    if (impact.triggered_rules.empty()) {
        // With a rules cache loaded, no triggered rule means that none applies, and the section
        // vanishes. Without one the answer is unknown, so the reader is told how to get it.
        if (impact.has_rules) return {};
        return {
            "[dim]No rules cache: run [bold]tavrin sync[/bold] to see which rules apply.[/dim]"};
    }
    std::vector<const architecture_index::RuleRef*> rules;
    for (const auto& [slug, rule] : impact.triggered_rules) rules.push_back(&rule);
    // Ordered by slug; the stable sort keeps rules with equal slugs in the order the map gave
    // them.
    std::ranges::stable_sort(rules, {}, &architecture_index::RuleRef::slug);
    Block block{"[bold]Rules[/bold] " + count_label(rules.size())};
    for (const architecture_index::RuleRef* rule : rules)
        block.push_back("  " + rule_markup(*rule) + " [dim](" + output::escape(rule->slug) +
                        ")[/dim]");
    return block;
}

Block unmapped_block(const ImpactView& impact, const ImpactOptions& options) {
    if (impact.unmapped.empty()) return {};
    Block block{"[bold]Unmapped files[/bold] " + count_label(impact.unmapped.size())};
    for (const std::string& path : impact.unmapped)
        block.push_back(path_line(options.file_statuses, path, 2));
    return block;
}

std::size_t file_count(const ImpactView& impact) {
    // Works on a copied set so that a path shared by several elements counts once. With a.py and
    // b.py under one element, b.py under another and c.py unmapped, the result is 3, not 4.
    architecture_index::PathSet files = impact.unmapped;
    for (const auto& [dot_path, paths] : impact.touched) files.insert(paths.begin(), paths.end());
    return files.size();
}

std::string plural(std::size_t count, std::string_view one, std::string_view many) {
    // Only 1 takes the singular, so zero reads as "0 files".
    return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

Block footer_block(const ImpactView& impact, const ImpactOptions& options) {
    const std::string separator = " " + std::string(output::GLINT) + " ";
    std::string footer = plural(file_count(impact), "file", "files") + separator +
                         plural(impact.touched.size(), "element", "elements") + separator +
                         plural(impact.triggered_rules.size(), "rule", "rules");
    if (options.footer_suffix) footer += separator + *options.footer_suffix;
    // The joined footer is escaped as a whole, which covers the caller's suffix; markup placed in
    // that suffix would be shown literally.
    Block block{"[dim]" + output::escape(footer) + "[/dim]"};
    // A change that touches only unmapped files gets no reminder, because it has no element or
    // rule to name.
    if (options.attest_hint && (!impact.touched.empty() || !impact.triggered_rules.empty()))
        block.push_back(
            "[dim]Name these elements and rules in your attestation: [bold]tavrin attest "
            "--help[/bold][/dim]");
    return block;
}

}  // namespace

std::string element_markup(const std::string& dot_path, const Value* state_data) {
    return "[cyan]" + std::string(output::SPARK) + "[/cyan] [bold]" +
           output::escape(architecture_index::get_element_display_name(dot_path, state_data)) +
           "[/bold] [dim](" + output::escape(dot_path) + ")[/dim]";
}

std::string rule_markup(const architecture_index::RuleRef& rule) {
    std::string type = rule.type;
    // Taking each byte as unsigned char matters: std::toupper is undefined for the negative values
    // a plain char may hold in non-ASCII text.
    std::ranges::transform(type, type.begin(), [](unsigned char c) { return std::toupper(c); });
    return "[yellow]" + output::escape(type) + ":[/yellow] " + output::escape(rule.label);
}

void render_impact(const output::Console& console, const ImpactView& impact,
                   const ImpactOptions& options) {
    std::vector<Block> blocks;
    if (options.header) blocks.push_back({"[bold]" + output::escape(*options.header) + "[/bold]"});
    blocks.push_back(elements_block(impact, options));
    blocks.push_back(rules_block(impact));
    blocks.push_back(unmapped_block(impact, options));
    blocks.push_back(footer_block(impact, options));
    // Tracks whether a block has been printed, not its position, so empty blocks at the start
    // cause no leading blank line. The separator goes before a block, so none trails the footer.
    bool first = true;
    for (const Block& block : blocks) {
        if (block.empty()) continue;
        if (!first) console.print();
        first = false;
        for (const std::string& line : block) console.print(line);
    }
}

}  // namespace tavrin::cached_views
