/*
 * Turns an agent's tool calls into histogram keys and counts them per session.
 * ToolHistogram::observe asks histogram_key_for_tool_call for a key, which tries the skill tool,
 * tavrin's own MCP tools and shell commands before falling back to the tool's own name. Keys,
 * skill names and memory reads go into separate first-seen-order counters, which merge joins with
 * a subagent's, and state and restored carry across a pause. The caps are applied partly while
 * observing and partly when results are read. The set of known tavrin subcommands is computed
 * once, so set_command_path_source has to run before the first shell call is keyed.
 */
#include "tavrin/agents/tool_histogram.hpp"

#include <algorithm>
#include <exception>

#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/regex.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::tool_histogram {
namespace {

namespace fs = std::filesystem;

// Shell words that end the collection of subcommand words.
const NameSet SHELL_STOPS{"-", "|", ";", "&&", "||"};

// mcp, one or two underscores, the server "tavrin" with optional "-suffix" groups, one or two
// underscores, then a tool part that does not begin with an underscore.
const regex::Regex& tavrin_mcp_re() {
    // Compiled once, on first use. The lookahead also blocks backtracking to a single separator:
    // "mcp__tavrin___x" fails with two underscores taken and again with one, because an underscore
    // follows either way.
    static const regex::Regex re =
        regex::Regex::compile(R"(^mcp__?(tavrin(?:-[a-z0-9]+)*)__?(?!_)(.+)$)",
                              {.ignore_case = true})
            .value();
    return re;
}

bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// Whether a shell word assigns an environment variable ("NAME=" followed by anything).
bool is_assignment(std::string_view word) {
    // The first "=" splits the word, so "A=b=c" has the name "A". Rejecting position 0 also keeps
    // name.front() off an empty view. A flag such as "--depth=1" fails because "-" cannot start a
    // name.
    const auto equals = word.find('=');
    if (equals == std::string_view::npos || equals == 0) return false;
    const std::string_view name = word.substr(0, equals);
    return is_name_start(name.front()) && std::all_of(name.begin(), name.end(), is_name_char);
}

// "NAME=value" with a non-empty value becomes "NAME=…"; any other word comes back unchanged.
std::string mask_assignment(std::string_view word) {
    if (!is_assignment(word) || word.ends_with('=')) return std::string(word);
    return std::string(word.substr(0, word.find('='))) + "=\u2026";
}

// Where the shell word starting at `start` ends: at the first blank outside quotes, a quote
// running to its partner and a backslash taking the next character with it.
std::size_t shell_word_end(std::string_view command, std::size_t start) {
    // Holds the open quote character, or 0 outside quotes. The single-quote branch comes before
    // the backslash branch because a backslash is literal inside single quotes but escapes inside
    // double ones. For `A="x y" git` from 0 the result is 7, the blank after the closing quote.
    char quote = 0;
    for (std::size_t i = start; i < command.size(); ++i) {
        const char c = command[i];
        if (quote == '\'') {
            if (c == '\'') quote = 0;
        } else if (c == '\\') {
            // A backslash at the very end pushes the index past the size, which ends the loop and
            // returns the command's size, as an unclosed quote does.
            ++i;
        } else if (quote == '"') {
            if (c == '"') quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == ' ' || c == '\t' || c == '\n') {
            return i;
        }
    }
    return command.size();
}

CommandPathSource& command_path_source() {
    // A function-local static is built on first use, so the source can be set even while other
    // translation units are still initializing their globals.
    static CommandPathSource source;
    return source;
}

NameSet derive_subcommands() {
    // Three cases end in the built-in list: no source was set, the source returned nothing, or it
    // threw. An empty set is treated as a failure because it would make every tavrin command
    // unrecognizable.
    return best_effort::guarded(
        [] {
            const CommandPathSource& source = command_path_source();
            if (!source) return STATIC_SUBCOMMAND_FALLBACK;
            const NameSet paths = source();
            return paths.empty() ? STATIC_SUBCOMMAND_FALLBACK : paths;
        },
        [](const std::exception& error) {
            best_effort::report("the list of tavrin's commands (the built-in one is used)", error,
                                {.audible = false});
            return STATIC_SUBCOMMAND_FALLBACK;
        });
}

// The repository's memories cache as stored: a list, the legacy object's "memories" list, or
// an empty list for any other JSON value; none when the file is missing or unreadable.
std::optional<List> read_memories_cache(const fs::path& repo_root) {
    const auto content = repository_files::RepositoryFiles(repo_root).read(
        paths::memories_file(repo_root), bounded_file::CACHE_MAX_BYTES);
    // The two optional layers must be tested in this order before the text is touched. Invalid
    // UTF-8 is turned away before parsing and counts as an unreadable cache.
    if (!content || !*content || !text::is_valid_utf8(**content)) return std::nullopt;
    auto parsed = json::try_parse(**content);
    if (!parsed) return std::nullopt;
    if (parsed->is_list()) return parsed->as_list();
    if (parsed->is_map()) {
        const Value* memories = parsed->get("memories");
        if (memories == nullptr) return List{};
        if (memories->is_list()) return memories->as_list();
        // Reached when an object has a "memories" entry of another type. The exception ends in
        // governed_memory_keys, whose handler reports it and returns none.
        throw std::invalid_argument("the memories cache holds no list of rows");
    }
    return List{};
}

Map to_map(const std::vector<std::pair<std::string, std::int64_t>>& entries) {
    Map map;
    for (const auto& [key, count] : entries) map.set(key, count);
    return map;
}

}  // namespace

