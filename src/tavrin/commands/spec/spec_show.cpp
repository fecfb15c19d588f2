// `spec show` and its hidden twin `spec list`: the project's domain specs, live from the hosted
// service for a person, or as a contract line from the local spec cache for tooling. The JSON
// forms fill the cache at most once per run and answer `available` false with a reason rather
// than failing, so that the desktop app can poll them offline.

#include <algorithm>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavrin/commands/common/cached_views.hpp"
#include "tavrin/commands/common/json_contract.hpp"
#include "tavrin/commands/spec/spec_cmd.hpp"
#include "tavrin/core/api_credentials.hpp"
#include "tavrin/core/invocation_context.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/protocol/api_client.hpp"
#include "tavrin/services/context_cache/cache_readers.hpp"
#include "tavrin/services/context_cache/hydrate.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/value.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::spec_cmd {

namespace {

namespace fs = std::filesystem;

Value optional_text(const std::optional<std::string>& text) {
    return text ? Value(*text) : Value();
}

// ---- tooling: contract lines from the spec cache ---------------------------------------------

// The desktop app shows the freshest specs first; entries without a time go last, each group
// keeping the cache's order.
std::vector<context_cache::SpecListing> newest_first(
    std::vector<context_cache::SpecListing> listing) {
    std::ranges::stable_sort(listing, [](const auto& left, const auto& right) {
        if (!left.updated_at || !right.updated_at)
            return left.updated_at.has_value() && !right.updated_at;
        return *left.updated_at > *right.updated_at;
    });
    return listing;
}

using invocation_context::SessionContext;

void list_specs_json(const SessionContext& context) {
    std::vector<context_cache::SpecListing> listing =
        context_cache::list_cached_specs(context.files());
    if (listing.empty() && context_cache::hydrate_specs_cache(context.files(), context.config()))
        listing = context_cache::list_cached_specs(context.files());

    if (listing.empty()) {
        const char* reason = context.config().linked() ? "not_synced" : "no_project";
        return json_contract::emit(json_contract::build(
            json_contract::ModelId::SpecListData, {{"available", false}, {"reason", reason}}));
    }
    List specs;
    for (const context_cache::SpecListing& entry : newest_first(std::move(listing)))
        specs.push_back(json_contract::build(
            json_contract::ModelId::SpecSummary,
            {{"domain", entry.domain}, {"updated_at", optional_text(entry.updated_at)}}));
    json_contract::emit(json_contract::build(json_contract::ModelId::SpecListData,
                                             {{"available", true}, {"specs", std::move(specs)}}));
}

// Why a domain is missing: without a project nothing could be fetched; with one, a resolvable
// key means the service was asked and does not have it. The key is resolved only here, where
// the answer depends on it.
const char* missing_spec_reason(const SessionContext& context) {
    if (!context.config().linked()) return "no_project";
    return api_credentials::resolve_api_context(context.require_root(), context.config())
                   .key.empty()
               ? "not_synced"
               : "not_found";
}

void show_spec_json(const SessionContext& context, const std::string& domain) {
    context_cache::CachedText spec = context_cache::read_cached_spec(context.files(), domain);
    if (!spec.content &&
        context_cache::hydrate_specs_cache(context.files(), context.config(), domain))
        spec = context_cache::read_cached_spec(context.files(), domain);

    if (!spec.content)
        return json_contract::emit(json_contract::build(
            json_contract::ModelId::SpecShowData,
            {{"available", false}, {"domain", domain}, {"reason", missing_spec_reason(context)}}));
    json_contract::emit(json_contract::build(json_contract::ModelId::SpecShowData,
                                             {{"available", true},
                                              {"domain", domain},
                                              {"content", *spec.content},
                                              {"updated_at", optional_text(spec.updated_at)}}));
}

// ---- a person: live from the hosted service ---------------------------------------------------

using LiveProject = cached_views::LinkedEndpoint;

// The key is checked before the project, so a missing key is what the user hears first.
LiveProject require_live_project(const SessionContext& context) {
    return cached_views::require_linked_endpoint(
        context, {.no_key = {"No API key found — run tavrin setup or set TAVRIN_API_KEY",
                             errors::FailureLine::console},
                  .key_first = true});
}

errors::CommandError fetch_failure(std::string_view what, const std::exception& error) {
    return {errors::FailureLine::console,
            "Failed to fetch " + std::string(what) + ": " + output::escape(error.what())};
}

// The service's entries; an answer of another shape is an error of the fetch.
List fetch_spec_entries(const LiveProject& live) {
    const Value answer =
        api_client::fetch_specs_list(live.endpoint, api_client::Id(live.project_id));
    if (!answer.is_map()) throw std::runtime_error("the specs list is not a JSON object");
    const Value* specs = answer.get("specs");
    if (specs == nullptr || specs->is_null()) return {};
    if (!specs->is_list()) throw std::runtime_error("the specs list's \"specs\" is not a list");
    for (const Value& entry : specs->as_list())
        if (!entry.is_map()) throw std::runtime_error("a specs list entry is not a JSON object");
    return specs->as_list();
}

void show_index(const SessionContext& context) {
    const LiveProject live = require_live_project(context);
    List entries;
    try {
        entries = fetch_spec_entries(live);
    } catch (const std::exception& error) {
        throw fetch_failure("specs", error);
    }
    if (entries.empty())
        return output::info("No domain specs found. Run an analysis to generate initial specs.");

    output::Console& console = output::console();
    console.print();
    console.print("  [bold]Domain Specs[/bold]  [dim](" + std::to_string(entries.size()) +
                  " domains)[/dim]");
    console.print();
    // Domains and times are the service's texts: escaped, so a bracket in one prints as sent.
    for (const Value& entry : entries) {
        const Map& members = entry.members();
        console.print("    [cyan]" + output::escape(str(members.value_or("domain", "unknown"))) +
                      "[/cyan]  [dim]" + output::escape(str(members.value_or("updated_at", ""))) +
                      "[/dim]");
    }
    console.print();
    console.print("  [dim]tavrin spec show <domain> to view full spec[/dim]");
}

void show_live_spec(const SessionContext& context, const std::string& domain) {
    const LiveProject live = require_live_project(context);
    std::string content;
    try {
        const Value answer =
            api_client::fetch_spec_content(live.endpoint, api_client::Id(live.project_id), domain);
        if (!answer.is_map()) throw std::runtime_error("the spec is not a JSON object");
        const Value* member = answer.get("content");
        if (member != nullptr && !member->is_null()) content = str(*member);
    } catch (const std::exception& error) {
        throw fetch_failure("spec", error);
    }
    if (content.empty())
        throw errors::CommandError(errors::FailureLine::console,
                                   "No spec found for domain: " + output::escape(domain));
    output::Console& console = output::console();
    console.print();
    // A spec is Markdown written by people: its links, checkboxes and bracketed words must
    // show as written, not be read as console markup.
    console.print_literal(content);
}

}  // namespace

void spec_show(const std::optional<std::string>& domain, bool as_json) {
    // The cached forms fill a missing file through the cache, which resolves its own credential:
    // they resolve none up front.
    const SessionContext context =
        invocation_context::resolve_session({.resolve_credential = !as_json});
    context.require_root();
    if (!domain) {
        if (as_json) return list_specs_json(context);
        return show_index(context);
    }
    if (as_json) return show_spec_json(context, *domain);
    show_live_spec(context, *domain);
}

}  // namespace tavrin::spec_cmd
