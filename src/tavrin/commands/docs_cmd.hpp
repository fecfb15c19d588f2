#pragma once
// View unstructured docs: the `docs` group and `docs show`, which lists the docs visible from
// the working directory (the repository's cached docs over the personal ones), prints one doc's
// body, or answers one canonical project document for the desktop app. It reads only; the one
// write it can cause is the canonical documents' fetch on a cache miss.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/utils/value.hpp"

namespace CLI {
class App;
}  // namespace CLI

namespace tavrin::docs_cmd {

namespace fs = std::filesystem;

// The docs cached under `cache_dir` (the repository's platform directory): the "*.md" files of
// its `docs` directory, then those of `docs/project` and `docs/system` where the sync writes the
// project's and the system's docs, each group in file-name order, a slug already read passed
// over (the project's doc wins). Each record is {contextType "doc:<stem>", content (the body;
// the whole text without usable front matter), metadata {name (the front matter's `name`
// whenever present, else the stem), description (else "")}}, front-matter values as typed. A
// file that cannot be read or is not UTF-8 is skipped. None when no record is read.
std::optional<List> read_docs_from_cache(const fs::path& cache_dir);

// The first record, in list order, whose contextType is "doc:<name>" or whose metadata's `name`
// is `name`: both tested on one record before the next.
std::optional<Map> find_doc_by_slug(const List& docs, std::string_view name);

// One markup row per record, in the section "Docs"; names, slugs and descriptions escaped.
void display_docs_list(const List& docs);

// The CanonicalDocData line of the linked project's document `name`: the cache first, then one
// fetch on a miss.
void show_canonical_doc_json(const std::string& name);

struct ShowOptions {
    std::optional<std::string> name;
    bool as_json = false;
    bool project_scope = false;
};

// The body of `docs show`.
void show(const ShowOptions& options);

// Adds the `docs` group to the command-line root.
void register_group(CLI::App& root);

}  // namespace tavrin::docs_cmd
