/*
 * Refreshes the local context cache in one pass: it picks the stored entity tags still backed by
 * cached files, fetches the project context, fetches the remaining answers in parallel, prunes
 * what is no longer served, writes the cache and, if the options allow it, updates skills and
 * instruction files. One Refresh object carries one run, and its stage name is set ahead of the
 * work it covers, so that an exception can be reported by the step it came from. A fetch that may
 * fail yields none, which is kept apart from an empty answer because the two lead to different
 * pruning, tagging and distribution. The order is fixed: the context supplies the systems to ask
 * for, the write-out fills the skill list that the workspace update reads, and the hydrate markers
 * go last.
 */
#include "tavrin/services/context_refresh/context_refresh.hpp"

#include <future>
#include <system_error>
#include <utility>
#include <vector>

#include "tavrin/agents/adapter_registry.hpp"
#include "tavrin/core/agent_files.hpp"
#include "tavrin/core/local_config.hpp"
#include "tavrin/guidance/instruction_block.hpp"
#include "tavrin/hooks/agent_detection.hpp"
#include "tavrin/protocol/api_client.hpp"
#include "tavrin/services/context_cache/cache_readers.hpp"
#include "tavrin/services/context_cache/cache_writer.hpp"
#include "tavrin/services/context_cache/hydrate.hpp"
#include "tavrin/services/context_refresh/refresh_debug_log.hpp"
#include "tavrin/services/context_refresh/writeout.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/file_status.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::context_refresh {
namespace {

using adapter::AgentAdapter;

constexpr context_cache::RowWarnings SPEC_ROW_WARNINGS{
    .malformed = "Skipping malformed spec row during sync",
    .unsafe = "Skipping spec with unsafe domain during sync: "};
constexpr context_cache::RowWarnings DOC_ROW_WARNINGS{
    .malformed = "Skipping malformed canonical doc row during sync",
    .unsafe = "Skipping canonical doc with unsafe name during sync: "};

// Whether a spec or canonical doc that the last specs answer served has gone from the cache.
bool served_file_missing(const repository_files::RepositoryFiles& files, const Value& served) {
    using Read =
        context_cache::CachedText (*)(const repository_files::RepositoryFiles&, std::string_view);
    // A record that is absent or not a list counts as nothing missing, so a cache written without
    // one does not lose its tag here. One served name whose reader returns no content is enough to
    // answer true.
    const auto missing = [&](std::string_view kind, Read read) {
        const Value& names = served[kind];
        if (!names.is_list()) return false;
        for (const Value& name : names.as_list())
            if (name.is_string() && !read(files, name.as_string()).content) return true;
        return false;
    };
    return missing(context_cache::SERVED_SPECS, context_cache::read_cached_spec) ||
           missing(context_cache::SERVED_CANONICAL_DOCS, context_cache::read_cached_canonical_doc);
}

// The entity tags stored by the last cache write. A tag whose cache file has gone is dropped
// (the "specs" tag when no spec directory is left, or when any spec or doc the last answer
// served is missing): the service would answer 304 to it forever and the deleted file would
// never come back.
api_client::EntityTags stored_etags(const repository_files::RepositoryFiles& files,
                                    const local_config::LocalConfig& config) {
    const fs::path& repo_root = files.root();
    api_client::EntityTags tags;
    bool served_missing = false;
    // An error here leaves the refresh running with whatever tags were copied before it, possibly
    // none. A missing tag only costs a full answer, so it is not a reason to fail.
    best_effort::guarded(
        [&] {
            const Value& cache = config[local_config::Key::cache];
            if (!cache.is_map()) return;
            // This is checked before the tags are looked at and kept in a flag, because the
            // "specs" tag can be dropped only after the loop below has copied it.
            served_missing = served_file_missing(files, cache[context_cache::SERVED_KEY]);
            const Value& stored = cache["etags"];
            if (!stored.is_map()) return;
            for (const auto& [name, tag] : stored.as_map())
                if (tag.is_string()) tags[name] = tag.as_string();
        },
        [](const std::exception& error) {
            // Without the stored tags the refresh asks for everything afresh.
            best_effort::report("the stored cache tags", error, {.audible = false});
        });
    // Artifacts are judged one by one: if only tavrinmap.yaml is gone, only the tag "tavrinmap" is
    // erased and the others can still save a download.
    for (const std::string& artifact : api_client::default_artifact_names())
        if (!file_status::exists_at(paths::resolve(repo_root, artifact + ".yaml")))
            tags.erase(artifact);
    // One tag covers both arrays of the batch, so a single missing canonical doc drops it even
    // when the specs are all present.
    if (served_missing || context_cache::list_cached_specs(files).empty()) tags.erase("specs");
    return tags;
}

// What a specs answer served, for the next refresh to tell a deleted file; none without one.
std::optional<Map> served_names(const std::optional<context_cache::NamedTexts>& specs,
                                const std::optional<context_cache::NamedTexts>& docs) {
    // None means that neither array came, which differs from a map of two empty lists, the record
    // of an answer that served nothing. With a spec "billing" and no docs array the map holds one
    // list with "billing" and one empty list.
    if (!specs && !docs) return std::nullopt;
    const auto names = [](const std::optional<context_cache::NamedTexts>& rows) {
        List names;
        if (rows)
            for (const auto& [name, text] : *rows) names.emplace_back(name);
        return names;
    };
    return Map{{std::string(context_cache::SERVED_SPECS), names(specs)},
               {std::string(context_cache::SERVED_CANONICAL_DOCS), names(docs)}};
}

std::set<std::string> names_of(const context_cache::NamedTexts& rows) {
    std::set<std::string> names;
    for (const auto& [name, text] : rows) names.insert(name);
    return names;
}

// The usable rows of one array of the specs batch; none when there is no batch or the array
// is not a list (nothing is then written, pruned or re-tagged).
std::optional<context_cache::NamedTexts> served_rows(const std::optional<Value>& body,
                                                     std::string_view array,
                                                     std::string_view key_field,
                                                     const context_cache::RowWarnings& warnings) {
    // None and an empty list are different results: with an empty list the batch's new tag is
    // still kept, but run_stages prunes nothing in either case.
    if (!body || !body->is_map()) return std::nullopt;
    const Value& rows = (*body)[array];
    if (!rows.is_list()) return std::nullopt;
    return context_cache::usable_rows(rows, key_field, &warnings);
}

// The adapters of the configured agents ("codex" reaches the adapter registered as
// "codex-cli"), else the agent this process runs under.
std::vector<const AgentAdapter*> distribution_adapters(const local_config::LocalConfig& config) {
    // Detection runs first, but its result is used only if the configuration yields no adapter. A
    // failure becomes a null pointer, which the last check skips.
    const AgentAdapter* active =
        best_effort::guarded([] { return adapter_registry::detect_active_agent(); },
                             [](const std::exception&) -> const AgentAdapter* {
                                 log::debug("Active adapter detection failed (non-fatal)");
                                 return nullptr;
                             });
    std::vector<const AgentAdapter*> adapters;
    // Names without a registered adapter are passed over, and if the lookup throws midway the
    // adapters found so far stay in the list.
    best_effort::guarded(
        [&] {
            for (const std::string& name : config.agents())
                if (const AgentAdapter* found = adapter_registry::get_adapter_by_name(name))
                    adapters.push_back(found);
        },
        [](const std::exception&) {
            log::debug("Config-based adapter lookup failed (non-fatal)");
        });
    if (adapters.empty() && active != nullptr) adapters.push_back(active);
    return adapters;
}

// The configured agents, else those whose instruction file exists, else Claude Code.
std::vector<std::string> instruction_agents(const fs::path& repo_root,
                                            const local_config::LocalConfig& config) {
    // The last fallback means the list is never empty, so at least one agent's instruction block
    // is attempted.
    std::vector<std::string> agents = config.agents();
    if (agents.empty()) agents = agent_detection::detect_agents(repo_root);
    if (agents.empty()) agents.emplace_back("claude-code");
    return agents;
}

// One run of the refresh. It keeps references to the caller's files and configuration, so it must
// not outlive them; it is meant to be built and run within a single call.
class Refresh {
  public:
    Refresh(const api_client::Endpoint& endpoint, const repository_files::RepositoryFiles& files,
            const local_config::LocalConfig& config, const Value& project_id,
            const RefreshOptions& options)
        : endpoint_(endpoint),
          files_(files),
          agent_files_(agent_files::of(files.root())),
          repo_root_(files.root()),
          config_(config),
          project_value_(project_id),
          project_id_(api_client::to_id(project_id)),
          options_(options) {}