// Matching is exact and case-sensitive, so "/usr/bin/git" or "sudo git" finds no entry. A command
// whose program is not listed is counted under the shell tool's own name, so adding a name here
// changes which keys appear.
const NameSet SHELL_PROGRAM_ALLOWLIST{
    "git",    "gh",     "glab",      "jj",      "pytest",    "vitest",  "jest", "tox",    "ruff",
    "mypy",   "eslint", "prettier",  "black",   "flake8",    "tsc",     "go",   "cargo",  "mvn",
    "gradle", "npm",    "pnpm",      "yarn",    "npx",       "pip",     "pip3", "uv",     "poetry",
    "make",   "bazel",  "docker",    "kubectl", "terraform", "helm",    "aws",  "gcloud", "az",
    "psql",   "mysql",  "redis-cli", "sqlite3", "ls",        "cat",     "grep", "rg",     "find",
    "sed",    "awk",    "curl",      "jq",      "python",    "python3", "node", "bash",   "sh"};

// Holds single words only, so with this list "tavrin memory list" is keyed as "memory": the pair
// lookup finds nothing and the first word matches.
const NameSet STATIC_SUBCOMMAND_FALLBACK{
    "sync",    "attest", "status", "check",  "project", "log",      "state", "rules",
    "context", "spec",   "skills", "memory", "auth",    "findings", "setup", "mcp"};

// ---- Keys ----------------------------------------------------------------------------------

std::optional<std::string> tavrin_mcp_tool(std::string_view name) {
    // Most names are plain tool names: they are turned away before the pattern runs.
    const auto folded = [&](std::size_t i) { return static_cast<char>(name[i] | 0x20); };
    // The length test must come first, since the others index into the name. OR-ing 0x20 lowers
    // ASCII letters, which keeps this filter as case-blind as the pattern behind it.
    if (name.size() < 4 || folded(0) != 'm' || folded(1) != 'c' || folded(2) != 'p' ||
        name[3] != '_')
        return std::nullopt;
    const auto match = tavrin_mcp_re().match(name).value();
    if (!match) return std::nullopt;
    const auto tool = match->group(2);
    if (!tool || tool->empty()) return std::nullopt;
    return std::string(*tool);
}

std::string bash_first_tokens(std::string_view cmd) {
    const auto words = text::split_whitespace(cmd, 3);  // three words and the unsplit rest
    if (words.empty()) return "";
    const std::string_view first = words[0];
    // Keeps the script name: "npm run build --watch" gives "npm run build", while "npm test" falls
    // through and gives "npm".
    if ((first == "npm" || first == "pnpm" || first == "yarn") && words.size() >= 3 &&
        words[1] == "run")
        return std::string(first) + " run " + std::string(words[2]);
    return mask_assignment(first);
}

std::string mask_leading_assignments(std::string_view command) {
    std::string masked;
    std::size_t pos = 0;
    while (true) {
        // Each round copies the blanks before an assignment unchanged and then its masked form, so
        // `A=1 B="x y" git push` becomes `A=… B=… git push`. The first word that is no assignment
        // stops the loop, and everything from `pos` on, including its leading blanks, is appended
        // as it stands.
        const std::size_t start = command.find_first_not_of(" \t\n", pos);
        if (start == std::string_view::npos) break;
        const std::size_t end = shell_word_end(command, start);
        const std::string_view word = command.substr(start, end - start);
        if (!is_assignment(word)) break;
        masked.append(command.substr(pos, start - pos)).append(mask_assignment(word));
        pos = end;
    }
    return masked.append(command.substr(pos));
}

