// `state impact`: which architecture elements and rules a change touches, from the working
// tree, the staged change set or a plan, for a person or, as the impact contract, for the
// desktop app; and the search for the newest Claude Code plan that `--plan` analyses.

#include <system_error>

#include "tavrin/agents/claude_code_discovery.hpp"
#include "tavrin/commands/common/cached_views_impact.hpp"
#include "tavrin/commands/common/json_contract.hpp"
#include "tavrin/commands/state/state_cmd.hpp"
#include "tavrin/commands/state/working_tree.hpp"
#include "tavrin/core/invocation_context.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/services/context_cache/cached_documents.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/settings/settings.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/file_status.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::state_cmd {
namespace {

namespace fs = std::filesystem;

// ---- The newest plan ----------------------------------------------------------------------

// The "*.md" entries directly inside `dir`, in listing order; none when it is no directory.
void append_plans(const fs::path& dir, std::vector<fs::path>& candidates) {
    // Callers pass folders that may well not exist, so a missing one simply adds nothing and is
    // not an error.
    if (!file_status::directory_at(dir)) return;
    std::error_code error;
    // The error_code forms keep a failing listing from throwing: the loop ends at the first error
    // and the plans found until then stay in the list. The suffix test is case-sensitive and looks
    // at the name alone, so "a.md" is taken and "a.MD" is not.
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error))
        if (it->path().filename().string().ends_with(".md")) candidates.push_back(it->path());
}

// Claude Code's plans folders of the project whose launch directory is the root. The folder is
// found the way the Claude Code adapter finds its project folders, so any encoding of the root
// that folds to the same key is found; a home that cannot be searched has none.
std::vector<fs::path> project_plan_dirs(const fs::path& repo_root) {
    std::vector<fs::path> dirs;
    try {
        // The plans folder is appended without checking that it exists, because append_plans skips
        // the ones that do not.
        for (const fs::path& project : claude_code::own_project_dirs(repo_root))
            dirs.push_back(project / "plans");
    } catch (const std::exception& error) {
        // A failure here costs only this one source. With the empty list resolve_latest_plan still
        // has the repository's own plans and then ~/.claude/plans to choose from.
        best_effort::report("Finding Claude Code's plans folders", error, {.audible = false});
        return {};
    }
    return dirs;
}

// ---- The impact contract --------------------------------------------------------------------

// Whether the cache holds a non-empty map.
bool cache_has_map(const fs::path& repo_root) {
    const auto map = context_cache::read_cached_map(paths::map_yaml(repo_root));
    return map && !map->empty();
}

}  // namespace

std::vector<std::string> changed_paths(const fs::path& repo_root, bool staged) {
    if (!staged) return working_tree::get_uncommitted_files(repo_root);
    std::vector<std::string> paths;
    // The contract is built from paths alone, so the status of each staged file is dropped here.
    for (const auto& [path, status] : working_tree::get_staged_files_with_status(repo_root))
        paths.push_back(path);
    return paths;
}

json_contract::Model impact_contract(const fs::path& repo_root,
                                     const std::vector<std::string>& paths) {
    architecture_index::ImpactReport report =
        architecture_index::impact_for_files(repo_root, paths);
    // With nothing changed the report never looks at the cache; the app still needs to know
    // whether a map is there.
    if (paths.empty() && !report.has_map) report.has_map = cache_has_map(repo_root);
    return json_contract::build(json_contract::ModelId::ImpactData,
                                architecture_index::impact_report_values(report));
}

