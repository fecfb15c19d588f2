/*
 * Prints an impact view as console markup: touched elements with their files, triggered rules,
 * unmapped files and a closing line of totals. The entry point fixes the order of the blocks and
 * the empty lines between them, and each helper prints its own part without changing the view.
 * Texts taken from the data are escaped before they join the markup, because a square bracket in a
 * path or label could otherwise be read as a tag.
 */
#include "tavrin/commands/cached_views_impact.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

#include "tavrin/display/output.hpp"
#include "tavrin/utils/pyrepr.hpp"

namespace tavrin::cached_views {
namespace {

// A status letter in the colour a person reads it by; blank space when the path has none.
std::string status_mark(const Map* file_statuses, const std::string& path) {
    const Value* status = file_statuses ? file_statuses->find(path) : nullptr;
    // Two blanks are as wide as a one-letter mark and its space, so paths with and without a
    // status line up.
    if (status == nullptr || !status->is_string()) return "  ";
    const std::string& letter = status->as_string();
    // "A" is green and "D" is red; every other letter, such as "M", is yellow.
    std::string_view colour = letter == "A" ? "green" : letter == "D" ? "red" : "yellow";
    return "[" + std::string(colour) + "]" + output::escape(letter) + "[/" + std::string(colour) +
           "] ";
}

std::string path_line(const Map* file_statuses, const std::string& path, int indent) {
    // The indent must not be negative: the cast would turn -1 into an enormous length.
    return std::string(static_cast<std::size_t>(indent), ' ') + status_mark(file_statuses, path) +
           output::escape(path);
}

std::string count_label(std::size_t count) { return "[dim](" + std::to_string(count) + ")[/dim]"; }

void print_facts(const output::Console& console, const Map* relevant_facts,
                 const std::string& dot_path) {
    const Value* facts = relevant_facts ? relevant_facts->find(dot_path) : nullptr;
    // No facts map, no entry for this element and an entry that is not a list all print nothing.
    if (facts == nullptr || !facts->is_list()) return;
    for (const Value& fact : facts->as_list())
        console.print("      [dim]" + std::string(output::GLINT) + " " + output::escape(str(fact)) +
                      "[/dim]");
}

void print_elements(const output::Console& console, const ImpactView& impact,
                    const ImpactOptions& options) {
    // Pointers are sorted instead of entries, which spares copying the path sets; they stay valid
    // because the view is not changed while it is printed.
    std::vector<const helvane::OrderedTextMap<helvane::PathSet>::Entry*> elements;
    for (const auto& entry : impact.touched) elements.push_back(&entry);
    std::ranges::sort(elements, {}, [](const auto* entry) { return entry->first; });
    console.print("[bold]Elements[/bold] " + count_label(elements.size()));
    for (const auto* entry : elements) {
        const std::string& dot_path = entry->first;
        console.print(
            "  [cyan]" + std::string(output::SPARK) + "[/cyan] [bold]" +
            output::escape(helvane::get_element_display_name(dot_path, impact.state_data)) +
            "[/bold] [dim](" + output::escape(dot_path) + ")[/dim]");
        // A file that belongs to two elements is listed under both, although the footer counts it
        // once.
        for (const std::string& path : entry->second)
            console.print(path_line(options.file_statuses, path, 4));
        if (options.verbose) print_facts(console, options.relevant_facts, dot_path);
    }
}

void print_rules(const output::Console& console, const ImpactView& impact) {
    // No triggered rules has two meanings: without a rules cache the reader is told to sync, while
    // with one nothing applied and the block stays silent.
    if (impact.triggered_rules.empty()) {
        if (!impact.has_rules)
            console.print(
                "[dim]No rules cache: run [bold]tavrin sync[/bold] to see which rules "
                "apply.[/dim]");
        return;
    }
    std::vector<const helvane::RuleRef*> rules;
    for (const auto& [slug, rule] : impact.triggered_rules) rules.push_back(&rule);
    // Rules that share a slug keep the order they have in the view, so the output is the same on
    // each run over the same view.
    std::ranges::stable_sort(rules, {}, &helvane::RuleRef::slug);
    console.print("[bold]Rules[/bold] " + count_label(rules.size()));
    for (const helvane::RuleRef* rule : rules) {
        std::string type = rule->type;
        // The parameter is an unsigned char because toupper is undefined for negative values,
        // which a plain char can hold for bytes outside ASCII.
        std::ranges::transform(type, type.begin(), [](unsigned char c) { return std::toupper(c); });
        console.print("  [yellow]" + output::escape(type) + ":[/yellow] " +
                      output::escape(rule->label) + " [dim](" + output::escape(rule->slug) +
                      ")[/dim]");
    }
}

void print_unmapped(const output::Console& console, const ImpactView& impact,
                    const ImpactOptions& options) {
    console.print("[bold]Unmapped files[/bold] " + count_label(impact.unmapped.size()));
    for (const std::string& path : impact.unmapped)
        console.print(path_line(options.file_statuses, path, 2));
}

std::size_t file_count(const ImpactView& impact) {
    helvane::PathSet files = impact.unmapped;
    for (const auto& [dot_path, paths] : impact.touched) files.insert(paths.begin(), paths.end());
    return files.size();
}

// Only a count of exactly one takes the singular, so zero reads "0 files".
std::string plural(std::size_t count, std::string_view one, std::string_view many) {
    return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

void print_footer(const output::Console& console, const ImpactView& impact,
                  const ImpactOptions& options) {
    std::string footer =
        plural(file_count(impact), "file", "files") + " " + std::string(output::GLINT) + " " +
        plural(impact.touched.size(), "element", "elements") + " " + std::string(output::GLINT) +
        " " + plural(impact.triggered_rules.size(), "rule", "rules");
    if (options.footer_suffix)
        footer += " " + std::string(output::GLINT) + " " + *options.footer_suffix;
    // The footer is escaped as a whole, so markup in the caller's suffix shows as plain text.
    console.print("[dim]" + output::escape(footer) + "[/dim]");
}

}  // namespace

void render_impact(const output::Console& console, const ImpactView& impact,
                   const ImpactOptions& options) {
    if (options.header) {
        console.print("[bold]" + output::escape(*options.header) + "[/bold]");
        console.print();
    }
    // When only unmapped files exist, neither the notice nor the elements block is printed; the
    // files appear in their own block below.
    if (impact.touched.empty() && impact.unmapped.empty()) {
        console.print("  [dim]No architecture elements touched.[/dim]");
    } else if (!impact.touched.empty()) {
        print_elements(console, impact, options);
    }
    // This repeats the condition under which print_rules prints something. The two must change
    // together, or an empty line would stand without a block or a block without its empty line.
    const bool has_rule_lines = !impact.triggered_rules.empty() || !impact.has_rules;
    if (has_rule_lines) console.print();
    print_rules(console, impact);
    if (!impact.unmapped.empty()) {
        console.print();
        print_unmapped(console, impact, options);
    }
    console.print();
    print_footer(console, impact, options);
    // The hint needs an element or a rule to name, so a change with only unmapped files does not
    // get it.
    if (options.attest_hint && (!impact.touched.empty() || !impact.triggered_rules.empty()))
        console.print(
            "[dim]Name these elements and rules in your attestation: [bold]tavrin "
            "attest --help[/bold][/dim]");
}

}  // namespace tavrin::cached_views
