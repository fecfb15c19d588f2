// `rules show`: without a scope, the repository's cached rules merged with the personal ones
// (after telling the user what state the cache is in); with a scope, the rules one hosted scope
// or the personal tree holds. Both sources are converted to public records for `--json` and the
// filters, and kept sectioned for the terminal views.

#include <algorithm>
#include <array>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/commands/common/cached_views.hpp"
#include "tavrin/commands/rules/rules_cmd.hpp"
#include "tavrin/config/personal_tree.hpp"
#include "tavrin/core/context_target.hpp"
#include "tavrin/core/invocation_context.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/protocol/api_client.hpp"
#include "tavrin/services/context_refresh/refresh_result.hpp"
#include "tavrin/services/personal_merge.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::rules_cmd {

namespace fs = std::filesystem;

namespace {

// One name accepted by `--category` and the sections of the rules document it draws from.
// `show_category` merges the entries of both sections and renders them under the first.
struct Category {
    std::string_view name;
    std::array<std::string_view, 2> sections;  // the first presents the category; "" for none
};

// Singular and plural spellings are separate rows, and names are in lower case because
// `show_category` lowers its argument before the exact lookup. Paired kinds share a row's
// sections: `invariant` gives the same result as `check`, the entries of `checks` and `invariants`
// under `checks`.
constexpr std::array<Category, 13> CATEGORIES{{
    {"principle", {"principles", ""}},
    {"principles", {"principles", ""}},
    {"process", {"process", ""}},
    {"adr", {"adrs", ""}},
    {"adrs", {"adrs", ""}},
    {"check", {"checks", "invariants"}},
    {"checks", {"checks", "invariants"}},
    {"constraint", {"constraints", "guardrails"}},
    {"constraints", {"constraints", "guardrails"}},
    {"invariant", {"checks", "invariants"}},
    {"invariants", {"checks", "invariants"}},
    {"guardrail", {"constraints", "guardrails"}},
    {"guardrails", {"constraints", "guardrails"}},
}};

// The public record's keys that the sectioned entry spells its own way or leaves out.
constexpr std::array<std::string_view, 9> SECTION_ENTRY_SKIPPED{
    "id",   "owningScope", "scopeId", "metadata", "ruleType",
    "name", "description", "status",  "rationale"};

// Shared by the two points in `repository_rules` that can find the cache unusable, so the user
// gets the same advice whichever one notices.
constexpr std::string_view RUN_SYNC_UNREADABLE =
    "Rules cache is unreadable. Run [bold]tavrin sync[/bold] to repair it.";

using text::given;

// The reverse of the lookup in `flatten_rule_sections`: from a rule type to the first section in
// the reading order that carries it.
std::string_view section_of(std::string_view rule_type) {
    for (const auto& [section, type] : cached_views::RULE_SECTION_ORDER)
        if (type == rule_type) return section;
    // A type that no section carries is filed under `checks`, so the rule stays in the sectioned
    // view instead of being lost.
    return "checks";
}

// A value the public record refuses ends the command with its reason.
json_contract::Model checked_public_rule(const Map& raw, std::string_view default_scope,
                                         const Value& default_scope_id) {
    // One refused value ends a scoped listing as a whole, whereas `flatten_rule_sections` passes
    // over the single entry and keeps the rest.
    try {
        return public_rule(raw, default_scope, default_scope_id);
    } catch (const json_contract::ValidationError& error) {
        throw errors::CommandError(error.what());
    }
}

// Each mapping section of `document` in order; each mapping entry copied with `stamp` applied.
template <typename Stamp>
Map stamped_sections(const Map& document, Stamp stamp) {
    // The result is a fresh document and `document` is left untouched. Sections that are not maps
    // are left out of it.
    Map result;
    for (const auto& [section, entries] : document) {
        if (!entries.is_map()) continue;
        Map copied;
        for (const auto& [key, entry] : entries.as_map()) {
            if (!entry.is_map()) {
                // An entry that is plain text has no fields to stamp. It is kept as it is, and
                // `flatten_rule_sections` later takes its text as the description.
                copied.set(key, entry);
                continue;
            }
            Map stamped = entry.as_map();
            stamp(stamped);
            copied.set(key, std::move(stamped));
        }
        result.set(section, std::move(copied));
    }
    return result;
}

// The repository's cached rules, after reporting the cache's health; ends the command when
// there is no usable cache.
Map repository_rules(const repository_files::RepositoryFiles& files,
                     const local_config::LocalConfig& config) {
    // The checks run from the most basic to the most specific, so that a missing file gets advice
    // of its own. An error while testing for the file counts as missing too, since the
    // `error_code` overload returns false.
    const fs::path cache_dir = paths::platform_dir(files.root());
    if (std::error_code ignored; !fs::exists(cache_dir / paths::RULES_FILE, ignored))
        throw errors::CommandError(errors::FailureLine::console,
                                   "No rules cached. Run [bold]tavrin sync[/bold].");
    const context_refresh::RulesCacheState state = context_refresh::read_rules_cache_state(files);
    if (state.unreadable)
        throw errors::CommandError(errors::FailureLine::console, RUN_SYNC_UNREADABLE);
    // A failed fetch is not fatal: the rules already cached are still listed, after a warning.
    if (state.fetch_failed())
        output::warning(
            "The last sync could not reach tavrin \u2014 these rules may be out of date.");
    // Read with the default `refuse_file`, so bytes that are not UTF-8 end the command with the
    // sync hint, where the hooks would skip the affected entries and go on.
    std::optional<Map> document;
    try {
        document = read_rules_cache(files);
    } catch (const std::exception&) {
        // Changed or grown past its bound since the state was read: still unusable.
        throw errors::CommandError(errors::FailureLine::console, RUN_SYNC_UNREADABLE);
    }
    // A cache whose root is not a map counts as holding no rules, so the personal rules can still
    // be listed.
    if (!document) return Map{};
    const Value& project_id = config.project_id();
    // Only absent keys are filled in, so an entry that states its own source or scope id keeps it.
    // The personal rules are stamped differently: their source is overwritten.
    return stamped_sections(*document, [&](Map& entry) {
        if (!entry.contains("source")) entry.set("source", "project");
        if (!entry.contains("scopeId")) entry.set("scopeId", project_id);
    });
}

// Two forms of the same rules. `items` is what the filters narrow, what `--json` prints and what
// `show` tests for emptiness; `sections` is keyed for lookup and rendering.
struct Listing {
    List items;        // public records, in source order
    Map sections;      // what the terminal views render
    bool unqualified;  // the repository cache with the personal rules
    bool linked;       // the configuration names a project (unqualified listing only)
};

std::optional<Listing> unqualified_listing(bool as_json) {
    // JSON output asks for quiet, so the explanation for having no rules is not printed; `show`
    // then emits an empty list instead.
    detail::AutoRules auto_rules = detail::legacy_auto_rules(as_json);
    if (!auto_rules.document) return std::nullopt;
    const bool linked = auto_rules.config.linked();
    // This must run before the document is moved into the listing: it also erases the entries it
    // cannot convert, which keeps `items` and `sections` in step. Without a linked project no
    // repository rules were read, so `personal` is the fitting default scope.
    List items = detail::flatten_rule_sections(
        *auto_rules.document, linked ? "project" : "personal", auto_rules.config.project_id());
    // In a linked repository the JSON form leaves out the personal rules, while the terminal views
    // still show them merged in.
    if (as_json && linked)
        std::erase_if(items, [](const Value& item) { return item["owningScope"] == "personal"; });
    return Listing{std::move(items), std::move(*auto_rules.document), true, linked};
}

// Fetches the raw rules of a hosted scope, passing the category and status on to the service.
// `apply_filters` tests both again on the converted records.
List hosted_raw_rules(const context_target::ContextTarget& target, const ShowOptions& options) {
    const std::optional<api_client::Id> scope_id = api_client::to_optional_id(target.scope_id);
    api_client::RulesFilter filter;
    if (given(options.category)) filter.rule_type = options.category;
    if (given(options.status)) filter.status = options.status;
    Value answer;
    // Any failure of the request becomes a command error carrying its message, so it cannot be
    // mistaken for a scope without rules.
    try {
        answer = api_client::fetch_scoped_rules(target.scope, scope_id, target.endpoint(), filter);
    } catch (const std::exception& error) {
        throw errors::CommandError(error.what());
    }
    // An answer without a `rules` list counts as no rules, not as an error.
    if (!answer.is_map()) return {};
    const Value* rules = answer.as_map().find("rules");
    if (rules == nullptr || !rules->is_list()) return {};
    return rules->as_list();
}

// Lists one explicit scope. The personal tree and the service both supply raw rules, which take
// the same path from here: conversion to public records first, then sections built from those
// records.
Listing scoped_listing(const ShowOptions& options) {
    const context_target::ContextTarget target = context_target::resolve_context_target(
        options.scope,
        {.local = options.local, .team_id = options.team_id, .system_id = options.system_id});
    const List raw = target.scope == "personal" ? personal_tree::personal_rules_as_list()
                                                : hosted_raw_rules(target, options);
    List items;
    for (const Value& rule : raw) {
        // A malformed element is skipped with a DEBUG line, but a map with a refused value ends
        // the command through `checked_public_rule`.
        if (!rule.is_map()) {
            log::debug("rules show: skipped a rule that is not a mapping");
            continue;
        }
        items.push_back(checked_public_rule(rule.as_map(), target.scope, target.scope_id).dump());
    }
    // Built before the return statement, because `items` is moved away there.
    Map sections = detail::rules_sections(items);
    return Listing{std::move(items), std::move(sections), false, false};
}

// Each filter that was given removes the items that do not match it, so several together keep only
// items that satisfy them all. Comparisons are exact, including case.
void apply_filters(Listing& listing, const ShowOptions& options) {
    if (given(options.status))
        std::erase_if(listing.items,
                      [&](const Value& item) { return item["status"] != *options.status; });
    // For an unqualified listing the category is left to `show_category`, which resolves the name
    // through `CATEGORIES` to sections.
    if (given(options.category) && !listing.unqualified)
        std::erase_if(listing.items,
                      [&](const Value& item) { return item["ruleType"] != *options.category; });
    if (given(options.rule_id))
        std::erase_if(listing.items, [&](const Value& item) {
            // A rule is removed only when both its id and its slug differ, so either one selects
            // it.
            return item["id"] != *options.rule_id && item["metadata"]["slug"] != *options.rule_id;
        });
}

// An empty list is valid input and still produces a document, which is how `show` answers `--json`
// when there is no listing.
void emit_rules(List rules) {
    json_contract::emit(
        json_contract::build(json_contract::ModelId::RulesData, Map{{"rules", std::move(rules)}}));
}

// The rendered bodies carry console markup, so they are printed as markup and not parsed as
// Markdown. Text from the user placed in titles and messages is escaped for the same reason.
const output::SectionOptions MARKUP_BODY{.is_markdown = false, .markup = true};

// Looks `rule_id` up as a section key, section by section in the reading order. If two sections
// hold the same key, the first one is shown and the search stops.
void show_single_rule(const Map& data, const std::string& rule_id) {
    for (const auto& [section, rule_type] : cached_views::RULE_SECTION_ORDER) {
        const Value* entries = data.find(section);
        if (entries == nullptr || !entries->is_map()) continue;
        const Value* entry = entries->as_map().find(rule_id);
        if (entry == nullptr) continue;
        output::section_display("Rule: " + output::escape(rule_id),
                                cached_views::render_rule_detail(rule_type, rule_id, *entry),
                                MARKUP_BODY);
        return;
    }
    // `repr` comes first and the escape last, so that brackets in the quoted id are printed
    // literally instead of being read as markup.
    output::error("Rule not found: " + output::escape(repr(Value(rule_id))));
    output::info("Run [bold]tavrin rules show[/bold] to list available rules.");
    throw errors::Exit(1);
}

// For example, `Guardrail` is lowered to `guardrail`, whose row names `constraints` and
// `guardrails`; the entries of both are merged and rendered under `constraints`. An unknown name
// ends the command with status 1.
void show_category(const Map& data, const std::string& category) {
    const std::string lowered = text::lower(category);
    const auto found = std::ranges::find(CATEGORIES, lowered, &Category::name);
    if (found == CATEGORIES.end()) {
        output::error("Unknown category: " + output::escape(category));
        output::info("Available categories: principle, process, adr, check, constraint");
        throw errors::Exit(1);
    }
    Map merged;
    for (const std::string_view section : found->sections) {
        // The empty name only fills the second place of a category that has a single section.
        if (section.empty()) continue;
        const Value* entries = data.find(section);
        if (entries == nullptr || !entries->is_map()) continue;
        for (const auto& [key, entry] : entries->as_map()) merged.set(key, entry);
    }
    const std::string rendered = cached_views::format_declarative_rules(
        Map{{std::string(found->sections[0]), std::move(merged)}});
    // This recognises an empty result by the renderer's own wording, so the two texts must change
    // together; otherwise the general message would appear in a titled section instead of the line
    // naming the category.
    if (text::strip(rendered) == "No rules defined.") {
        output::info("No " + output::escape(category) + " rules defined.");
        return;
    }
    output::section_display("Rules: " + output::escape(category), rendered, MARKUP_BODY);
}

void show_listing(const Map& sections) {
    output::section_display("Project Rules", cached_views::format_declarative_rules(sections),
                            MARKUP_BODY);
}

}  // namespace