    // Turns the stages into a result: reaching the end gives ok, and an exception gives the value
    // stage_ had when it was thrown. The debug log is written only when debugging is on, so
    // log_path is otherwise empty.
    RefreshResult run() {
        RefreshResult result = best_effort::guarded(
            [&] {
                run_stages();
                return RefreshResult{.ok = true};
            },
            [&](const std::exception& error) {
                std::optional<fs::path> log_path;
                if (tavrin_debug_enabled()) log_path = write_sync_debug_log(files_, stage_, error);
                return RefreshResult{
                    .ok = false, .stage = stage_, .error = short_exc(error), .log_path = log_path};
            });
        // Filled in after both outcomes, so a failed refresh still tells which files were left
        // alone and whether the platform skills step was reached.
        result.left_alone = heard_.heard();
        result.platform_skills_ensured = platform_skills_ensured_;
        return result;
    }

  private:
    // The answers of the parallel fetches. For guardrails, skills and custom_docs an empty
    // optional means the fetch failed; the two specs fields are both empty after a failure, but a
    // successful fetch may also leave one of them empty.
    struct Fetched {
        std::optional<Value> system_context;
        api_client::DeclarativeState declarative;
        std::optional<Value> specs_body;
        std::optional<std::string> specs_tag;
        std::optional<Value> guardrails;
        std::optional<Value> skills;
        std::optional<Value> custom_docs;
    };

