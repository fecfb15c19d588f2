/*
 * Reads one OpenCode session out of SQLite and gives either its local facts or its telemetry sums.
 * The facts come from the global store: the session's row supplies the tokens, its parts run
 * through PartWalk, and the shared session_facts code turns the result into a trace and activity
 * steps. Telemetry takes the repository's own store when one is found and the global store
 * otherwise. All sums meet in TokenTotals, but the two stores count input differently, so each
 * reader must choose the split that fits its store. The schema is probed before a query names its
 * columns, and a store of another shape gives none.
 */
#include "tavrin/agents/opencode_views.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/agents/opencode_stores.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/saturating.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::opencode {
namespace {

using adapter::safe_int;

// Waits of the telemetry read for OpenCode's lock on the per-repository store.
constexpr std::chrono::milliseconds TELEMETRY_BUSY_TIMEOUT{1000};

// The keys must stay lower case, because vocabulary_name compares them with a lowered name. The
// values are the names PartWalk::add_call tests for, so "patch" is recorded as a file change just
// like "edit".
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> TOOL_NAMES{{
    {"read", "Read"},
    {"grep", "Grep"},
    {"glob", "Glob"},
    {"bash", "Bash"},
    {"write", "Write"},
    {"edit", "Edit"},
    {"patch", "Edit"},
}};

// In this list and the two below, order is preference: a store with both "messages" and "message"
// is read from "messages". The entries are pasted into SQL text by token_rows, so they must stay
// plain identifiers.
constexpr std::array<std::string_view, 2> MESSAGE_TABLES{"messages", "message"};
constexpr std::array<std::string_view, 3> TOKEN_COLUMNS{"tokens", "usage", "token_usage"};
constexpr std::array<std::string_view, 2> SESSION_COLUMNS{"session_id", "sessionID"};

// Holds the four counts as the store gave them. Nothing here records whether input includes the
// cached part; the caller that read the store has to know and pick the split.
struct TokenTotals {
    std::int64_t input = 0;
    std::int64_t output = 0;
    std::int64_t cache_read = 0;
    std::int64_t cache_write = 0;

    // {input, output, cache_read, cache_creation, input_uncached} of a store whose `input`
    // counts the cached part too: the uncached part is the input beyond both cache counts.
    Map split_of_total_input() const {
        // With input 1000, cache_read 600 and cache_write 100 the uncached part is 300. With input
        // 500 the result would be -200, which split raises to 0.
        return split(input,
                     saturating::subtract(saturating::subtract(input, cache_read), cache_write));
    }

    // The same of OpenCode's global store, whose `input` already leaves the cached part out:
    // the input served is the input and both cache counts together.
    Map split_of_uncached_input() const {
        // With input 300, cache_read 600 and cache_write 100 the total is 1000 and the uncached
        // part stays 300, the same split a store with cached input of 1000 gives.
        return split(saturating::add(saturating::add(input, cache_read), cache_write), input);
    }

    // Token counts come from files anybody can write: sums stop at the type's ends, never wrap.
    void add(std::int64_t more_input, std::int64_t more_output, std::int64_t more_read,
             std::int64_t more_write) {
        input = saturating::add(input, more_input);
        output = saturating::add(output, more_output);
        cache_read = saturating::add(cache_read, more_read);
        cache_write = saturating::add(cache_write, more_write);
    }

    // Adds one token document: {"input", "output", "cache": {"read", "write"}}, or the cache
    // counts flat as "cache.read" and "cache.write".
    void add_document(const Value& usage) {
        // The flat names are single keys that contain a dot, not paths. They are read only when
        // "cache" is not an object, so a document carrying both forms is not counted twice.
        const Value& cache = usage["cache"];
        const Value& read = cache.is_map() ? cache["read"] : usage["cache.read"];
        const Value& write = cache.is_map() ? cache["write"] : usage["cache.write"];
        add(safe_int(usage["input"]), safe_int(usage["output"]), safe_int(read), safe_int(write));
    }

