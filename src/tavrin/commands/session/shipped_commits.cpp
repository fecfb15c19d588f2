// The commits one agent session shipped, from the attestation archive. The archive holds one
// YAML file per recorded commit and grows to hundreds of files; parsing them all would make an
// interactive command slow, so every file is first read as lines and kept only when its session
// line names the session, and only those few are parsed.

#include <algorithm>
#include <vector>

#include "tavrin/commands/session/session_cmd.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/value_repr.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::session_cmd {
namespace {

constexpr std::string_view SESSION_KEY = "agent_session_id";
constexpr std::string_view ARCHIVE_SUFFIX = ".yaml";
// Loop runs archive records of their own beside the commits; they are not a session's commits.
constexpr std::string_view LOOP_MARK = ".loop.";
// The session line is short; a longer line (a pasted summary) is skipped unread.
constexpr std::size_t MAX_PREFILTER_LINE_BYTES = 64 * 1024;

// The session lines that name `session_id`: the plain form, and the quoted form the archive
// writer gives an id that YAML must quote ("123", "true", "a: b"), exactly as it writes it.
std::vector<std::string> session_lines(const std::string& session_id) {
    std::vector<std::string> lines{std::string(SESSION_KEY) + ": " + session_id};
    const std::string written =
        yaml::dump(Map{{std::string(SESSION_KEY), session_id}}, {.sort_keys = false});
    const std::string_view line = text::rstrip(written, "\n");
    if (line.find('\n') == std::string_view::npos && line != lines.front())
        lines.emplace_back(line);
    return lines;
}

bool names_session(std::string_view line, const std::vector<std::string>& needles) {
    std::string decoded;
    if (!text::is_valid_utf8(line)) {
        decoded = text::decode_replacing(line);
        line = decoded;
    }
    const std::string_view stripped = text::strip(line);
    return std::find(needles.begin(), needles.end(), stripped) != needles.end();
}

// Whether the file holds a line that names the session; a file that cannot be read does not.
bool is_candidate(const repository_files::RepositoryFiles& files, const fs::path& file,
                  const std::vector<std::string>& needles) {
    auto opened = files.open(file);
    if (!opened || !*opened) return false;
    bounded_file::LineReader lines(std::move(**opened), MAX_PREFILTER_LINE_BYTES);
    while (const std::optional<std::string_view> line = lines.next())
        if (names_session(*line, needles)) return true;
    return false;
}

std::vector<fs::path> candidates(const repository_files::RepositoryFiles& files,
                                 const fs::path& folder, const std::vector<std::string>& needles) {
    std::vector<fs::path> found;
    const auto entries = files.list(folder);
    if (!entries || !*entries) return found;
    for (const repository_files::Entry& entry : **entries) {
        if (!entry.name.ends_with(ARCHIVE_SUFFIX) || text::contains(entry.name, LOOP_MARK))
            continue;
        if (is_candidate(files, folder / entry.name, needles)) found.push_back(folder / entry.name);
    }
    return found;
}

// The archived document as a mapping; an empty, null, false or zero document reads as an empty
// one. None when the file cannot be read as UTF-8 YAML, or holds something else than a mapping.
std::optional<Map> archived_document(const repository_files::RepositoryFiles& files,
                                     const fs::path& file) {
    const auto content = files.read(file, bounded_file::DOCUMENT_MAX_BYTES);
    if (!content || !*content || !text::is_valid_utf8(**content)) return std::nullopt;
    const std::optional<Value> document = yaml::try_load(**content);
    if (!document) return std::nullopt;
    if (document->is_map()) return document->as_map();
    if (!document->truthy()) return Map{};
    log::debug("Shipped-commit lookup skipped " + file.filename().string() +
               " for the session view: its document is not a mapping");
    return std::nullopt;
}

Map shipped_row(const fs::path& file, const Map& document) {
    const Value& summary = document["summary"];
    const Value& timestamp = document["timestamp"];
    std::string sha = file.filename().string();
    sha.resize(sha.size() - ARCHIVE_SUFFIX.size());
    return Map{{"sha", std::move(sha)},
               {"slug", document["slug"]},
               {"summary", summary.truthy() ? summary : Value("")},
               {"timestamp", timestamp.truthy() ? str(timestamp) : std::string()}};
}

List lookup(const fs::path& workspace, const std::string& session_id) {
    const repository_files::RepositoryFiles files(workspace);
    const fs::path folder = paths::attestations_dir(workspace);
    std::vector<Map> rows;
    for (const fs::path& file : candidates(files, folder, session_lines(session_id)))
        if (const std::optional<Map> document = archived_document(files, file))
            rows.push_back(shipped_row(file, *document));
    std::stable_sort(rows.begin(), rows.end(), [](const Map& a, const Map& b) {
        return a["timestamp"].as_string() > b["timestamp"].as_string();
    });
    return List(rows.begin(), rows.end());
}

}  // namespace

namespace detail {

List shipped_commits(const fs::path& workspace, const std::optional<std::string>& session_id) {
    if (!session_id || session_id->empty()) return {};
    return best_effort::guarded(
        [&] { return lookup(workspace, *session_id); },
        [](const std::exception& error) {
            log::debug("Shipped-commit lookup failed for the session view\n" +
                       best_effort::error_details(error));
            return List{};
        });
}

}  // namespace detail

}  // namespace tavrin::session_cmd
