/*
 * Loads the project's rows, merges the caller's personal rows with them and labels where the
 * result came from. A runtime or argument error in the load becomes text beside the personal rows,
 * so the read still answers with what it has. `automatic` builds the `Where` that `read` takes,
 * and `memory_rows` drops project elements that are not maps before the merge sees them.
 */
#include "tavrin/services/memory_reads.hpp"

#include <stdexcept>
#include <utility>

#include "tavrin/services/memories.hpp"
#include "tavrin/services/personal_merge.hpp"
#include "tavrin/utils/errors.hpp"

namespace tavrin::memory_reads {
namespace {

struct ProjectRows {
    List items;
    std::optional<std::string> source;  // the load's marker; none when nothing was loaded
    std::optional<std::string> failure;
};

ProjectRows load_project_rows(const Where& where) {
    if (!where.repo_root && where.project_id.is_null()) return {};
    // Without a project id, a failed load just means a repository with no usable cache, so it
    // gives no rows and no failure; with an id the message is kept.
    const auto failed = [&](const std::exception& error) -> ProjectRows {
        if (where.project_id.is_null()) return {};
        return {.items = {}, .source = std::nullopt, .failure = error.what()};
    };
    try {
        const Map answer =
            memories::load_memories(where.repo_root, where.project_id, where.endpoint);
        const Value* source = answer.find("source");
        return {.items = memory_rows(answer["items"]),
                .source = source && source->is_string() ? source->as_string() : "project",
                .failure = std::nullopt};
    } catch (const errors::Interrupted&) {
        // Rethrown ahead of the broader handlers, so that an interrupt ends the read instead of
        // becoming a failure text.
        throw;
    } catch (const std::runtime_error& error) {
        return failed(error);
    } catch (const std::invalid_argument& error) {  // a cache whose rows are not memories
        return failed(error);
    }
}

// An existing but empty cache still carries its marker: a plain read then reports "cache", a
// project-scope read "project".
std::string source_of(const List& personal, const ProjectRows& project, bool project_scope) {
    if (!personal.empty() && !project.items.empty()) return "merged";
    if (project_scope)
        return project.items.empty() ? "project" : project.source.value_or("project");
    return project.source.value_or("personal");
}

}  // namespace

List memory_rows(const Value& rows) {
    List kept;
    if (rows.is_list())
        for (const Value& row : rows.as_list())
            if (row.is_map()) kept.push_back(row);
    return kept;
}

Where automatic(const invocation_context::SessionContext& session) {
    if (!session.connected()) return {session.repo_root(), Value(), {"", session.api_url()}};
    return {session.repo_root(), session.project_id(), session.usable_endpoint()};
}

Read read(const Where& where, const List& personal, bool project_scope) {
    ProjectRows project = load_project_rows(where);
    return {.memories = personal_merge::merge_memories(personal, project.items),
            .source = source_of(personal, project, project_scope),
            .project_failure = std::move(project.failure)};
}

}  // namespace tavrin::memory_reads
