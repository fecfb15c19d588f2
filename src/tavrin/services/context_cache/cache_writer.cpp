/*
 * Turns what one sync or hydration delivered into cache files, then records it in the `cache`
 * section of the configuration. write_cache_files runs the steps in a fixed order with the stamp
 * last, so an exception on the way cannot leave a section that claims a finished sync. Cache texts
 * pass through write_if_changed, which compares first and then calls write_cache_file, where
 * refusals become a skip and other errors an exception. usable_rows prepares batch rows as the
 * name and text pairs that the spec and doc writers take.
 */
#include "tavrin/services/context_cache/cache_writer.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "tavrin/core/attestation_fields.hpp"
#include "tavrin/core/local_config.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/services/context_cache/cached_documents.hpp"
#include "tavrin/services/context_cache/derived_document.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/settings/settings.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/file_status.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/time.hpp"
#include "tavrin/utils/value_repr.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::context_cache {
namespace {

constexpr std::string_view ARCHITECTURE_TXT = "architecture.txt";
constexpr std::string_view SYSTEM_CONTEXT_MD = "system-context.md";
constexpr std::string_view SYSTEM_MAPPINGS_YAML = "system-mappings.yaml";
constexpr std::string_view SPEC_FILE = "spec.md";
constexpr std::int64_t DEFAULT_STALE_AFTER_HOURS = 24;

// ---- system context and mappings ---------------------------------------------------------------

// A system's list under `key`: an unset member is an empty list, any other kind is refused.
const List& system_list(const Value& system, std::string_view key) {
    // A value that is not truthy passes whatever its kind, so a null counts as no list. Only a
    // truthy value of another kind is an error, which stops the whole write.
    const Value& value = system[key];
    if (value.truthy() && !value.is_list())
        throw std::invalid_argument("a system's " + std::string(key) + " must be a list, not " +
                                    std::string(value.type_name()));
    return system.members().list_or_empty(key);
}

// Separators stand only between values: "a" and "b" with ", " give "a, b", and an empty list gives
// an empty string. Items go through str, so they need not be text.
std::string joined(const List& values, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += separator;
        out += str(values[i]);
    }
    return out;
}

// The paragraphs of one system in system-context.md, each followed by an empty line.
std::string system_paragraphs(const Value& system) {
    // Name "Shop", members "a" and "b" and context "Text\n" give "# System: Shop\n\nMember
    // projects: a, b\n\nText\n\n". The heading is always written, so a system with nothing else
    // still shows up.
    std::string out = "# System: " + str(system.members().value_or("name", "Unknown")) + "\n\n";
    if (const List& members = system_list(system, "member_projects"); !members.empty())
        out += "Member projects: " + joined(members, ", ") + "\n\n";
    if (const Value& context = system["context"]; context.truthy()) {
        if (!context.is_string())
            throw std::invalid_argument("a system's context must be text, not " +
                                        std::string(context.type_name()));
        // Line ends at the close of the context are stripped first; otherwise they would add to
        // the one empty line that ends the paragraph.
        out += std::string(text::rstrip(context.as_string())) + "\n\n";
    }
    return out;
}

// A mapping's end: the name member when present (whatever its value), else the id member.
std::string mapping_end(const Value& mapping, std::string_view name_key, std::string_view id_key) {
    // A name member holding null is used and its id is not consulted; the id serves only when the
    // name key is absent.
    if (const Value* name = mapping.get(name_key)) return str(*name);
    if (const Value* id = mapping.get(id_key)) return str(*id);
    return "";
}

// The dash opens a list item under "mappings:", and the four spaces on the later lines keep their
// keys inside that same item. Changing one indent means changing both.
void append_mapping_lines(std::vector<std::string>& lines, const Value& mapping) {
    if (!mapping.is_map())
        throw std::invalid_argument("a system mapping must be a map, not " +
                                    std::string(mapping.type_name()));
    lines.push_back("  - elementA: " + mapping_end(mapping, "elementAName", "elementAId"));
    lines.push_back("    elementB: " + mapping_end(mapping, "elementBName", "elementBId"));
    // Unlike the two ends, which are written even when empty, these members appear only when they
    // hold something.
    for (std::string_view key : {"relationship", "protocol", "integrationDetail"})
        if (const Value& value = mapping[key]; value.truthy())
            lines.push_back("    " + std::string(key) + ": " + str(value));
}

