/*
 * Estimates what fills an agent session's context at its start, as rows of token counts for
 * instructions, the skill menu, tool schemas and an unexplained remainder. Text is gathered from
 * the repository, its parent folders and the home folder, counted in characters and converted to
 * tokens. Each row is built under its own guard, so one failure costs only that row. The remainder
 * must come last, because it subtracts the rows before it from the measured total. Schema sizes
 * are cached on disk per program version, so the tools are not serialized each time.
 */
#include "tavrin/agents/context_makeup.hpp"

#include <cmath>
#include <set>
#include <stdexcept>
#include <system_error>

#include "tavrin/agents/adapter.hpp"
#include "tavrin/config/personal_tree.hpp"
#include "tavrin/core/agent_files.hpp"
#include "tavrin/settings/settings.hpp"
#include "tavrin/utils/atomic_file.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/codepoint.hpp"
#include "tavrin/utils/file_status.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/regex.hpp"
#include "tavrin/utils/saturating.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::context_makeup {
namespace {

constexpr std::string_view CLAUDE_CODE = "claude-code";

// `path` made absolute with symbolic links followed as far as it exists, or unchanged when that
// fails.
fs::path resolved(const fs::path& path) {
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    if (error) return path;
    fs::path result = fs::weakly_canonical(absolute, error);
    return error ? path : result;
}

// Claude Code keeps every project's history in ~/.claude.json beside its settings: tens of
// megabytes for a busy user.
constexpr std::size_t AGENT_STORE_MAX_BYTES = 64 * bounded_file::MIB;

// The position is advanced by the decoder itself, which is why the loop has no step of its own.
// Line ends are normalized last, so later patterns need to match only LF.
std::string decoded_text(std::string_view raw) {
    std::string decoded;
    decoded.reserve(raw.size());
    for (std::size_t pos = 0; pos < raw.size();)
        codepoint::append_utf8(decoded, codepoint::next(raw, pos));
    return text::normalize_newlines(decoded);
}

// The whole text of a regular file of at most `max_bytes`: undecodable bytes become U+FFFD and
// line ends LF. None for anything else. A file inside the session's repository is read as the
// repository's agent files are (`files`), one of the user's own folders (the home folder, the
// folders above the repository, which the agent reads too) where its links lead.
std::optional<std::string> read_text(const repository_files::RepositoryFiles& files,
                                     const fs::path& path,
                                     std::size_t max_bytes = bounded_file::DOCUMENT_MAX_BYTES) {
    // The comparison is purely textual and follows no links, so the path and the root must have
    // been resolved in the same way. For root /home/u/repo, the path /home/u/CLAUDE.md becomes
    // ../CLAUDE.md and counts as outside; an empty result means that no relative path exists.
    const fs::path inside = path.lexically_relative(files.root());
    if (!inside.empty() && *inside.begin() != "..") {
        const auto raw = files.read(path, max_bytes);
        // Two layers can be empty here, the outer result and the content within it; both mean that
        // there is no text.
        if (!raw || !*raw) return std::nullopt;
        return decoded_text(**raw);
    }
    const auto raw = bounded_file::read(path, max_bytes);
    if (!raw) return std::nullopt;
    return decoded_text(*raw);
}

// Counts code points rather than bytes, so an accented letter stored as two UTF-8 bytes counts
// once.
std::int64_t characters(std::string_view text) {
    return static_cast<std::int64_t>(text::code_point_count(text));
}

Map row(std::string_view label, std::string_view kind, std::int64_t tokens,
        std::optional<std::int64_t> count, std::string_view confidence) {
    Map result{{"label", label}, {"kind", kind}, {"tokens", tokens}};
    if (count) result.set("count", *count);
    result.set("confidence", confidence);
    return result;
}

// ---- Instructions --------------------------------------------------------------------------

// CLAUDE.md of the session directory and of each ancestor up to the root, then the user's own.
std::vector<fs::path> claude_instruction_files(const fs::path& cwd) {
    std::vector<fs::path> files;
    std::set<fs::path> seen;
    // The root directory is its own parent, so the stop test sits at the end of the body: the root
    // is still searched before the loop ends.
    for (fs::path dir = resolved(cwd);; dir = dir.parent_path()) {
        const fs::path candidate = dir / "CLAUDE.md";
        // The path is recorded even when no file exists there. The set lets the user's own file be
        // skipped below when the walk has already passed through its folder.
        if (seen.insert(candidate).second && file_status::regular_file_at(candidate))
            files.push_back(candidate);
        if (dir == dir.parent_path()) break;
    }
    const fs::path user_file = settings::home_directory() / ".claude" / "CLAUDE.md";
    if (!seen.contains(user_file) && file_status::regular_file_at(user_file))
        files.push_back(user_file);
    return files;
}

std::optional<Map> instructions_row(const fs::path& cwd) {
    const repository_files::RepositoryFiles files = agent_files::of(resolved(cwd));
    std::int64_t total = 0;
    for (const auto& path : claude_instruction_files(cwd)) {
        // A file that cannot be read adds nothing and does not stop the others. Characters are
        // summed first and converted once, so rounding does not build up per file.
        if (auto content = read_text(files, path)) total += characters(*content);
    }
    if (total == 0) return std::nullopt;
    return row("Custom instructions, rules & memory", "instructions",
               estimate_tokens_from_chars(total), std::nullopt, "approx");
}

// ---- Skills --------------------------------------------------------------------------------

std::vector<fs::path> skill_frontmatter_dirs() {
    std::vector<fs::path> dirs{settings::home_directory() / ".claude" / "skills"};
    // When the personal folder cannot be resolved, the scan goes on with the user's Claude Code
    // skills alone.
    auto personal = adapter::debug_guarded(
        "Could not resolve tavrin personal skills dir", std::optional<fs::path>(),
        [] { return std::optional(personal_tree::skills_dir()); });
    if (personal) dirs.push_back(*personal);
    return dirs;
}

// Compiled once, on first use. The lazy match with dots spanning lines stops at the first closing
// marker: "---\nname: a\n---\nbody" yields "---\nname: a\n---", which is 15 characters. The text
// must begin with the marker, so a rule further down the document is not taken for front matter.
const regex::Regex& frontmatter_re() {
    static const regex::Regex re =
        regex::Regex::compile(R"(\A---\n.*?\n---)", {.dot_all = true}).value();
    return re;
}

// Adds the front matter of every <dir>/*/SKILL.md; an operating-system error ends the scan of
// the directory with what was counted so far.
void count_skill_frontmatter(const repository_files::RepositoryFiles& files, const fs::path& dir,
                             std::int64_t& total, std::int64_t& count) {
    std::error_code error;
    if (!fs::is_directory(dir, error)) return;
    fs::directory_iterator entries(dir, error);
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        const fs::path folder = entries->path();
        // The marker may stand anywhere in the folder name, so both "lint.disabled" and
        // "lint.disabled-old" are passed over.
        if (folder.filename().string().find(".disabled") != std::string::npos) continue;
        const auto content = read_text(files, folder / "SKILL.md");
        if (!content) continue;
        // A skill file without front matter is left out of both the total and the count, which
        // keeps the two figures about the same set of skills.
        const auto match = frontmatter_re().match(*content).value();
        if (!match) continue;
        // Only the front matter is measured, since the row stands for the skill menu and not for
        // the skill bodies.
        total += characters(match->str());
        count += 1;
    }
}