  private:
    // Only the uncached part is held at zero or above; the other counts pass through as summed.
    Map split(std::int64_t total_input, std::int64_t uncached) const {
        return Map{{"input", total_input},
                   {"output", output},
                   {"cache_read", cache_read},
                   {"cache_creation", cache_write},
                   {"input_uncached", std::max<std::int64_t>(uncached, 0)}};
    }
};

// ---- Session facts ------------------------------------------------------------------------

std::string vocabulary_name(const std::string& stored) {
    // Lower case serves the comparison only: "BASH" becomes "Bash", while a name outside the table
    // comes back exactly as stored.
    const std::string lowered = text::lower(stored);
    for (const auto& [name, mapped] : TOOL_NAMES) {
        if (lowered == name) return std::string(mapped);
    }
    return stored;
}

// What the tool parts of one session add up to.
struct PartWalk {
    session_facts::TraceAgg trace;
    Map written;  // path -> change, in order of first write
    List commands;
    // Counts the parts that reached add_call. read_session_facts reports the trace as supported
    // once this is at least 1.
    std::int64_t tool_count = 0;

    // Takes a part only when it is a JSON object of type "tool" with a text tool name and an
    // object under state.input. Everything else is skipped quietly, so one odd part does not cost
    // the session its facts.
    void add(std::string_view data) {
        const std::optional<Value> part = json::try_parse(data);
        if (!part || !part->is_map() || (*part)["type"] != Value("tool")) return;
        const Value& state = (*part)["state"];
        const Value& tool = (*part)["tool"];
        const Value* input = state.is_map() ? state.get("input") : nullptr;
        if (!tool.is_string() || input == nullptr || !input->is_map()) return;
        ++tool_count;
        // Only the status "error" marks a call as failed; a missing or different status is passed
        // on as false, not as unknown.
        add_call(vocabulary_name(tool.as_string()), *input, state["status"] == Value("error"));
    }

    // Expects an object as input, which add has checked. The same call feeds the trace, the
    // written files and the commands, so the three stay in step.
    void add_call(const std::string& name, const Value& input, bool failed) {
        // The copy is needed because the input belongs to the parsed document and is const here,
        // while the lookups below want the file under "file_path". When both aliases are present,
        // "filePath" wins: by the second pass the member is already set.
        Value call = input;
        Map& members = call.as_map();
        // OpenCode's file tools name the file "filePath" (older versions "path").
        for (const std::string_view alias : {"filePath", "path"}) {
            if (members.contains(alias) && !members.contains("file_path"))
                members.set("file_path", *members.find(alias));
        }
        session_facts::classify_tool(name, call, trace);
        const Value& file_path = call["file_path"];
        // A path is held once, and the latest call on it sets its change.
        if ((name == "Write" || name == "Edit") && file_path.is_string())
            written.set(file_path.as_string(), name == "Write" ? "added" : "modified");
        // The text check keeps a rule of derive_activity_steps, which throws on a command record
        // whose "command" is not text.
        const Value& command = call["command"];
        if (name == "Bash" && command.is_string())
            commands.emplace_back(Map{{"command", command}, {"failed", failed}});
    }