std::optional<std::string> detail::extract_shell_program(std::string_view command) {
    if (text::strip(command).empty()) return std::nullopt;
    const std::string tokens = bash_first_tokens(command);
    // The first word: "npm run x" has blanks, a masked or plain first word none.
    const std::string_view program = std::string_view(tokens).substr(0, tokens.find(' '));
    // With "MODE=fast git push" the program is "MODE=…", which is not listed, so the result is
    // none even though git follows.
    if (!SHELL_PROGRAM_ALLOWLIST.contains(program)) return std::nullopt;
    // `program` views the local `tokens`, so it has to be copied before returning.
    return std::string(program);
}

void set_command_path_source(CommandPathSource source) {
    command_path_source() = std::move(source);
}

const NameSet& detail::known_tavrin_subcommands() {
    // Computed on the first call and kept for the life of the process, fallback included: a source
    // set later, or one that recovers after failing, has no effect.
    static const NameSet known = derive_subcommands();
    return known;
}

std::optional<std::string> detail::extract_tavrin_subcommand(std::string_view command) {
    return detail::extract_tavrin_subcommand(command, detail::known_tavrin_subcommands());
}

std::optional<std::string> detail::extract_tavrin_subcommand(std::string_view command,
                                                             const NameSet& known) {
    // The prefix must be at the very start, followed by a space. Leading blanks, a "cd" prefix or
    // a bare "tavrin" therefore give none.
    if (!command.starts_with("tavrin ")) return std::nullopt;
    // The command word, at most two subcommand words, and the rest unsplit.
    const auto words = text::split_whitespace(command, 3);
    std::vector<std::string_view> collected;
    for (std::size_t i = 1; i < std::min<std::size_t>(words.size(), 3); ++i) {
        // Flags and shell operators end the subcommand: "tavrin status --json" collects only
        // "status".
        if (SHELL_STOPS.contains(words[i]) || words[i].starts_with("-")) break;
        collected.push_back(words[i]);
    }
    // The two-word form is tried first so that a more specific known command wins over its parent.
    // An unknown first word gives none, which keeps free text out of the key.
    if (collected.size() == 2) {
        std::string pair = std::string(collected[0]) + " " + std::string(collected[1]);
        if (known.contains(pair)) return pair;
    }
    if (!collected.empty() && known.contains(collected[0])) return std::string(collected[0]);
    return std::nullopt;
}

std::optional<std::string> histogram_key_for_tool_call(std::string_view name,
                                                       std::optional<std::string_view> command,
                                                       const NameSet& shell_tools) {
    if (name == "Skill") return "Skill";
    if (auto tool = tavrin_mcp_tool(name)) return std::string(TAVRIN_MCP_PREFIX) + *tool;
    // Reached only when the pattern did not match. "mcp__tavrin___x" splits into "mcp", "tavrin"
    // and "_x", so it gets no key, while "mcp__github__create_issue" goes on and is recorded under
    // its full name.
    if (name.starts_with("mcp__")) {
        const auto pieces = text::split(name, "__");
        const std::string_view server = pieces.size() >= 3 ? pieces[1] : std::string_view();
        // A malformed name of the system's own MCP family is never recorded.
        if (server == "tavrin" || server.starts_with("tavrin-")) return std::nullopt;
    }
    if (shell_tools.contains(name)) {
        if (command) {
            // Tavrin's own commands are tried before the program list. If neither recognizes the
            // command, or none was given, the call still counts under the tool's name.
            if (auto subcommand = detail::extract_tavrin_subcommand(*command))
                return std::string(TAVRIN_CLI_PREFIX) + *subcommand;
            if (auto program = detail::extract_shell_program(*command))
                return std::string(SHELL_PROGRAM_PREFIX) + *program;
        }
        return std::string(name);
    }
    if (name.empty()) return std::nullopt;
    return std::string(name);
}

bool is_tavrin_memory_tool(std::string_view name) {
    const auto tool = tavrin_mcp_tool(name);
    return tool && MEMORY_READ_TOOLS.contains(*tool);
}