std::optional<Map> skills_row(const fs::path& cwd) {
    const repository_files::RepositoryFiles files = agent_files::of(resolved(cwd));
    std::int64_t total = 0;
    std::int64_t count = 0;
    for (const auto& dir : skill_frontmatter_dirs())
        count_skill_frontmatter(files, dir, total, count);
    if (count == 0) return std::nullopt;
    return row("Skill menu", "skills", estimate_tokens_from_chars(total), count, "approx");
}

// ---- MCP -----------------------------------------------------------------------------------

std::optional<Map> read_json(const repository_files::RepositoryFiles& files, const fs::path& path) {
    const auto content = read_text(files, path, AGENT_STORE_MAX_BYTES);
    if (!content) return std::nullopt;
    auto parsed = json::try_parse(*content);
    if (!parsed || !parsed->is_map()) return std::nullopt;
    // The parsed value is local and no longer needed, so its map is moved out rather than copied,
    // which matters for a store of many megabytes.
    return std::move(parsed->as_map());
}

// Joins the command and its string arguments and searches the result without regard to case: "uvx"
// with ["Tavrin", "mcp"] becomes "uvx tavrin mcp" and matches. The joining space keeps a match
// from arising across two adjacent parts, such as "tav" and "rin".
bool is_tavrin_server(const Value& entry) {
    if (!entry.is_map()) return false;
    std::string joined;
    auto append = [&](const Value& part) {
        if (!part.is_string()) return;
        if (!joined.empty()) joined += ' ';
        joined += part.as_string();
    };
    append(entry["command"]);
    if (const Value* args = entry.get("args"); args != nullptr && args->is_list()) {
        for (const Value& arg : args->as_list()) append(arg);
    }
    return text::lower(joined).find("tavrin") != std::string::npos;
}

// Adds the servers of one `mcpServers` value; the first source that names a server keeps it.
void merge_servers(Map& servers, const Value* value) {
    // A missing, null or empty value means no servers. Any other value that is not an object
    // throws, which leaves the whole makeup without its tool schema row.
    if (value == nullptr || !value->truthy()) return;
    if (!value->is_map()) throw std::invalid_argument("mcpServers is not an object");
    for (const auto& [name, entry] : value->as_map()) {
        // An entry that is not an object is ignored without claiming its name, so a later source
        // can still supply that server.
        if (entry.is_map() && !servers.contains(name)) servers.set(name, entry);
    }
}

