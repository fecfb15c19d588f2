// The session-start summary, from the local cache and the attestation log alone.

#include "tavrin/services/session_summary.hpp"

#include <cctype>
#include <chrono>
#include <optional>
#include <system_error>
#include <vector>

#include "tavrin/services/commits/attestation_log.hpp"
#include "tavrin/services/context_cache/cache_readers.hpp"
#include "tavrin/services/context_cache/cached_documents.hpp"
#include "tavrin/services/context_refresh/refresh_result.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/value_repr.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::session_summary {
namespace {

constexpr std::string_view CACHE_REFRESHING =
    "  cache: refreshing \u2014 a sync in the background is taking answers too long for a "
    "session start";

// ---- The architecture element count ------------------------------------------------------

bool starts_top_level_key(std::string_view line, std::string_view key) {
    // The size tests come before each index. "architecture:" and "architecture: x" match, while
    // "architecture_notes:" and "architecture:x" do not.
    return line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':' &&
           (line.size() == key.size() + 1 || line[key.size() + 1] == ' ' ||
            line[key.size() + 1] == '\t');
}

// A line at column 0 that opens a top-level member with a plain key ("name:" or "name: ...").
bool plain_key_line(std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    // Quotes, braces and other special characters before the colon fail here, which sends the
    // document to the full parser. The cast matters because std::isalnum is undefined for negative
    // char values.
    for (char c : line.substr(0, colon))
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == ' '))
            return false;
    return colon + 1 == line.size() || line[colon + 1] == ' ' || line[colon + 1] == '\t';
}

// The `architecture` member of a block-style state document, cut out as a document of its own,
// so that a large state is never parsed whole for one count: "" when the document has no such
// member, none when its layout is not plain enough to cut safely (then it is parsed whole).
std::optional<std::string_view> architecture_member(std::string_view text) {
    // For "version: 1", "architecture:", two indented lines and then "rules: []", start becomes
    // 11, just past the first line, and end the offset of "rules". An end equal to text.size()
    // also means the member is not closed yet.
    std::optional<std::size_t> start;
    std::size_t end = text.size();
    for (std::size_t at = 0; at < text.size();) {
        std::size_t next = text.find('\n', at);
        next = next == std::string_view::npos ? text.size() : next + 1;
        std::string_view line = text.substr(at, next - at);
        if (line.ends_with('\n')) line.remove_suffix(1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        const char first = line.empty() ? ' ' : line.front();
        // Document markers and directives can split the text or change how it is read, so the cut
        // is given up.
        if (line.starts_with("---") || line.starts_with("...") || first == '%') return std::nullopt;
        // Indented lines, blank lines, comments and "-" items at column 0 belong to the member
        // above; YAML lets a list sit at the same indent as its key. Blank lines get a space as
        // first character to land here.
        if (first != ' ' && first != '\t' && first != '#' && first != '-') {
            if (!plain_key_line(line)) return std::nullopt;
            // Only the first key after the member closes it; later keys leave end alone.
            if (start && end == text.size()) end = at;
            if (starts_top_level_key(line, "architecture")) {
                if (start) return std::nullopt;  // a repeated key: let the parser decide
                start = at;
                end = text.size();
            }
        }
        at = next;
    }
    // An empty view says the member is absent, which the caller takes as a count of 0 without
    // parsing; std::nullopt instead asks for a full parse.
    if (!start) return std::string_view();
    return text.substr(*start, end - *start);
}

std::size_t count_elements(const Value& document) {
    if (document.is_null()) return 0;
    if (!document.is_map()) return 0;
    const Value* architecture = document.get("architecture");
    if (architecture == nullptr || architecture->is_null()) return 0;
    if (!architecture->is_map()) return 0;
    const Value* elements = architecture->get("elements");
    // Without an "elements" key the architecture map itself holds the elements. A key that is
    // present but null does not fall back and counts as 0.
    if (elements == nullptr) elements = architecture;
    if (!elements->is_map()) return 0;
    std::size_t count = 0;
    // Entries whose value is not a map are passed over: two maps and a text note give 2.
    for (const auto& [name, element] : elements->as_map())
        if (element.is_map()) ++count;
    return count;
}

// Parses the cut-out member when there is one and the whole text when the cut was refused or does
// not parse. A state that cannot be read or parsed counts as 0, so the summary still appears.
std::size_t architecture_elements(const repository_files::RepositoryFiles& files,
                                  const fs::path& state_file) {
    const auto text = context_cache::read_cache_text(files, state_file);
    if (!text) return 0;
    if (const auto member = architecture_member(*text)) {
        if (member->empty()) return 0;
        if (const auto parsed = yaml::try_load(*member)) return count_elements(*parsed);
    }
    const auto parsed = yaml::try_load(*text);
    return parsed ? count_elements(*parsed) : 0;
}

// ---- The cache line -----------------------------------------------------------------------------

std::optional<double> age_in_seconds(const fs::path& file, fs::file_time_type now) {
    // The error_code overload does not throw; a missing file simply has no age.
    std::error_code error;
    const auto modified = fs::last_write_time(file, error);
    if (error) return std::nullopt;
    return std::chrono::duration<double>(now - modified).count();
}

// The order of the tests decides the answer: a running refresh hides everything else, and
// staleness goes before an incomplete fetch.
std::string cache_line(const fs::path& state, const fs::path& rules,
                       const context_refresh::RulesCacheState& rules_state, bool refreshing) {
    if (refreshing) return std::string(CACHE_REFRESHING);
    const auto now = fs::file_time_type::clock::now();
    // One old file is enough to make the cache stale, while a missing one is skipped here and left
    // to the tests below.
    for (const fs::path& file : {state, rules}) {
        const auto age = age_in_seconds(file, now);
        if (age && *age > static_cast<double>(context_refresh::STALE_THRESHOLD_SECONDS))
            return "  cache: stale \u2014 run 'tavrin sync' to refresh";
    }
    // Must come before the existence test, which would call the cache fresh as soon as either file
    // is there.
    if (rules_state.fetch_failed() || rules_state.unreadable)
        return "  cache: incomplete \u2014 run 'tavrin sync' to refresh";
    std::error_code ignored;
    if (fs::exists(state, ignored) || fs::exists(rules, ignored)) return "  cache: fresh";
    return "  cache: empty \u2014 run 'tavrin sync' to populate";
}

// The rules line: the cache state's own words, except that a fetch which failed while a sync
// in the background takes the rules is no network failure.
std::string rules_line(const context_refresh::RulesCacheState& state, bool refreshing) {
    // An unreadable cache keeps its own description even during a refresh. Otherwise a failed
    // fetch with 12 known rules reads "12 (refreshing)".
    if (!refreshing || !state.fetch_failed() || state.unreadable) return state.describe();
    return state.count ? std::to_string(*state.count) + " (refreshing)" : "refreshing";
}

}  // namespace