std::optional<std::set<std::string>> governed_memory_keys(const fs::path& repo_root) {
    using Keys = std::optional<std::set<std::string>>;
    return best_effort::guarded(
        [&]() -> Keys {
            const auto rows = read_memories_cache(repo_root);
            // None stands for a missing cache, an empty one and one without a usable key alike. A
            // histogram given none as its key set records no memory reads.
            if (!rows || rows->empty()) return std::nullopt;
            std::set<std::string> keys;
            for (const Value& row : *rows) {
                const Value* key = row.get("key");
                if (key != nullptr && key->is_string() && !key->as_string().empty())
                    keys.insert(key->as_string());
            }
            if (keys.empty()) return std::nullopt;
            return keys;
        },
        [](const std::exception& error) -> Keys {
            best_effort::report("the keys of the memories cache", error, {.audible = false});
            return std::nullopt;
        });
}

// ---- Counters ------------------------------------------------------------------------------

void OrderedCounter::add(std::string_view key, std::int64_t count) {
    if (const auto it = index_.find(key); it != index_.end()) {
        entries_[it->second].second += count;
        return;
    }
    // The index entry is made first, because entries_.size() is then exactly the position the next
    // line fills. Entries are only appended, so stored positions stay valid.
    index_.emplace(std::string(key), entries_.size());
    entries_.emplace_back(std::string(key), count);
}

std::int64_t OrderedCounter::get(std::string_view key) const {
    auto it = index_.find(key);
    return it == index_.end() ? 0 : entries_[it->second].second;
}

std::int64_t OrderedCounter::total() const {
    std::int64_t sum = 0;
    for (const auto& entry : entries_) sum += entry.second;
    return sum;
}

std::vector<std::pair<std::string, std::int64_t>> OrderedCounter::most_common(
    std::size_t limit) const {
    // Sorts a copy, leaving first-seen order intact. The stable sort keeps that order among ties:
    // a=2, b=5, c=2 with limit 2 gives b, a.
    auto sorted = entries_;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    if (sorted.size() > limit) sorted.resize(limit);
    return sorted;
}

// The qualification is needed because the member's own name hides the free function.
Map OrderedCounter::to_map() const { return tool_histogram::to_map(entries_); }

Map detail::cap_histogram(const OrderedCounter& counter) {
    // Up to the cap, keys stay in first-seen order; above it they are ordered by count and the
    // rest is folded into "other". With a cap of 2 and counts 5, 3, 2, 1, the kept sum is 8 of 11,
    // so "other" gains 3.
    if (counter.size() <= HISTOGRAM_KEY_CAP) return counter.to_map();
    Map folded = to_map(counter.most_common(HISTOGRAM_KEY_CAP));
    std::int64_t kept = 0;
    for (const auto& [key, count] : folded) kept += count.as_int();
    const std::int64_t other = counter.total() - kept;
    if (other > 0) {
        // "other" may itself be among the kept keys, so the remainder is added to its count rather
        // than replacing it. The sum of the map then still equals the counter's total.
        const Value* current = folded.find("other");
        folded.set("other", (current != nullptr ? current->as_int() : 0) + other);
    }
    return folded;
}

// ---- ToolHistogram -------------------------------------------------------------------------

void ToolHistogram::observe(std::string_view name, const ToolCall& call) {
    // `call.shell_tools` is dereferenced for every call, so it must be set even for tools that are
    // no shell.
    const auto key = histogram_key_for_tool_call(name, call.command, *call.shell_tools);
    if (key == "Skill" && call.skill && !call.skill->empty()) {
        skill_calls_.add(*call.skill);
        const bool own = call.skill->starts_with("tavrin-");
        const bool seen = std::find(tavrin_skills_.begin(), tavrin_skills_.end(), *call.skill) !=
                          tavrin_skills_.end();
        if (own && !seen && tavrin_skills_.size() < TAVRIN_SKILL_CAP)
            tavrin_skills_.emplace_back(*call.skill);
    }
    // Placed before the key check, so a memory read counts even when the call yields no histogram
    // key.
    if (call.memory_key && !call.memory_key->empty()) observe_memory_read(*call.memory_key);
    if (!key || key->empty()) return;
    // New keys stop one short of the cap, which leaves the last slot for "other". Observing alone
    // thus never exceeds the cap; merged counters can.
    if (breakdown_.contains(*key) || breakdown_.size() < HISTOGRAM_KEY_CAP - 1) {
        breakdown_.add(*key);
    } else {
        breakdown_.add("other");
    }
}