    // Runs the steps in order and lets errors out to run(). A new step that can fail needs its own
    // stage_ assignment before it, or its error is reported under the previous name.
    void run_stages() {
        stage_ = "read_etags";
        const api_client::EntityTags etags = stored_etags(files_, config_);

        stage_ = "fetch_context";
        // This must finish before the other fetches start, since its "systems" value is passed to
        // the system context request.
        const Value context = api_client::fetch_context(project_id_, endpoint_);
        if (!context.is_map()) throw std::invalid_argument("The project context is not a mapping");
        Fetched fetched = fetch_in_parallel(context["systems"], etags);

        // Choosing the rows and pruning also run under this name, so an error from them is
        // reported as fetch_declarative_state.
        stage_ = "fetch_declarative_state";
        api_client::EntityTags outgoing = fetched.declarative.etags;
        auto specs = served_rows(fetched.specs_body, "specs", "domain", SPEC_ROW_WARNINGS);
        auto docs = served_rows(fetched.specs_body, "canonical_docs", "name", DOC_ROW_WARNINGS);
        // The new tag is kept only if at least one array was usable. Keeping it without rows would
        // let the service answer "unchanged" next time for content that was never written.
        if ((specs || docs) && fetched.specs_tag) outgoing["specs"] = *fetched.specs_tag;
        // An empty list removes nothing, so an answer without usable rows cannot wipe the cached
        // specs. With "auth" and "billing" cached and only "billing" served, the folder "auth"
        // goes.
        if (specs && !specs->empty()) prune_spec_dirs(files_, names_of(*specs));
        if (docs && !docs->empty()) prune_canonical_docs_dir(files_, names_of(*docs));

        stage_ = "write_local_caches";
        // Missing answers are passed as a null value or empty rows. The fields are filled in the
        // order written, and specs and docs are copied rather than moved, because served_names
        // reads them again in the last field. The declarative content and statuses are moved out,
        // so nothing after this call may read them from fetched.
        context_cache::write_cache_files(
            files_, context.as_map(),
            {.system_context = fetched.system_context.value_or(Value()),
             .declarative_state = std::move(fetched.declarative.content),
             .specs = specs.value_or(context_cache::NamedTexts{}),
             .canonical_docs = docs.value_or(context_cache::NamedTexts{}),
             .etags = std::move(outgoing),
             .fetch_statuses = std::move(fetched.declarative.statuses),
             .served = served_names(specs, docs)});
        // Has to come before update_workspace, which uses the skill list stored here.
        write_out(fetched);
        if (options_.mutate_workspace) update_workspace(fetched.skills);
        // Reached only if nothing above threw, so a failed refresh leaves the read path's
        // suppression as it was.
        context_cache::clear_all_hydrate_attempts(files_);
    }