// The hand-built lines of system-mappings.yaml for one system; none without mappings.
void append_system_mappings(std::vector<std::string>& lines, const Value& system) {
    // Returning before the system's heading keeps `lines` empty when no system has mappings, and
    // the caller uses that to decide whether to write the file at all.
    const List& mappings = system_list(system, "mappings");
    if (mappings.empty()) return;
    lines.push_back("system: " + str(system.members().value_or("name", "Unknown")));
    lines.push_back("system_id: " + str(system.members().value_or("id", "")));
    lines.push_back("mappings:");
    for (const Value& mapping : mappings) append_mapping_lines(lines, mapping);
    // The empty entry becomes a blank line between one system's block and the next.
    lines.emplace_back();
}

void write_system_context(const repository_files::RepositoryFiles& files, const fs::path& platform,
                          const Value& system_context) {
    const Value& systems = system_context["systems"];
    if (!systems.truthy()) return;
    if (!systems.is_list())
        throw std::invalid_argument("the system context's systems must be a list, not " +
                                    std::string(systems.type_name()));
    // Both texts are built for all systems before either file is written, so a malformed system
    // throws while the two files still match each other.
    std::string paragraphs;
    std::vector<std::string> mapping_lines;
    for (const Value& system : systems.as_list()) {
        if (!system.is_map())
            throw std::invalid_argument("a system must be a map, not " +
                                        std::string(system.type_name()));
        paragraphs += system_paragraphs(system);
        append_system_mappings(mapping_lines, system);
    }
    if (!paragraphs.empty()) write_if_changed(files, platform / SYSTEM_CONTEXT_MD, paragraphs);
    // Without any mappings, a system-mappings.yaml from an earlier sync stays as it is; it is not
    // emptied.
    if (!mapping_lines.empty()) {
        std::string text;
        for (const auto& line : mapping_lines) text += line + "\n";
        write_if_changed(files, platform / SYSTEM_MAPPINGS_YAML, text);
    }
}

// ---- declarative artifacts ---------------------------------------------------------------------

void warn_previous_kept(const std::string& file, bool existed) {
    // The reassurance makes sense only when there was a file to keep, so on a first sync just the
    // advice below is printed.
    if (existed)
        output::warning("  Previous " + output::escape(file) +
                        " preserved — your cache is still usable");
    output::warning("  If this persists, re-run [bold]tavrin sync[/bold] or contact " +
                    std::string(settings::SUPPORT_CONTACT) + ".");
}

// The mapping of the served text when it is one YAML document whose top level is a mapping;
// otherwise the warnings and none, leaving the cached file as it is.
std::optional<Map> usable_artifact(const std::string& file, const std::string& text, bool existed) {
    // Declared outside the try block because it is used after it. Only a parse error is turned
    // into a warning; other exceptions pass through to the caller.
    Value parsed;
    try {
        parsed = yaml::load(text);
    } catch (const yaml::ParseError&) {
        output::warning("Skipping " + output::escape(file) + ": server returned invalid YAML");
        warn_previous_kept(file, existed);
        return std::nullopt;
    }
    // The mapping is moved out for the derived file. What goes into the cached YAML file is the
    // served text, not this value.
    if (parsed.is_map()) return std::move(parsed.as_map());
    output::warning("Skipping " + output::escape(file) + ": expected a YAML mapping, got " +
                    std::string(parsed.type_name()));
    warn_previous_kept(file, existed);
    return std::nullopt;
}

// The documents the views load whole on every run, which therefore get a derived file.
bool has_derived_form(std::string_view file) {
    return file == paths::MAP_FILE || file == paths::STATE_FILE || file == paths::RULES_FILE;
}

// An unusable artifact costs only itself: its warnings are printed and the loop goes on with the
// next one.
void write_declarative_state(const repository_files::RepositoryFiles& files,
                             const api_client::ArtifactContent& state) {
    for (const auto& [name, text] : state) {
        // No text and empty text both mean there is nothing to store, and the cached file from an
        // earlier sync stays without a warning.
        if (!text || text->empty()) continue;
        const std::string file = name + ".yaml";
        const fs::path target = paths::resolve(files.root(), file);
        const std::optional<Map> mapping =
            usable_artifact(file, *text, file_status::entry_exists(target));
        if (!mapping) continue;
        // The text is written as served, not built again from the mapping, so comments and key
        // order in the YAML survive.
        const Written written = write_if_changed(files, target, *text);
        // Unchanged files come here too, so the derived file is written again even when the YAML
        // did not need it. After a refusal it is left out, because it would describe a text that
        // the cached file does not hold.
        if (written != Written::left_alone && has_derived_form(file))
            write_derived(target, *text, *mapping);
    }
}

// ---- specs and canonical docs ------------------------------------------------------------------