// The order of the merges is the order of precedence: the project's own file, then the user's
// global servers, then the user's servers for this directory. Each early return hands back what
// has been merged so far.
Map mcp_server_entries(const fs::path& cwd) {
    Map servers;
    const repository_files::RepositoryFiles files = agent_files::of(resolved(cwd));
    if (auto project = read_json(files, files.root() / ".mcp.json"); project && !project->empty())
        merge_servers(servers, project->find("mcpServers"));
    const auto user = read_json(files, settings::home_directory() / ".claude.json");
    if (!user || user->empty()) return servers;
    merge_servers(servers, user->find("mcpServers"));
    const Value* projects = user->find("projects");
    if (projects == nullptr || !projects->is_map()) return servers;
    // The lookup needs the exact resolved path of the session directory as its key; an entry for a
    // parent directory is not found.
    const Value* scoped = projects->get(resolved(cwd).string());
    if (scoped == nullptr || !scoped->is_map()) return servers;
    merge_servers(servers, scoped->get("mcpServers"));
    return servers;
}

std::vector<Map> mcp_rows(const fs::path& cwd) {
    const Map servers = mcp_server_entries(cwd);
    bool configured = false;
    // A server counts either by its exact name or by what it runs, so one registered under another
    // name is still recognised.
    for (const auto& [name, entry] : servers)
        configured = configured || name == "tavrin" || is_tavrin_server(entry);
    if (!configured) return {};
    // Measured only once a matching server is found, so sessions without one skip the cache and
    // the serialization.
    const auto size = detail::tavrin_tool_schema_rows();
    if (!size) return {};
    return {row("Tool schemas", "mcp", estimate_tokens_from_chars(size->schema_chars),
                size->tool_count, "exact")};
}

// ---- Remainder -----------------------------------------------------------------------------

std::optional<Map> base_row(std::optional<std::int64_t> first_stable_tokens,
                            const List& measured_rows) {
    if (!first_stable_tokens) return std::nullopt;
    std::int64_t measured = 0;
    // Saturating arithmetic keeps extreme counts from overflowing. With 20000 stable tokens and
    // rows of 3000, 1500 and 5000, the measured sum is 9500 and the remainder 10500.
    for (const Value& measured_row : measured_rows)
        measured = saturating::add(measured, measured_row["tokens"].int_or(0));
    std::int64_t remainder = saturating::subtract(*first_stable_tokens, measured);
    // The measured rows are mostly estimates and can exceed the real total: 21000 measured against
    // 20000 would leave -1000, which is shown as 0.
    if (remainder < 0) {
        log::debug(std::string(LOG_TAG) + ": measured rows (" + std::to_string(measured) +
                   " tokens) overshoot first_stable_tokens (" +
                   std::to_string(*first_stable_tokens) + "); clamping base to 0");
        remainder = 0;
    }
    return row("System prompt & instructions", "base", remainder, std::nullopt, "opaque");
}

// ---- Schema cache --------------------------------------------------------------------------

// A count as the cache stores it: an integer, a number truncated toward zero, or a text holding
// a decimal integer; none for anything else.
std::optional<std::int64_t> stored_count(const Value* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_int()) return value->as_int();
    if (value->is_bool()) return value->as_bool() ? 1 : 0;
    // NaN and infinity have no integer value and are refused before the cast. Truncation turns 3.9
    // into 3 and -3.9 into -3.
    if (value->is_float() && std::isfinite(value->as_float()))
        return static_cast<std::int64_t>(std::trunc(value->as_float()));
    if (value->is_string()) return adapter::parse_decimal_int(value->as_string());
    return std::nullopt;
}

std::optional<SchemaSize> read_schema_cache(const fs::path& path, std::string_view version) {
    const auto content = bounded_file::read(path, bounded_file::CONFIG_MAX_BYTES);
    if (!content || !text::is_valid_utf8(*content)) return std::nullopt;
    const auto parsed = json::try_parse(*content);
    if (!parsed || !parsed->is_map()) return std::nullopt;
    const Value* stored_version = parsed->get("version");
    // A record from another version is treated as a miss, which leads the caller to measure again
    // and replace it.
    if (stored_version == nullptr || !(*stored_version == Value(version))) return std::nullopt;
    const auto tool_count = stored_count(parsed->get("tool_count"));
    const auto schema_chars = stored_count(parsed->get("schema_chars"));
    // Both counts must be usable; half a record is never combined with a default.
    if (!tool_count || !schema_chars) return std::nullopt;
    return SchemaSize{*tool_count, *schema_chars};
}