namespace {

// ---- The human report -----------------------------------------------------------------------

std::vector<std::string> touched_dot_paths(const architecture_index::PlanImpact& impact) {
    std::vector<std::string> dot_paths;
    for (const auto& [dot_path, paths] : impact.touched) dot_paths.push_back(dot_path);
    return dot_paths;
}

// The facts of the touched elements that share enough words with `source`.
std::optional<Map> relevant_facts(const architecture_index::PlanImpact& impact,
                                  const LoadedCache& cache, std::string_view source) {
    // The source is the diff text for a working-tree report and the plan's own text for a plan.
    // Only touched elements are offered to the filter, so a fact of an untouched element cannot
    // appear however well its words match.
    return architecture_index::filter_facts_by_tokens(architecture_index::tokenize(source),
                                                      touched_dot_paths(impact), state_of(cache));
}

void report_working_tree(const fs::path& repo_root, const LoadedCache& cache,
                         const ImpactOptions& options) {
    // The same choice between staged and uncommitted is made again for the diff and for the header
    // below. All three must agree, or the facts would be picked from changes other than the ones
    // listed.
    const working_tree::StatusMap statuses =
        options.staged ? working_tree::get_staged_files_with_status(repo_root)
                       : working_tree::get_uncommitted_files_with_status(repo_root);
    const output::Console console = output::make_console();
    // Leaving here skips the analysis and the diff, neither of which has anything to work on.
    if (statuses.empty()) {
        output::command_header("state impact", &console);
        console.print(options.staged ? "  [dim]No staged changes.[/dim]"
                                     : "  [dim]No uncommitted changes.[/dim]");
        return;
    }
    std::vector<std::string> changed;
    for (const auto& [path, status] : statuses) changed.push_back(path);
    const architecture_index::PlanImpact impact = analyse_paths(changed, cache);
    std::optional<Map> facts;
    // The diff serves only to pick facts, so --brief saves fetching it. A missing or empty diff
    // leaves `facts` unset, and the renderer then gets a null pointer.
    if (!options.brief) {
        const std::optional<std::string> diff = options.staged
                                                    ? working_tree::get_staged_diff(repo_root)
                                                    : working_tree::get_uncommitted_diff(repo_root);
        if (diff && !diff->empty()) facts = relevant_facts(impact, cache, *diff);
    }
    // Facts are shown unless --brief is given, so the verbose setting follows `brief` and not
    // `options.verbose`. The renderer receives pointers to the local `facts` and `statuses`, which
    // outlive the call.
    cached_views::render_impact(
        console,
        {impact.touched, impact.triggered_rules, impact.unmapped, state_of(cache), cache.has_rules},
        {.header = options.staged ? "tavrin state impact \u2014 touchpoints of staged changes"
                                  : "tavrin state impact \u2014 touchpoints of uncommitted changes",
         .verbose = !options.brief,
         .relevant_facts = facts ? &*facts : nullptr,
         .file_statuses = &statuses,
         .attest_hint = true});
}

// The plan as text; a file that cannot be read as UTF-8 text ends the command naming it.
std::string read_plan(const fs::path& plan_path) {
    // The read is capped at DOCUMENT_MAX_BYTES, because the path can come straight from the
    // command line and may name a file of any size.
    auto content = bounded_file::read(plan_path, bounded_file::DOCUMENT_MAX_BYTES);
    if (!content)
        throw errors::CommandError("Cannot read plan file " + plan_path.string() + ": " +
                                   content.error().message);
    if (!text::is_valid_utf8(*content))
        throw errors::CommandError("Cannot read plan file " + plan_path.string() +
                                   ": not valid UTF-8 text");
    return text::normalize_newlines(*content);
}

void report_plan(const fs::path& plan_path, const LoadedCache& cache,
                 const ImpactOptions& options) {
    const std::string plan_name = plan_path.filename().string();
    const std::string content = read_plan(plan_path);
    const std::vector<std::string> paths =
        architecture_index::extract_file_paths_from_plan(content);
    const output::Console console = output::make_console();
    // The file name goes into a markup string, so it is escaped; brackets in a name such as
    // "notes[dim].md" could otherwise be taken for a style tag.
    const std::string plan_line = "  [dim]plan: " + output::escape(plan_name) + "[/dim]";
    if (paths.empty()) {
        output::command_header("state impact", &console);
        console.print(plan_line);
        console.print();
        console.print("  [dim]No file paths found in plan.[/dim]");
        return;
    }
    const architecture_index::PlanImpact impact = analyse_paths(paths, cache);
    // This asks whether nothing at all matched. If a plan names three paths and one is mapped, the
    // normal report follows with the other two as unmapped. A new file beside mapped ones can
    // count as a match as well, since analyse_paths has already merged the suggestions into
    // `touched`.
    if (impact.touched.empty() && !impact.unmapped.empty()) {
        console.print();
        output::command_header("state impact", &console);
        console.print(plan_line);
        console.print();
        console.print("  [yellow]\u26a0[/yellow] No extracted paths match this project's map");
        console.print("  [dim]This plan may be for a different project.[/dim]");
        console.print();
        return;
    }
    std::optional<Map> facts;
    if (!options.brief) facts = relevant_facts(impact, cache, content);
    // No file statuses are passed, because the paths come from the plan's text and not from git.
    cached_views::render_impact(
        console,
        {impact.touched, impact.triggered_rules, impact.unmapped, state_of(cache), cache.has_rules},
        {.header = "tavrin state impact",
         .footer_suffix = "plan: " + plan_name,
         .verbose = !options.brief,
         .relevant_facts = facts ? &*facts : nullptr});
}

}  // namespace