// Writes each text whose name is a change-spec slug under `directory` with `write_one`; the name
// is checked before any path is built from it, so nothing lands outside the directory.
template <class WriteOne>
void write_named_texts(const repository_files::RepositoryFiles& files, const fs::path& directory,
                       const NamedTexts& texts, std::string_view refusal, WriteOne write_one) {
    // The test for no texts comes first, so a sync without specs or docs does not leave an empty
    // folder behind. A folder that may not be used drops the whole group, while one that cannot be
    // made raises an error.
    if (texts.empty() || !files.usable_folder(directory)) return;
    if (auto made = files.make_folder(directory); !made)
        throw fs::filesystem_error("Cannot create the folder", directory, made.error());
    for (const auto& [name, text] : texts) {
        if (!attestation_fields::is_change_spec_slug(name)) {
            // repr quotes the name so that odd characters show, and escape then keeps any brackets
            // in it from being read as console markup.
            output::warning(std::string(refusal) + output::escape(repr(Value(name))));
            continue;
        }
        write_one(name, text);
    }
}

// Each domain's spec.md, its folder made when missing: a domain folder that is a link refuses the
// file, named once in the words every read of it uses, and the other domains are written.
void write_specs(const repository_files::RepositoryFiles& files, const NamedTexts& specs) {
    const fs::path directory = paths::specs_dir(files.root());
    write_named_texts(files, directory, specs, "Skipping spec with unsafe domain: ",
                      [&](const std::string& domain, const std::string& text) {
                          // Each spec has a folder of its own below the one write_named_texts
                          // made, so this write must be able to create it; the default options
                          // would not.
                          write_if_changed(files, directory / domain / SPEC_FILE, text,
                                           {.create_parents = true});
                      });
}

// Docs lie directly in the folder that write_named_texts has just made, so the default of not
// creating parents is enough here.
void write_canonical_docs(const repository_files::RepositoryFiles& files, const NamedTexts& docs) {
    const fs::path directory = paths::canonical_docs_dir(files.root());
    write_named_texts(files, directory, docs, "Skipping canonical doc with unsafe name: ",
                      [&](const std::string& name, const std::string& text) {
                          write_if_changed(files, directory / (name + ".md"), text);
                      });
}

// ---- cache metadata ----------------------------------------------------------------------------

// `stored` with every given entry set over it.
template <class Given>
Map merged(const Value* stored, const Given& given) {
    // Stored {a: 1, b: 2} with given {b: 3} gives {a: 1, b: 3}. A stored value that is not a map
    // is dropped, and the result then starts from nothing.
    Map out = stored != nullptr && stored->is_map() ? stored->as_map() : Map{};
    for (const auto& [key, value] : given) out.set(key, Value(value));
    return out;
}

// Keeps empty maps out of the section. The erase matters for hydration, where `section` begins as
// a copy and may hold a value under this key that merged has discarded.
void set_or_drop(Map& section, std::string_view key, Map entries) {
    if (entries.empty())
        section.erase(key);
    else
        section.set(std::string(key), std::move(entries));
}

// A hydration starts from a copy, which is what keeps last_synced at its old time. A full write
// starts from an empty map, so whatever is to outlive it has to be carried over here by name; a
// new member of the section needs its own line.
Map stamped_section(const Map& prior, const CacheWrite& write) {
    Map section;
    if (write.hydration) {
        section = prior;
    } else {
        section.set("last_synced", time::utc_stamp_now());
        // A limit already in the configuration wins over the default, so a user's own setting
        // survives each sync.
        const Value* hours = prior.find("stale_after_hours");
        section.set("stale_after_hours", hours ? *hours : Value(DEFAULT_STALE_AFTER_HOURS));
    }
    set_or_drop(section, "etags", merged(prior.find("etags"), write.etags));
    set_or_drop(section, "fetch_status", merged(prior.find("fetch_status"), write.fetch_statuses));
    if (write.served)
        section.set(std::string(SERVED_KEY), *write.served);
    else if (const Value* served = prior.find(SERVED_KEY))
        section.set(std::string(SERVED_KEY), *served);
    return section;
}

// Read and written inside the configuration's lock, so that a `project_id` or another stamp
// saved meanwhile by another process is kept. A configuration that must be left as it is (one
// that does not parse, or a link) gets no stamp: the files are written all the same, and the
// read or the refusal has said why.
void stamp_cache_metadata(const fs::path& repo_root, const CacheWrite& write) {
    // A hydration that brings neither tags nor statuses ends here, without taking the lock or
    // rewriting the configuration.
    if (write.hydration && write.etags.empty() && write.fetch_statuses.empty()) return;
    using local_config::Key;
    try {
        local_config::update_local_config(repo_root, [&](const local_config::LocalConfig& stored) {
            // The new section must be built from the configuration handed in here. One read before
            // the lock was taken could lack tags that another process has saved since, and writing
            // it back would lose them.
            const Value& cache = stored[Key::cache];
            return local_config::Updates{
                {Key::cache, stamped_section(cache.is_map() ? cache.as_map() : Map{}, write)}};
        });
    } catch (const local_config::UnreadableConfigError&) {
    } catch (const repository_files::LeftAlone&) {
    }
}

}  // namespace