    // Six fetches at once, one thread each; no result is read before all have finished. The
    // system context and the declarative state are essential: their errors surface when their
    // results are taken, each at its own stage.
    Fetched fetch_in_parallel(const Value& systems, const api_client::EntityTags& etags) {
        // A missing, non-list or empty "systems" value gives none instead of an empty list, so the
        // request does not carry a list naming no system.
        std::optional<List> known_systems;
        if (systems.is_list() && !systems.as_list().empty()) known_systems = systems.as_list();
        std::optional<std::string> specs_etag;
        if (auto stored = etags.find("specs"); stored != etags.end()) specs_etag = stored->second;
        // The async policy forces a thread for each task; the default policy could defer a task
        // until its result is asked for, and the fetches would then run one after another. The
        // tasks capture locals by reference, which holds because the futures are declared after
        // those locals and wait for their threads when destroyed.
        const auto start = [](auto task) {
            return std::async(std::launch::async, std::move(task));
        };

        auto system_context = start([&] {
            return api_client::fetch_system_context(project_id_, endpoint_,
                                                    {.systems = known_systems});
        });
        auto declarative = start([&] {
            return api_client::fetch_declarative_state_detailed(project_id_, endpoint_,
                                                                {.etags = etags});
        });
        auto specs = start([&] {
            // nf catches the error inside the worker thread, so taking this result later yields
            // none instead of throwing.
            return nf("Specs", [&] {
                return api_client::fetch_all_specs(endpoint_, project_id_, {.etag = specs_etag});
            });
        });
        auto guardrails = start([&] {
            return nf("Guardrails",
                      [&] { return api_client::fetch_guardrails(project_id_, endpoint_); });
        });
        auto skills = start([&] {
            return nf("Skills", [&] { return api_client::fetch_skills(project_id_, endpoint_); });
        });
        auto custom_docs = start([&] {
            return nf("Custom docs",
                      [&] { return api_client::fetch_custom_docs(project_id_, endpoint_); });
        });
        system_context.wait();
        declarative.wait();
        specs.wait();
        guardrails.wait();
        skills.wait();
        custom_docs.wait();

        Fetched fetched;
        // get() rethrows a worker's error on this thread, so the stage must be named first. If
        // both essential fetches failed, the system context is the one reported, being taken
        // first.
        stage_ = "fetch_system_context";
        fetched.system_context = system_context.get();
        stage_ = "fetch_declarative_state";
        fetched.declarative = declarative.get();
        // A failed fetch gives no pair, and both specs fields then stay empty.
        if (auto pair = specs.get()) std::tie(fetched.specs_body, fetched.specs_tag) = *pair;
        fetched.guardrails = guardrails.get();
        fetched.skills = skills.get();
        fetched.custom_docs = custom_docs.get();
        return fetched;
    }

    // Writes the answers kept beside the main cache files. A platform folder that may not be used
    // ends the step quietly, while one that cannot be created throws and fails the refresh under
    // the stage write_local_caches.
    void write_out(const Fetched& fetched) {
        const fs::path platform_dir = paths::platform_dir(repo_root_);
        if (!files_.usable_folder(platform_dir)) return;
        if (auto made = files_.make_folder(platform_dir); !made)
            throw fs::filesystem_error("Cannot create the folder", platform_dir, made.error());
        merge_guardrail_constraints(files_, fetched.guardrails);
        skills_ = skill_list(fetched.skills);
        write_skills_cache(files_, skills_);
        write_custom_docs(files_, fetched.custom_docs);
        cache_memories(files_, project_id_, endpoint_);
    }

    // Skill directories and instruction files may be tracked by git: only an interactive sync
    // changes them.
    void update_workspace(const std::optional<Value>& skills_answer) {
        // The install comes before the distribution because distribute_skills reads the skills npx
        // has installed. The flag says that this step was reached, not that an install ran or
        // succeeded: ensure_platform_skills returns at once if platform skills are present and
        // ignores the outcome otherwise.
        if (options_.install_platform_skills) {
            platform_skills_ensured_ = true;
            ensure_platform_skills(repo_root_, options_.install);
        }
        // After a failed skills fetch the distribution is skipped, since the agents would
        // otherwise be handed a list that is empty only because of the failure. An answer with no
        // skills still goes through.
        if (skills_answer) distribute_skills(repo_root_, skills_, distribution_adapters(config_));
        const std::string project = str(project_value_);
        for (const std::string& agent : instruction_agents(repo_root_, config_)) {
            // Each agent has its own guard, so one unwritable instruction file does not keep the
            // others from being updated or fail the refresh.
            best_effort::guarded(
                [&] { guidance::write_instruction_block(agent_files_, agent, project, skills_); },
                [&](const std::exception& error) {
                    log::debug("Agent file write failed for " + agent + ": " + error.what());
                });
        }
    }