namespace detail {

// Each item must be a map, as the dumped public records are. The record's `name` becomes the
// entry's `title`, and keys outside `SECTION_ENTRY_SKIPPED` are copied unchanged.
Map rules_sections(const List& items) {
    Map view;
    for (const Value& item : items) {
        const Map& record = item.as_map();
        Map entry{{"title", item["name"]},
                  {"description", item["description"]},
                  {"status", item["status"]},
                  {"rationale", item["rationale"]}};
        for (const auto& [key, value] : record)
            if (std::ranges::find(SECTION_ENTRY_SKIPPED, key) == SECTION_ENTRY_SKIPPED.end())
                entry.set(key, value);
        const Value& slug = item["metadata"]["slug"];
        const std::string key = slug.truthy() ? str(slug) : str(item["id"]);
        // The section is created by the first rule that belongs to it, so the view has no empty
        // sections.
        Value& section = view.member(section_of(str(item["ruleType"])));
        if (!section.is_map()) section = Map{};
        section.as_map().set(key, std::move(entry));
    }
    return view;
}

List flatten_rule_sections(Map& data, std::string_view default_scope,
                           const Value& default_scope_id) {
    List items;
    for (const auto& [section, rule_type] : cached_views::RULE_SECTION_ORDER) {
        Value* entries = data.find(section);
        if (entries == nullptr || !entries->is_map()) continue;
        // Refused keys are collected and erased after the loop, because erasing one inside it
        // would disturb the map being iterated.
        std::vector<std::string> unreadable;
        for (const auto& [key, entry] : entries->as_map()) {
            // An entry that is not a map is read as a bare description: key `use-tabs` with the
            // text `Indent with tabs` becomes a rule with that slug and that description.
            const Map fields = entry.is_map() ? entry.as_map() : Map{{"description", str(entry)}};
            // The key and the section supply the slug and rule type first; the entry's own fields
            // are set afterwards, so a value stated in the entry takes precedence.
            Map raw{{"slug", key}, {"ruleType", rule_type}};
            for (const auto& [name, value] : fields) raw.set(name, value);
            // An empty source falls back to the default scope, but a `scopeId` that is present is
            // passed on even when empty. Only an absent one takes the default.
            const Value* source = fields.find("source");
            const std::string scope =
                source && source->truthy() ? str(*source) : std::string(default_scope);
            const Value* scope_id = fields.find("scopeId");
            try {
                items.push_back(
                    public_rule(raw, scope, scope_id ? *scope_id : default_scope_id).dump());
            } catch (const json_contract::ValidationError& error) {
                skip_rules_entry(scope == "personal" ? "personal rules" : "rules cache", section,
                                 key, error.what());
                unreadable.push_back(key);
            }
        }
        for (const std::string& key : unreadable) entries->as_map().erase(key);
    }
    return items;
}

AutoRules legacy_auto_rules(bool quiet) {
    // The source is overwritten even if the file states another, so a personal rule cannot pass as
    // a project rule when `flatten_rule_sections` takes its scope from this field.
    const Map personal = stamped_sections(personal_tree::load_personal_rules(),
                                          [](Map& entry) { entry.set("source", "personal"); });
    // Only local files are read on this path, so no credential is needed.
    const invocation_context::SessionContext context =
        invocation_context::resolve_session({.resolve_credential = false});
    local_config::LocalConfig config = context.config();
    Map repository;
    // The cache is consulted only inside a linked repository. Elsewhere a missing cache is no
    // error, and the personal rules are listed alone.
    if (context.in_repo() && config.linked())
        repository = repository_rules(context.files(), config);
    Map merged = personal_merge::merge_rule_sections(personal, repository);
    // A linked project gets a document even when it is empty, so the caller can tell a project
    // without rules from having no project and no personal rules, which yields none.
    if (!merged.empty() || config.linked()) return {std::move(merged), std::move(config)};
    if (!quiet) cached_views::require_project(config);
    return {std::nullopt, std::move(config)};
}

}  // namespace detail

void show(const ShowOptions& options) {
    // Refused before anything is read or fetched.
    if (given(options.rule_id) && given(options.category))
        throw errors::UsageError("Cannot combine a rule id with --category.");
    // `--local` makes the request explicit even with the scope left at `auto`, so it goes to
    // `scoped_listing`.
    const bool unqualified = options.scope == "auto" && !options.local;
    std::optional<Listing> listing =
        unqualified ? unqualified_listing(options.as_json) : scoped_listing(options);
    if (!listing) {
        if (options.as_json) emit_rules({});
        return;
    }
    apply_filters(*listing, options);
    if (options.as_json) {
        emit_rules(std::move(listing->items));
        return;
    }
    // Handled before the test for emptiness, so an unknown id is reported as not found with status
    // 1 instead of ending normally with the general message.
    if (given(options.rule_id)) return show_single_rule(listing->sections, *options.rule_id);
    if (listing->items.empty()) {
        if (listing->unqualified && listing->linked) return show_listing(listing->sections);
        output::info("No rules found.");
        return;
    }
    if (given(options.category)) return show_category(listing->sections, *options.category);
    show_listing(listing->sections);
}

}  // namespace tavrin::rules_cmd