void write_cache_files(const repository_files::RepositoryFiles& files, const Map& context,
                       const CacheWrite& write) {
    const fs::path& repo_root = files.root();
    const fs::path platform = paths::platform_dir(repo_root);
    // Leaves before the stamp as well: with no usable folder nothing was written, so the section
    // must not record a sync.
    if (!files.usable_folder(platform)) return;
    if (auto made = files.make_folder(platform); !made)
        throw fs::filesystem_error("Cannot create the folder", platform, made.error());
    if (!write.hydration) {
        // A missing architecture and a null one both become an empty list. A full sync therefore
        // replaces an older summary with the "no data" text and does not leave outdated elements
        // on show.
        const Value* architecture = context.find("architecture");
        write_if_changed(files, platform / ARCHITECTURE_TXT,
                         detail::format_architecture_txt(
                             architecture && !architecture->is_null() ? *architecture : List{}));
    }
    if (write.system_context.truthy()) write_system_context(files, platform, write.system_context);
    write_declarative_state(files, write.declarative_state);
    write_specs(files, write.specs);
    write_canonical_docs(files, write.canonical_docs);
    // Reached even if single files were refused or artifacts skipped, since those end in a warning
    // or a return value. Only an exception from a step above prevents the stamp.
    stamp_cache_metadata(repo_root, write);
}

// Rows a: "1", b: "2", a: "3" give (a, "3"), (b, "2"): the later text lands in the first one's
// place. The result is a vector and not a map so that this order is kept.
NamedTexts usable_rows(const Value& rows, std::string_view key_field, const RowWarnings* warnings) {
    NamedTexts usable;
    if (!rows.is_list()) return usable;
    for (const Value& row : rows.as_list()) {
        if (!row.is_map()) {
            if (warnings != nullptr) log::warning(warnings->malformed);
            continue;
        }
        const Value& name = row[key_field];
        // The kind is tested first, because as_string may be called only on text. A missing name
        // and a number are reported in the same way as a bad slug.
        if (!name.is_string() || !attestation_fields::is_change_spec_slug(name.as_string())) {
            if (warnings != nullptr) log::warning(std::string(warnings->unsafe) + repr(name));
            continue;
        }
        const Value& content = row["content"];
        // Skipped without a log line even when `warnings` is given. An empty later row also does
        // not displace an earlier usable row of the same name.
        if (!content.is_string() || content.as_string().empty()) continue;
        auto same = std::ranges::find(usable, name.as_string(), &NamedTexts::value_type::first);
        if (same != usable.end())
            same->second = content.as_string();
        else
            usable.emplace_back(name.as_string(), content.as_string());
    }
    return usable;
}

Written write_cache_file(const repository_files::RepositoryFiles& files, const fs::path& path,
                         std::string_view content, const atomic_file::WriteOptions& options) {
    auto written = files.write(path, content, options);
    if (written) return Written::yes;
    // A refusal is an expected outcome and comes back as a value, so callers can go on with their
    // other files. Anything else, such as a full disk, is thrown with the path and the error code.
    if (repository_files::is_refused(written.error())) return Written::left_alone;
    throw fs::filesystem_error("Cannot write the cache file", path, written.error());
}

Written write_if_changed(const repository_files::RepositoryFiles& files, const fs::path& path,
                         std::string_view content, const atomic_file::WriteOptions& options) {
    // Only a successful read with equal text counts as unchanged. A missing file gives no text and
    // goes on to the write, so first creation needs no case of its own.
    if (auto current = read_cache_text(files, path); current && *current == content)
        return Written::unchanged;
    return write_cache_file(files, path, content, options);
}

namespace detail {

std::optional<DateTime> parse_stamp(const Value& stamp) {
    if (!stamp.is_string()) return std::nullopt;
    std::string text = stamp.as_string();
    // Works on a copy, so the stored value keeps its form. "10:00:00Z" becomes "10:00:00+00:00";
    // the replacement contains no "Z" itself, which is why the search from the start comes to an
    // end.
    for (std::size_t at; (at = text.find('Z')) != std::string::npos;) text.replace(at, 1, "+00:00");
    return time::parse_iso(text);
}

}  // namespace detail

}  // namespace tavrin::context_cache