architecture_index::PlanImpact analyse_paths(const std::vector<std::string>& paths,
                                             const LoadedCache& cache) {
    // The triggered rules are settled in this first step from the given paths. The elements
    // suggested further down join `touched` but add no rules.
    architecture_index::PlanImpact impact = architecture_index::analyze_plan_impact(
        paths, cache.file_to_elements, rules_for_paths(cache, paths));
    architecture_index::Suggestions suggestions =
        architecture_index::suggest_elements_for_unmapped(impact.unmapped, cache.file_to_elements);
    // A path moves from one list to the other. If a/x.cpp maps to element E and a/y.cpp is
    // unmapped but E is suggested for it, E ends with both paths and only the paths without a
    // suggestion stay unmapped.
    impact.unmapped = std::move(suggestions.remaining);
    // Indexing creates the entry when the element was not touched before; otherwise the suggested
    // paths join those already there.
    for (const auto& [dot_path, suggested_paths] : suggestions.suggested)
        impact.touched[dot_path].insert(suggested_paths.begin(), suggested_paths.end());
    return impact;
}

const Value* state_of(const LoadedCache& cache) {
    // The pointer leads into the cache itself, so it must not outlive the cache or be kept across
    // a reload of its state.
    return cache.state_data.is_null() ? nullptr : &cache.state_data;
}

std::string resolve_latest_plan(const std::optional<fs::path>& repo_root) {
    std::vector<fs::path> candidates;
    if (repo_root) {
        append_plans(*repo_root / ".claude" / "plans", candidates);
        for (const fs::path& dir : project_plan_dirs(*repo_root)) append_plans(dir, candidates);
    }
    const fs::path global_plans = settings::home_directory() / ".claude" / "plans";
    // The global folder is a fallback and does not compete: a month-old plan of this repository
    // wins over one written today in ~/.claude/plans.
    if (candidates.empty()) append_plans(global_plans, candidates);
    if (candidates.empty())
        throw errors::UsageError(
            "No plan files found. Checked:\n  " +
            (repo_root ? (*repo_root / ".claude" / "plans").string() : std::string("(no repo)")) +
            "\n  " + global_plans.string());
    // The pointer stays valid because the list no longer grows from here on.
    const fs::path* best = &candidates.front();
    // A plan whose time cannot be read counts as 0, so it loses to one with a real time but can
    // still be chosen when there is nothing better.
    double best_time = claude_code::modified_seconds(*best).value_or(0.0);
    for (const fs::path& candidate : candidates) {
        const double time = claude_code::modified_seconds(candidate).value_or(0.0);
        // The strict comparison keeps the earlier candidate on a tie. With times 100, 250 and 250
        // the second one wins, so the order in which the folders were searched decides.
        if (time > best_time) {
            best = &candidate;
            best_time = time;
        }
    }
    return best->string();
}

void impact(const ImpactOptions& options) {
    // These two checks need only the flags, so they come before the repository is looked for and
    // give the same answer in any directory.
    if (options.brief && options.verbose)
        throw errors::UsageError("Cannot use --brief with --verbose.");
    if (options.staged && (options.plan_file || options.plan || options.live))
        throw errors::UsageError("Cannot combine --staged with --file, --plan, or --live.");
    const fs::path repo_root = invocation_context::require_repository_root();
    // The JSON branch returns before load_map_or_exit, so a missing map does not end the command
    // there; the contract reports it through `has_map`, which a polling program can read.
    if (options.as_json) {
        if (options.plan_file || options.plan || options.live)
            throw errors::UsageError(
                "--json emits working-tree impact; not combinable with --file/--plan/--live.");
        json_contract::emit(impact_contract(repo_root, changed_paths(repo_root, options.staged)));
        return;
    }
    std::optional<fs::path> plan_path = options.plan_file;
    // The plan is resolved before the cache is loaded, so when both are missing the user hears
    // about the plan first. From here on --plan and --file are the same case, a set `plan_path`.
    if (options.plan) {
        if (options.plan_file) throw errors::UsageError("Cannot use --plan with --file.");
        plan_path = resolve_latest_plan(repo_root);
    }
    const LoadedCache cache = load_map_or_exit(paths::platform_dir(repo_root));
    if (plan_path) {
        // This also catches --live with --plan, since that flag has filled `plan_path` by now.
        if (options.live) throw errors::UsageError("Cannot use --live with --file.");
        report_plan(*plan_path, cache, options);
        return;
    }
    if (options.live) {
        // The watcher holds the cache by reference for its whole run; the cache outlives it
        // because this call returns only when watching ends.
        run_live_watcher(repo_root, cache,
                         {.seed_diff = options.seed_diff,
                          .debounce = options.debounce,
                          .verbose = options.verbose});
        return;
    }
    report_working_tree(repo_root, cache, options);
}

}  // namespace tavrin::state_cmd