    // Gives the shape derive_activity_steps demands: one object per file with a text "path".
    List written_files() const {
        List files;
        for (const auto& [path, change] : written)
            files.emplace_back(Map{{"path", path}, {"change", change}});
        return files;
    }
};

// None means that no row has both this id and this folder, so the id of another project's session
// is treated as unknown.
std::optional<TokenTotals> session_tokens(const sqlite::Connection& db, const std::string& id,
                                          const std::string& directory) {
    auto row = db.prepare(
        "SELECT tokens_input,tokens_output,tokens_cache_read,tokens_cache_write FROM session "
        "WHERE id = ? AND directory = ?");
    // Parameters are numbered from 1 and result columns from 0; the reads below follow the column
    // order of the SELECT.
    row.bind(1, id).bind(2, directory);
    if (!row.step()) return std::nullopt;
    return TokenTotals{.input = safe_int(row.value(0)),
                       .output = safe_int(row.value(1)),
                       .cache_read = safe_int(row.value(2)),
                       .cache_write = safe_int(row.value(3))};
}

// A store without a fitting part table leaves the walk empty instead of failing, so the session
// still gets its token facts, with trace_supported false.
void walk_parts(const sqlite::Connection& db, const std::string& id, PartWalk& walk) {
    if (!has_columns(db, "part", {"session_id", "data"})) return;
    auto parts = db.prepare("SELECT data FROM part WHERE session_id = ?");
    parts.bind(1, id);
    while (parts.step()) {
        // The type check comes first so that text(0) is dereferenced only for a text column; NULL
        // and blob rows are passed over.
        if (parts.column_type(0) == sqlite::ColumnType::text) walk.add(*parts.text(0));
    }
}

// Lets sqlite::Error through; build_session_facts runs it under a guard that logs. The session row
// is looked up before the parts, so an unknown session ends here without reading any of them.
std::optional<session_facts::SessionFacts> read_session_facts(const fs::path& db,
                                                              const fs::path& repo_root,
                                                              const std::string& id) {
    const auto directory = repository_match(repo_root);
    if (!directory) return std::nullopt;
    const sqlite::Connection connection = open_global_store(db);
    if (!has_columns(connection, "session",
                     {"id", "directory", "tokens_input", "tokens_output", "tokens_cache_read",
                      "tokens_cache_write"}))
        return std::nullopt;
    const auto tokens = session_tokens(connection, id, *directory);
    if (!tokens) return std::nullopt;
    PartWalk walk;
    walk_parts(connection, id, walk);
    session_facts::SessionFacts facts{.session_id = id};
    facts.trace = walk.trace.finalize();
    facts.trace_supported = walk.tool_count >= 1;
    facts.written_files = walk.written_files();
    // Every written file was collected from a call that also went through classify_tool, so the
    // writes are part of the trace already.
    facts.writes_in_trace = true;
    // Must follow the two assignments above, since the steps are derived from the finished trace
    // and file list.
    facts.steps =
        session_facts::derive_activity_steps(facts.trace, facts.written_files, walk.commands);
    facts.tokens = tokens->split_of_uncached_input();
    return facts;
}

// ---- Telemetry ----------------------------------------------------------------------------

template <std::size_t N>
std::optional<std::string_view> first_present(const std::array<std::string_view, N>& candidates,
                                              const auto& names) {
    // The order of the candidates decides, not that of the names, and the match is exact in case.
    // The view returned points into the candidate array, so it stays valid after a temporary list
    // of names is gone, as with the table names in query_token_usage.
    for (const std::string_view candidate : candidates) {
        if (std::find(names.begin(), names.end(), candidate) != names.end()) return candidate;
    }
    return std::nullopt;
}

// Adds one row's token document; false when it is not a JSON object.
bool add_token_row(const sqlite::Statement& row, TokenTotals& totals) {
    // On false the totals are untouched. An object without any known count still gives true, so
    // its row counts as an API call.
    if (row.column_type(0) != sqlite::ColumnType::text) return false;
    const std::optional<Value> usage = json::try_parse(*row.text(0));
    if (!usage || !usage->is_map()) return false;
    totals.add_document(*usage);
    return true;
}

// The statement reading the session's token documents. Table and column names come only from
// the candidate lists, confirmed by the store's own schema; the session id is bound.
sqlite::Statement token_rows(const sqlite::Connection& db, std::string_view table,
                             std::string_view tokens, std::string_view session,
                             const std::optional<std::string>& session_id) {
    const std::string select = "SELECT " + std::string(tokens) + " FROM " + std::string(table) +
                               " WHERE " + std::string(session) + " = ";
    // Without an id the newest row, by rowid, names the session, and all rows of that session are
    // read. If the rows belong to sessions a, b and a in turn, the first and third are summed.
    if (!text::given(session_id)) {
        return db.prepare(select + "(SELECT " + std::string(session) + " FROM " +
                          std::string(table) + " ORDER BY rowid DESC LIMIT 1)");
    }
    sqlite::Statement statement = db.prepare(select + "?");
    statement.bind(1, *session_id);
    return statement;
}

std::optional<adapter::AgentTelemetry> query_token_usage(
    const sqlite::Connection& db, const std::optional<std::string>& session_id) {
    const auto table = first_present(MESSAGE_TABLES, db.table_names());
    if (!table) return std::nullopt;
    // The columns are those of the chosen table only; a second message table is not tried when
    // this one lacks a column.
    const std::vector<std::string> columns = db.column_names(*table);
    const auto tokens = first_present(TOKEN_COLUMNS, columns);
    const auto session = first_present(SESSION_COLUMNS, columns);
    // Without a session column every session's rows would be summed into this one.
    if (!tokens || !session) return std::nullopt;
    sqlite::Statement rows = token_rows(db, *table, *tokens, *session, session_id);
    TokenTotals totals;
    std::int64_t api_calls = 0;
    while (rows.step()) {
        if (add_token_row(rows, totals)) ++api_calls;
    }
    // No usable row gives none rather than a report of zeros. Rows that fail to parse are left out
    // of the count: five rows with two broken ones make three calls.
    if (api_calls == 0) return std::nullopt;
    return adapter::AgentTelemetry{.tokens = totals.split_of_total_input(),
                                   .api_call_count = api_calls,
                                   .completeness = "complete"};
}

// What the assistant messages of one session in the global store add up to. OpenCode writes a
// step's tokens when the step ends, after its tool calls returned: a commit made by one of them
// sees that step's message with zero counts and no completion time.
struct MessageWalk {
    // Sums what the messages hold at this moment; a step still running contributes its zero counts
    // and is still counted in api_calls.
    TokenTotals totals;
    std::int64_t api_calls = 0;
    std::optional<std::string> model;  // of the newest message that names one
    // Once set it stays set, so a single unfinished message makes the whole result "partial".
    bool in_flight = false;

