#include "tavrin/core/gitignore_entries.hpp"

#include <algorithm>
#include <stdexcept>

#include "tavrin/utils/atomic_file.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::gitignore_entries {

namespace fs = std::filesystem;

const std::vector<std::string> TAVRIN_GITIGNORE_ENTRIES = {
    ".tavrin/.platform/",      // configuration, caches, attestation archive and log
    ".tavrin/changes/",        // change specs
    ".tavrin/.loop-override",  // the loop override file
    // Anchored: the tool's own folders sit at the root, and an unanchored "agent/" would
    // silently ignore every new file of a source folder such as src/agent/.
    "/tavrin/",
    ".entire/",  // the retired outside tool Entire
    ".agents/",  // skills placed by the skills installer and by us
    "/agent/",
    "skills-lock.json",  // the skills installer's lock manifest
    // The pending attestation describes the staged diff, so staging it would stale it.
    ".tavrin/.commit-attestation.yaml",
    ".tavrin/.skip-marker",    // a waived commit's note to the post-commit hook
    ".tavrin/.gate-verified",  // where gates of earlier versions left their record
    ".tavrin/state/",          // the attention file and its lock
};

std::optional<std::vector<std::string>> ensure_gitignore(const fs::path& repo_root,
                                                         const std::vector<std::string>& entries) {
    const fs::path file = repo_root / ".gitignore";
    auto content =
        repository_files::RepositoryFiles(repo_root).read(file, bounded_file::CONFIG_MAX_BYTES);
    if (!content) {
        if (repository_files::is_refused(content.error().code)) return std::nullopt;
        throw bounded_file::to_exception("Cannot read .gitignore", file, content.error());
    }
    const std::string current = content->value_or("");
    if (!text::is_valid_utf8(current))
        throw std::runtime_error("Cannot read " + file.string() + ": not valid UTF-8");
    std::vector<std::string> lines;
    for (std::string_view line : text::splitlines(current)) lines.emplace_back(line);
    std::vector<std::string> added;
    for (const std::string& entry : entries) {
        if (std::find(lines.begin(), lines.end(), entry) != lines.end()) continue;
        lines.push_back(entry);
        added.push_back(entry);
    }
    if (added.empty()) return added;

    std::string rewritten;
    for (const std::string& line : lines) rewritten += line + "\n";
    auto written = repository_files::RepositoryFiles(repo_root).write(file, rewritten,
                                                                      {.create_parents = false});
    if (!written) {
        if (repository_files::is_refused(written.error())) return std::nullopt;
        throw fs::filesystem_error("Cannot write " + file.string(), file, written.error());
    }
    return added;
}

}  // namespace tavrin::gitignore_entries