    api_client::Endpoint endpoint_;
    const repository_files::RepositoryFiles& files_;
    // The agents' files, which follow the links a repository keeps inside itself.
    const repository_files::RepositoryFiles agent_files_;
    fs::path repo_root_;
    const local_config::LocalConfig& config_;
    // The id is held in two forms: this one is turned into text for the instruction blocks, and
    // project_id_ goes into the requests.
    Value project_value_;
    api_client::Id project_id_;
    RefreshOptions options_;
    // Written only by the thread that called run(), never by the fetch workers, so it needs no
    // lock.
    std::string stage_;
    // Set by write_out and read by update_workspace; empty until then.
    List skills_;
    bool platform_skills_ensured_ = false;
    // Every refusal said while the refresh runs, whichever files said it: the cache's, the
    // agents', a skill writer's.
    repository_files::HeardRefusals heard_;
};

}  // namespace

RefreshResult refresh_context_cache_detailed(const api_client::Endpoint& endpoint,
                                             const repository_files::RepositoryFiles& files,
                                             const local_config::LocalConfig& config,
                                             const Value& project_id,
                                             const RefreshOptions& options) {
    // Answered before a Refresh is built, so a null or empty id causes no request and no file
    // access.
    if (!project_id.truthy()) return {.ok = false, .stage = "missing_project_id"};
    return Refresh(endpoint, files, config, project_id, options).run();
}

bool refresh_context_cache(const api_client::Endpoint& endpoint,
                           const repository_files::RepositoryFiles& files,
                           const local_config::LocalConfig& config, const Value& project_id,
                           const RefreshOptions& options) {
    // Drops the stage and the error; callers that have to explain a failure need the detailed
    // form.
    return refresh_context_cache_detailed(endpoint, files, config, project_id, options).ok;
}

// Compares folder names with the served domains exactly. An empty set would match nothing and
// remove every spec folder, so the caller must rule that out, as run_stages does.
void prune_spec_dirs(const repository_files::RepositoryFiles& files,
                     const std::set<std::string>& server_domains) {
    const fs::path directory = paths::specs_dir(files.root());
    if (!files.usable_folder(directory)) return;
    const auto entries = files.list(directory);
    // Covers both a listing that failed and one that holds no entries object; either way nothing
    // is removed.
    if (!entries || !*entries) return;
    for (const repository_files::Entry& entry : **entries) {
        if (entry.type != fs::file_type::directory || server_domains.contains(entry.name)) continue;
        // A folder that cannot be removed is logged and the loop goes on, so one failure does not
        // protect the other stale folders.
        if (auto removed = files.remove_tree(directory / entry.name); !removed)
            log::debug("Stale spec folder kept: " + (directory / entry.name).string() + ": " +
                       removed.error().message());
    }
}

// Matches a doc by its file name without the last extension: "api.v2.md" is kept when "api.v2" is
// served. As with the specs, an empty set would remove every regular ".md" doc, so it must not be
// passed for an answer that served none.
void prune_canonical_docs_dir(const repository_files::RepositoryFiles& files,
                              const std::set<std::string>& server_names) {
    const fs::path directory = paths::canonical_docs_dir(files.root());
    if (!files.usable_folder(directory)) return;
    const auto entries = files.list(directory);
    if (!entries || !*entries) return;
    for (const repository_files::Entry& entry : **entries) {
        const fs::path file = directory / entry.name;
        // Folders, links and files with another extension are left in place whatever their name. A
        // file called just ".md" also stays, since the standard library treats that whole name as
        // the stem and finds no extension.
        if (entry.type != fs::file_type::regular || file.extension() != ".md" ||
            server_names.contains(file.stem().string()))
            continue;
        (void)files.remove(file);
    }
}

}  // namespace tavrin::context_refresh