// Throws when the cache cannot be written; a reader never sees half a record.
void write_schema_cache(const fs::path& path, std::string_view version, const SchemaSize& size) {
    const Map record{
        {"version", version}, {"tool_count", size.tool_count}, {"schema_chars", size.schema_chars}};
    atomic_file::write_or_throw(
        path, json::dump(record, {.layout = json::Layout::spaced, .ensure_ascii = true}), {},
        "cannot write the cache");
}

// ~/.tavrin/cache/mcp-schema.json, or none when the configuration directory is unknown.
std::optional<fs::path> schema_cache_path() {
    return adapter::debug_guarded("Configuration directory unknown", std::optional<fs::path>(), [] {
        return std::optional(settings::get_config_dir() / "cache" / "mcp-schema.json");
    });
}

}  // namespace

// C++ division truncates toward zero, so a negative count with a remainder needs one more step
// down: with a divisor of 4, -5 / 4 gives -1 where floor division gives -2. Non-negative counts
// are unaffected, and a partial token at the end is dropped.
std::int64_t estimate_tokens_from_chars(std::int64_t chars) {
    std::int64_t quotient = chars / CHARS_PER_TOKEN;
    if (chars % CHARS_PER_TOKEN != 0 && chars < 0)
        quotient -= 1;  // round down, as floor division does
    return quotient;
}

std::optional<Map> compute_context_makeup(const fs::path& cwd,
                                          std::optional<std::int64_t> first_stable_tokens,
                                          std::string_view agent) {
    if (agent != CLAUDE_CODE) return std::nullopt;
    // A zero total is treated as not yet measured, so no rows are built at all.
    if (!first_stable_tokens || *first_stable_tokens == 0) return std::nullopt;
    List rows;
    auto add = [&](std::optional<Map> built) {
        if (built) rows.push_back(std::move(*built));
    };
    add(adapter::debug_guarded(std::string(LOG_TAG) + ": instructions row failed",
                               std::optional<Map>(), [&] { return instructions_row(cwd); }));
    add(adapter::debug_guarded(std::string(LOG_TAG) + ": skills row failed", std::optional<Map>(),
                               [&] { return skills_row(cwd); }));
    for (auto& mcp_row : adapter::debug_guarded(std::string(LOG_TAG) + ": mcp rows failed",
                                                std::vector<Map>(), [&] { return mcp_rows(cwd); }))
        rows.push_back(std::move(mcp_row));
    // Has to follow the other rows, because it reads the list as built so far. Tokens of a row
    // that failed or was left out therefore end up in this remainder.
    add(adapter::debug_guarded(std::string(LOG_TAG) + ": base row failed", std::optional<Map>(),
                               [&] { return base_row(first_stable_tokens, rows); }));
    if (rows.empty()) return std::nullopt;
    return Map{{"rows", std::move(rows)}};
}

std::string serialize_tool_schema(const mcp_tools::McpTool& tool) {
    const Map schema{
        {"name", tool.name}, {"description", tool.description}, {"parameters", tool.parameters}};
    return json::dump(schema, {.layout = json::Layout::spaced, .ensure_ascii = true});
}

std::optional<SchemaSize> measure_tool_schemas(const ToolLister& list_tools,
                                               const std::optional<fs::path>& cache_path,
                                               std::string_view version) {
    // A hit returns before the lister is called. An unreadable record falls through to a fresh
    // measurement, as does a missing one.
    if (cache_path) {
        const auto cached =
            adapter::debug_guarded("Tool-schema cache unreadable", std::optional<SchemaSize>(),
                                   [&] { return read_schema_cache(*cache_path, version); });
        if (cached) return cached;
    }
    const auto measured = adapter::debug_guarded(
        "tavrin MCP tool schema introspection failed", std::optional<SchemaSize>(), [&] {
            SchemaSize size;
            for (const auto& tool : list_tools()) {
                size.tool_count += 1;
                size.schema_chars += static_cast<std::int64_t>(serialize_tool_schema(tool).size());
            }
            return std::optional(size);
        });
    // A failed measurement is not cached, so the next call tries again.
    if (!measured) return std::nullopt;
    if (cache_path) {
        // A failed write does not cost the caller the measurement just made. The boolean is there
        // only to give the guard a value to return and is ignored.
        adapter::debug_guarded("Tool-schema cache not written", false, [&] {
            write_schema_cache(*cache_path, version, *measured);
            return true;
        });
    }
    return measured;
}

// The program version is the cache key, so a stored size is reused until the version changes, even
// if the tool table differs in the meantime. Without a known configuration directory the size is
// measured on each call.
std::optional<SchemaSize> detail::tavrin_tool_schema_rows() {
    return measure_tool_schemas([] { return mcp_tools::tool_table(); }, schema_cache_path(),
                                TAVRIN_VERSION);
}

}  // namespace tavrin::context_makeup
