/*
 * Connects OpenCode to the common adapter interface. The constructor gives the base class a set of
 * traits and a table of free functions for reading single sessions, while the overrides cover
 * detection, session listing and skill writing. Listing finds the global store, matches the
 * repository by its directory text and turns table rows into maps, and the id list is drawn from
 * that same result. Detection, reading rows and writing skills run under a guard that replaces an
 * error with a fallback value.
 */
#include "tavrin/agents/opencode.hpp"

#include "tavrin/agents/opencode_stores.hpp"
#include "tavrin/agents/opencode_views.hpp"
#include "tavrin/guidance/skill_dirs.hpp"

namespace tavrin::opencode {
namespace {

adapter::AdapterTraits opencode_traits() {
    return adapter::AdapterTraits{
        .name = "opencode",
        .provider = "opencode",
        .session_facts_capabilities = Map{{"tokens", true},
                                          {"trace", true},
                                          {"writes", true},
                                          {"steps", true},
                                          {"makeup", false}},
    };
}

constexpr adapter::SessionReaders SESSION_READERS{
    .lookup_session_id = read_session_id,
    .collect_telemetry = extract_telemetry,
    .collect_session_facts = build_session_facts,
    .session_facts_failure_reason = session_facts_failure_reason,
};

List session_rows(const fs::path& db, const fs::path& repo_root) {
    const auto directory = repository_match(repo_root);
    if (!directory) return {};
    const sqlite::Connection connection = open_global_store(db);
    // The columns are checked before the query is prepared, so a store with a different layout
    // gives an empty list rather than a failed statement.
    if (!has_columns(connection, "session", {"id", "directory", "title", "time_updated"}))
        return {};
    auto rows = connection.prepare(
        "SELECT id,title,time_updated FROM session WHERE directory = ? ORDER BY time_updated DESC");
    rows.bind(1, *directory);
    List sessions;
    while (rows.step()) {
        const auto id = rows.text(0);
        // A row without an id cannot be addressed later, so it is left out, whereas a NULL title
        // is kept as an empty string.
        if (!id || id->empty()) continue;
        sessions.emplace_back(Map{{"id", std::string(*id)},
                                  {"title", std::string(rows.text(1).value_or(""))},
                                  {"updated_at", adapter::safe_int(rows.value(2))}});
    }
    return sessions;
}

void write_skills_impl(const fs::path& repo_root, const List& skills) {
    // The folder must already exist, so a repository that does not use OpenCode does not gain one
    // through skill writing.
    if (!fs::is_directory(repo_root / ".opencode")) return;
    const fs::path target = guidance::ensure_skill_dir(repo_root, fs::path(".opencode") / "skills");
    guidance::write_skill_files_to_dir(target, skills, {.fmt = "skill_md", .use_subdirs = true});
}

}  // namespace

OpenCodeAdapter::OpenCodeAdapter() : AgentAdapter(opencode_traits(), SESSION_READERS) {}

bool OpenCodeAdapter::detect_session() const {
    return adapter::env_is_set("OPENCODE") || adapter::env_is_set("OPENCODE_PID");
}

bool OpenCodeAdapter::detect() const {
    if (detect_session()) return true;
    // Guarded because current_path throws when the working directory cannot be determined, for
    // example after it was deleted.
    return adapter::debug_guarded("OpenCode detection failed", false, [] {
        const fs::path cwd = fs::current_path();
        return fs::is_regular_file(cwd / ".opencode.json") || fs::is_directory(cwd / ".opencode");
    });
}

std::vector<std::string> OpenCodeAdapter::list_session_ids(const fs::path& repo_root) const {
    std::vector<std::string> ids;
    // Reading the id as a string holds because session_rows builds every row with a non-empty
    // string there.
    for (const Value& row : list_sessions(repo_root)) ids.push_back(row["id"].as_string());
    return ids;
}

List OpenCodeAdapter::list_sessions(const fs::path& repo_root) const {
    // This lookup stands outside the guard, so an error in locating the store reaches the caller,
    // while errors in reading it become an empty list.
    const auto db = current_db();
    if (!db) return {};
    return adapter::debug_guarded("OpenCode session listing failed", List{},
                                  [&] { return session_rows(*db, repo_root); });
}

void OpenCodeAdapter::write_skills(const fs::path& repo_root, const List& skills) const {
    // The true at the end only gives the guard a result of the same type as its false fallback.
    // The outcome is discarded, so a caller cannot tell a failed write from a finished one.
    adapter::debug_guarded("Skill distribution to OpenCode failed (best-effort)", false, [&] {
        write_skills_impl(repo_root, skills);
        return true;
    });
}

std::unique_ptr<adapter::AgentAdapter> make_opencode_adapter() {
    return std::make_unique<OpenCodeAdapter>();
}

}  // namespace tavrin::opencode