    // An assistant message without a token object is not counted at all, neither as a call nor as
    // unfinished.
    void add(std::string_view data) {
        const std::optional<Value> message = json::try_parse(data);
        if (!message || !message->is_map() || (*message)["role"] != Value("assistant")) return;
        const Value& tokens = (*message)["tokens"];
        if (!tokens.is_map()) return;
        ++api_calls;
        totals.add_document(tokens);
        const Value& model_id = (*message)["modelID"];
        // Each later name replaces the one before, so "newest" holds only because
        // query_global_messages feeds the messages by time_created. A missing or empty name keeps
        // the earlier one.
        if (model_id.is_string() && !model_id.as_string().empty()) model = model_id.as_string();
        const Value& time = (*message)["time"];
        if (!time.is_map() || time.get("completed") == nullptr) in_flight = true;
    }
};

std::optional<adapter::AgentTelemetry> query_global_messages(const fs::path& db,
                                                             const fs::path& repo_root,
                                                             const std::string& session_id) {
    const auto directory = repository_match(repo_root);
    if (!directory) return std::nullopt;
    const sqlite::Connection connection = open_global_store(db);
    // These are the columns the join below names, so another schema ends in none instead of a
    // failing statement.
    if (!has_columns(connection, "session", {"id", "directory"}) ||
        !has_columns(connection, "message", {"session_id", "time_created", "data"}))
        return std::nullopt;
    // Joined with the session so that an id of another folder's session reads nothing.
    auto rows = connection.prepare(
        "SELECT message.data FROM message JOIN session ON session.id = message.session_id "
        "WHERE message.session_id = ? AND session.directory = ? ORDER BY message.time_created");
    rows.bind(1, session_id).bind(2, *directory);
    MessageWalk walk;
    while (rows.step()) {
        if (rows.column_type(0) == sqlite::ColumnType::text) walk.add(*rows.text(0));
    }
    if (walk.api_calls == 0) return std::nullopt;
    return adapter::AgentTelemetry{.tokens = walk.totals.split_of_uncached_input(),
                                   .model = walk.model,
                                   .api_call_count = walk.api_calls,
                                   .completeness = walk.in_flight ? "partial" : "complete"};
}

// A failure SQLite reports gives none; a damaged store is worth a line in the debug log.
template <class Work>
std::optional<adapter::AgentTelemetry> unless_store_fails(Work&& work) {
    // A lock that outlasts the wait, for instance, ends in none, while damage is thrown on to the
    // caller of extract_telemetry. Exceptions of other types pass through untouched.
    try {
        return work();
    } catch (const sqlite::Error& error) {
        if (error.damaged()) throw;
        return std::nullopt;
    }
}

// The telemetry of the global store, for a repository without a store of its own.
std::optional<adapter::AgentTelemetry> global_store_telemetry(
    const fs::path& repo_root, const std::optional<std::string>& session_id) {
    const auto db = current_db();
    if (!db) return std::nullopt;
    const std::optional<std::string> chosen =
        text::given(session_id) ? session_id : read_session_id(repo_root);
    // Checked again because the lookup of the newest session may itself find nothing.
    if (!text::given(chosen)) return std::nullopt;
    return unless_store_fails([&] { return query_global_messages(*db, repo_root, *chosen); });
}

}  // namespace

