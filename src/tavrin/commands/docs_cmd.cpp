// The `docs` group and `docs show`: the merged doc list (repository docs over personal ones),
// one doc's body as stored, their JSON forms, and the canonical project documents.

#include "tavrin/commands/docs_cmd.hpp"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "tavrin/commands/common/cached_views.hpp"
#include "tavrin/commands/common/group_help.hpp"
#include "tavrin/commands/common/json_contract.hpp"
#include "tavrin/config/personal_tree.hpp"
#include "tavrin/core/invocation_context.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/guidance/skill_file.hpp"
#include "tavrin/services/context_cache/cache_readers.hpp"
#include "tavrin/services/context_cache/hydrate.hpp"
#include "tavrin/services/personal_merge.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::docs_cmd {

namespace {

constexpr const char* GROUP_FOOTER = R"(Examples:
    tavrin docs show           # List all docs
    tavrin docs show <name>    # Print one doc's content to stdout
    tavrin docs show --json    # Machine-readable list
)";

// The tag is added by doc_record, rebuilt by find_doc_by_slug and stripped by display_slug, so a
// change here reaches all three: the stem "auth" is stored as "doc:auth" and shown as "auth"
// again.
constexpr std::string_view DOC_PREFIX = "doc:";

// The folders of the cached docs tree, in reading order: hand-placed files first, then the
// project's synced docs before the system's.
constexpr std::string_view DOC_FOLDERS[] = {"", "project", "system"};

// Splits the text into front matter and body, then copies the name and description into the
// record, since both pointers refer into the front matter, which ends with this call. auth.md with
// `name: Login` gives contextType "doc:auth" and name "Login"; without a `name` the name is
// "auth".
Map doc_record(const std::string& stem, std::string text) {
    auto [front_matter, body] = guidance::parse_frontmatter(text);
    const Value* name = front_matter.find("name");
    const Value* description = front_matter.find("description");
    return Map{{"contextType", std::string(DOC_PREFIX) + stem},
               {"content", std::move(body)},
               {"metadata", Map{{"name", name ? *name : Value(stem)},
                                {"description", description ? *description : Value("")}}}};
}

std::string display_slug(const Map& doc) {
    const Value* context_type = doc.find("contextType");
    if (context_type == nullptr) return "?";
    const std::string text = str(*context_type);
    return text.starts_with(DOC_PREFIX) ? text.substr(DOC_PREFIX.size()) : text;
}

// Null covers three cases alike: no metadata, metadata that is not a mapping, and no such key. The
// result points into `doc` and must not outlive it.
const Value* metadata_entry(const Map& doc, std::string_view key) {
    const Value* metadata = doc.find("metadata");
    return metadata && metadata->is_map() ? metadata->as_map().find(key) : nullptr;
}

// The merged list: repository records first, then the personal ones they leave visible.
List docs_list() {
    const List personal = personal_tree::load_personal_docs();
    List repository;
    // Reading cached files needs no credential, so none is resolved. With no repository root, or
    // no cached doc, `repository` stays empty and the merge gets the personal docs alone.
    const invocation_context::SessionContext context =
        invocation_context::resolve_session({.resolve_credential = false});
    if (const std::optional<fs::path>& root = context.repo_root())
        if (std::optional<List> cached = read_docs_from_cache(paths::platform_dir(*root)))
            repository = std::move(*cached);
    return personal_merge::merge_docs(personal, repository);
}

// {"items": docs} as one line in the JSON module's default form: ", " and ": " separators,
// ASCII escapes.
void print_items(const List& docs) {
    std::cout << json::dump(Map{{"items", docs}},
                            {.layout = json::Layout::spaced, .ensure_ascii = true})
              << '\n'
              << std::flush;
}

// A doc's body exactly as stored when piped; at a terminal through the console, which writes
// no control characters.
void print_body(const Map& doc) {
    const Value* content = doc.find("content");
    const std::string body = content ? str(*content) : "";
    const output::Console& out = output::console();
    if (out.is_terminal()) return out.print_literal(body);
    // Writes by length rather than as a C string, so a zero byte in the body does not end the
    // output early.
    std::fwrite(body.data(), 1, body.size(), out.stream());
    std::fputc('\n', out.stream());
    std::fflush(out.stream());
}

}  // namespace

std::optional<List> read_docs_from_cache(const fs::path& cache_dir) {
    List docs;
    // Shared by all the folders, which makes the order of DOC_FOLDERS the order of precedence:
    // with docs/project/auth.md and docs/system/auth.md both present, the second insert of "auth"
    // fails and the system's file is dropped before it is parsed. The empty first folder joins to
    // `docs` itself.
    std::set<std::string, std::less<>> read;
    for (std::string_view folder : DOC_FOLDERS)
        cached_views::for_each_markdown_file(cache_dir / "docs" / folder,
                                             [&](const std::string& stem, std::string text) {
                                                 if (!read.insert(stem).second) return;
                                                 docs.push_back(doc_record(stem, std::move(text)));
                                             });
    if (docs.empty()) return std::nullopt;
    return docs;
}