namespace {

// [[key, count], ...] in the counter's order.
Value counter_state(const OrderedCounter& counter) {
    List entries;
    for (const auto& [key, count] : counter.entries())
        entries.emplace_back(List{key, static_cast<long long>(count)});
    return entries;
}

bool restore_counter(const Value* state, OrderedCounter& counter) {
    // A failure midway leaves the counter partly filled, so the caller must discard it, as
    // restored does with the whole histogram.
    if (state == nullptr || !state->is_list()) return false;
    for (const Value& entry : state->as_list()) {
        if (!entry.is_list() || entry.as_list().size() != 2) return false;
        const Value& key = entry.as_list()[0];
        const Value& count = entry.as_list()[1];
        if (!key.is_string() || !count.is_int()) return false;
        counter.add(key.as_string(), count.as_int());
    }
    return true;
}

}  // namespace

Value ToolHistogram::state() const {
    // The governed memory keys are not part of the state, so whoever restores it has to pass them
    // to restored again.
    return Map{{"breakdown", counter_state(breakdown_)},
               {"skills", List(tavrin_skills_.begin(), tavrin_skills_.end())},
               {"skill_calls", counter_state(skill_calls_)},
               {"memory_reads", counter_state(memory_reads_)}};
}

std::optional<ToolHistogram> ToolHistogram::restored(
    const Value& state, std::optional<std::set<std::string>> memory_keys) {
    ToolHistogram histogram(std::move(memory_keys));
    const Value* skills = state.get("skills");
    if (skills == nullptr || !skills->is_list()) return std::nullopt;
    for (const Value& skill : skills->as_list()) {
        if (!skill.is_string()) return std::nullopt;
        histogram.tavrin_skills_.push_back(skill.as_string());
    }
    if (!restore_counter(state.get("breakdown"), histogram.breakdown_) ||
        !restore_counter(state.get("skill_calls"), histogram.skill_calls_) ||
        !restore_counter(state.get("memory_reads"), histogram.memory_reads_))
        return std::nullopt;
    return histogram;
}

void ToolHistogram::observe_memory_read(std::string_view memory_key) {
    // The set's default comparator has no string_view lookup, hence the temporary string.
    if (memory_keys_ && memory_keys_->contains(std::string(memory_key)))
        memory_reads_.add(memory_key);
}

void ToolHistogram::merge(const ToolHistogram& subagent) {
    // The breakdown is taken in its capped form, so a subagent's surplus keys arrive as "other".
    // Skill calls and memory reads come from the raw counters below, so their caps apply only when
    // the merged totals are read.
    const auto [breakdown, usage] = subagent.result();
    if (breakdown) {
        for (const auto& [key, count] : *breakdown) breakdown_.add(key, count.as_int());
    }
    for (const auto& [skill, count] : subagent.skill_calls_.entries())
        skill_calls_.add(skill, count);
    for (const auto& [key, count] : subagent.memory_reads_.entries()) memory_reads_.add(key, count);
    if (usage) {
        // The lookup needs no null check because result() builds this map with a "skills" list
        // whenever it returns one.
        for (const Value& skill : usage->find("skills")->as_list()) {
            const std::string& name = skill.as_string();
            if (std::find(tavrin_skills_.begin(), tavrin_skills_.end(), name) ==
                tavrin_skills_.end())
                tavrin_skills_.push_back(name);
        }
    }
}

std::pair<std::optional<Map>, std::optional<Map>> ToolHistogram::result() const {
    // Nothing counted gives none rather than an empty map, so callers can tell absence apart.
    std::optional<Map> breakdown;
    if (!breakdown_.empty()) breakdown = detail::cap_histogram(breakdown_);
    std::optional<Map> usage;
    if (!tavrin_skills_.empty()) {
        List skills(tavrin_skills_.begin(), tavrin_skills_.end());
        usage = Map{{"skills", std::move(skills)}};
    }
    return {std::move(breakdown), std::move(usage)};
}

// Unlike the breakdown, skills beyond the cap are dropped without an "other" entry, so the counts
// may sum to less than the calls observed.
Map ToolHistogram::skill_calls() const { return to_map(skill_calls_.most_common(SKILL_CALL_CAP)); }

Map ToolHistogram::memory_reads() const {
    return to_map(memory_reads_.most_common(MEMORY_READ_CAP));
}

}  // namespace tavrin::tool_histogram