std::optional<session_facts::SessionFacts> build_session_facts(
    const fs::path& repo_root, const std::optional<std::string>& session_id) {
    const auto db = current_db();
    // The store is located outside the guard, so a failure to locate it reaches the caller;
    // failures in reading it are logged and give none.
    if (!db || !text::given(session_id)) return std::nullopt;
    return adapter::debug_guarded("OpenCode session facts extraction failed", std::nullopt,
                                  [&] { return read_session_facts(*db, repo_root, *session_id); });
}

// Tests in the order build_session_facts fails: first the store, then the id, then the content.
std::string session_facts_failure_reason(const fs::path& repo_root,
                                         const std::optional<std::string>& session_id) {
    const auto db = current_db();
    if (!db) return "store-missing";
    if (!text::given(session_id)) return "session-missing";
    return adapter::debug_guarded(
        "OpenCode session search failed", std::string("parse-error"), [&]() -> std::string {
            const auto directory = repository_match(repo_root);
            const sqlite::Connection connection = open_global_store(*db);
            if (!directory || !has_columns(connection, "session", {"id", "directory"}))
                return "parse-error";
            auto exists =
                connection.prepare("SELECT 1 FROM session WHERE id = ? AND directory = ?");
            exists.bind(1, *session_id).bind(2, *directory);
            // Meant to be asked after the facts came back empty: if the row is there, the session
            // exists and something in reading it failed. An id recorded for another folder finds
            // no row and counts as missing.
            return exists.step() ? "parse-error" : "session-missing";
        });
}

std::optional<adapter::AgentTelemetry> extract_telemetry(
    const fs::path& repo_root, const std::optional<std::string>& session_id) {
    const auto db = find_db_for_repo(repo_root);
    if (!db) return global_store_telemetry(repo_root, session_id);
    // Opening has its own try block so that any failure there, damage included, is reported and
    // ends in none. Failures of the later query go through unless_store_fails, which throws damage
    // on.
    std::optional<sqlite::Connection> connection;
    try {
        connection.emplace(open_repository_store(*db, TELEMETRY_BUSY_TIMEOUT));
    } catch (const sqlite::Error& error) {
        best_effort::report("Opening the OpenCode store " + db->string(), error,
                            {.audible = false});
        return std::nullopt;
    }
    // The id may still be none here; token_rows then falls back to the session of the store's
    // newest row.
    const std::optional<std::string> chosen =
        text::given(session_id) ? session_id : read_session_id(repo_root);
    return unless_store_fails([&] { return query_token_usage(*connection, chosen); });
}

}  // namespace tavrin::opencode