// List order decides between the two kinds of match: an earlier record whose name is "auth" wins
// over a later one whose contextType is "doc:auth". The match is returned as a copy, independent
// of `docs`.
std::optional<Map> find_doc_by_slug(const List& docs, std::string_view name) {
    const std::string context_type = std::string(DOC_PREFIX) + std::string(name);
    for (const Value& doc : docs) {
        if (!doc.is_map()) continue;
        if (doc["contextType"] == Value(context_type)) return doc.as_map();
        const Value* display_name = metadata_entry(doc.as_map(), "name");
        if (display_name != nullptr && *display_name == Value(name)) return doc.as_map();
    }
    return std::nullopt;
}

// Each item must be a mapping, since as_map is called on it untested. The rows go out as markup,
// so a "[" in a doc's own text would be read as a tag if it were not escaped.
void display_docs_list(const List& docs) {
    std::string rows;
    for (const Value& doc : docs) {
        const Map& record = doc.as_map();
        const std::string slug = display_slug(record);
        const Value* name = metadata_entry(record, "name");
        if (!rows.empty()) rows += '\n';
        rows += "  [bold]" + output::escape(name ? str(*name) : slug) + "[/bold] [dim](" +
                output::escape(slug) + ")[/dim]";
        const Value* description = metadata_entry(record, "description");
        // doc_record stores "" for a missing description; testing for truth keeps such a row from
        // ending in a bare dash.
        if (description != nullptr && description->truthy())
            rows += "  [dim]\u2014 " + output::escape(str(*description)) + "[/dim]";
    }
    output::section_display("Docs", rows, {.is_markdown = false, .markup = true});
}

void show_canonical_doc_json(const std::string& name) {
    const auto emit = [&name](Map fields) {
        fields.set("name", name);
        json_contract::emit(json_contract::build(json_contract::ModelId::CanonicalDocData, fields));
    };
    // A missing document is fetched by the cache's own fill, which resolves its credential.
    const invocation_context::SessionContext context =
        invocation_context::resolve_session({.resolve_credential = false});
    const std::optional<fs::path>& root = context.repo_root();
    if (!root) return emit(Map{{"available", false}, {"reason", "no_project"}});
    // Cache, fill, cache again: the second read happens only when the fill reports success, and
    // the text comes from the cache both times, so a fetched document and a cached one are
    // answered alike.
    context_cache::CachedText cached =
        context_cache::read_cached_canonical_doc(context.files(), name);
    if (!cached.content &&
        context_cache::hydrate_canonical_docs_cache(context.files(), context.config(), name))
        cached = context_cache::read_cached_canonical_doc(context.files(), name);
    if (cached.content)
        return emit(Map{{"available", true},
                        {"content", *cached.content},
                        {"updated_at", cached.updated_at ? Value(*cached.updated_at) : Value()}});
    // A root without a linked project answers "no_project", the same as no root; "not_found" is
    // kept for a linked project whose document is still absent after the fill.
    emit(Map{{"available", false}, {"reason", context.linked() ? "not_found" : "no_project"}});
}

void show(const ShowOptions& options) {
    // An empty NAME counts as none: `docs show ""` lists the docs, and with --project it is a
    // usage error.
    const bool named = options.name && !options.name->empty();
    if (options.project_scope) {
        if (!named) throw errors::UsageError("--project requires NAME.");
        if (!options.as_json) throw errors::UsageError("--project currently requires --json.");
        return show_canonical_doc_json(*options.name);
    }
    const List docs = docs_list();
    if (named) {
        const std::optional<Map> doc = find_doc_by_slug(docs, *options.name);
        if (!doc) {
            output::error("Doc not found: " + output::escape(*options.name));
            output::info("Run [bold]tavrin docs show[/bold] to list available docs.");
            throw errors::Exit(1);
        }
        // One doc is wrapped in a list, so a reader finds `items` as an array in both JSON forms.
        if (options.as_json) return print_items(List{*doc});
        return print_body(*doc);
    }
    // Tested before the empty case, so with no docs --json still prints {"items": []} rather than
    // a sentence.
    if (options.as_json) return print_items(docs);
    if (docs.empty()) return output::info("No docs found.");
    display_docs_list(docs);
}

}  // namespace tavrin::docs_cmd

namespace tavrin::docs_cmd {

void register_group(CLI::App& root) {
    CLI::App* group = root.add_subcommand(
        "docs", "View unstructured docs (reference content synced from the platform).");
    group->footer(docs_cmd::GROUP_FOOTER);
    group->require_subcommand(0, 1);
    group_help::print_when_bare(*group);
    // The options bind to these fields by reference and are filled at parse time, after this
    // function has returned; the callback's copy of the pointer keeps them alive until then.
    auto args = std::make_shared<docs_cmd::ShowOptions>();
    CLI::App* show =
        group->add_subcommand("show", "List all docs, or print one doc's content by NAME (slug).");
    show->add_option("NAME", args->name);
    show->add_flag("--json", args->as_json, "Machine-readable JSON ({items}) for agents/piping.");
    show->add_flag("--project", args->project_scope,
                   "Look up NAME as a project-scoped canonical document (architecture, "
                   "data_trace, data_model_catalog, api_catalog, technical_glossary) instead of a "
                   "personal/guidance doc. Requires NAME and --json.");
    show->callback([args] { docs_cmd::show(*args); });
}

}  // namespace tavrin::docs_cmd