std::string generate_session_summary(const repository_files::RepositoryFiles& files,
                                     const Value& project_id, std::string_view agent_name,
                                     bool refreshing) {
    const fs::path state = paths::state_yaml(files.root());
    const fs::path rules = paths::rules_yaml(files.root());
    // Read once and used for both the rules line and the cache line, so the two describe the same
    // state.
    const context_refresh::RulesCacheState rules_state =
        context_refresh::read_rules_cache_state(files);

    std::vector<std::string> lines{"tavrin session context loaded"};
    // Control characters are stripped so that a line break in the id cannot add lines to the
    // summary.
    if (project_id.truthy())
        lines.push_back("  project: " + text::without_control_characters(str(project_id)));
    if (!agent_name.empty()) lines.push_back("  agent: " + std::string(agent_name));
    lines.push_back("  elements: " + std::to_string(architecture_elements(files, state)));
    lines.push_back("  rules: " + rules_line(rules_state, refreshing));
    lines.push_back("  specs: " + std::to_string(context_cache::list_cached_specs(files).size()));
    lines.push_back(cache_line(state, rules, rules_state, refreshing));
    const std::size_t pending = commits::read_attestation_log(files).size();
    if (pending > 0) {
        // Upload needs a project, so the advice to sync is given only when one is set.
        lines.push_back("  " + std::to_string(pending) +
                        (project_id.truthy()
                             ? " attestation(s) pending upload \u2014 run 'tavrin sync'"
                             : " attestation(s) recorded locally, waiting for a project"));
    }
    std::string summary;
    // The header line is never empty, so an empty summary marks the first line, the only one that
    // gets no newline before it.
    for (const std::string& line : lines) summary += (summary.empty() ? "" : "\n") + line;
    return summary;
}

}  // namespace tavrin::session_summary
