// `rules context`: the one command the agents' hooks run, at session start and around every
// shell command. It reads only the rules cache, the local configuration and, for a user-level
// session start, the repository's own hook file; it never starts git or reaches the network,
// and whatever goes wrong it prints nothing and exits 0, so it can never block an agent.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tavrin/commands/common/cached_views.hpp"
#include "tavrin/commands/common/hook_output.hpp"
#include "tavrin/commands/rules/rules_cmd.hpp"
#include "tavrin/core/git_identity.hpp"
#include "tavrin/core/invocation_context.hpp"
#include "tavrin/core/repository_root.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/hooks/installer_agents.hpp"
#include "tavrin/model/phases.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/value_repr.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::rules_cmd {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view SESSION_START = "session_start";
constexpr std::string_view PHASE_HEADER = "tavrin \u2014 rules that apply at this point:";
// About 6,000 rules in the shape the service sends; the YAML parse of that many takes a small
// part of a hook's time.
constexpr std::uintmax_t HOOK_CACHE_MAX_BYTES = 4 * 1024 * 1024;
constexpr std::string_view OMISSION_LINE =
    "\n\n\u2026 more rules omitted \u2014 run `tavrin rules show`.";

// The repository the invocation answers for; none when it must print nothing. A session start
// runs outside any repository too, from the working directory.
std::optional<fs::path> answering_root(const ContextOptions& options, std::string_view folded) {
    if (folded != SESSION_START) return repository_root::get_repo_root();
    const std::optional<fs::path> found = repository_root::find_repo_root();
    // The repository's own session-start row answers this session; the user-level one stands
    // down so the agent is not told twice.
    if (options.user_level && found && installer::repo_has_session_start_row(*found, options.agent))
        return std::nullopt;
    return found ? *found : fs::current_path();
}

// The shell command of a PreToolUse payload; standard input is read for no other event.
std::optional<std::string> tool_command(std::string_view event) {
    if (event != "PreToolUse") return std::nullopt;
    const Value payload(git_identity::read_hook_payload().value_or(Map{}));
    const Value& tool_input = payload["tool_input"];
    if (tool_input.truthy() && !tool_input.is_map())
        throw std::invalid_argument("the payload's tool_input is not an object");
    const Value& command = tool_input["command"];
    return command.is_string() ? std::optional(command.as_string()) : std::nullopt;
}

void print_document(const Map& document) {
    std::cout << json::dump(Value(document)) << "\n" << std::flush;
}

void gate_command(const fs::path& root, const std::optional<Map>& cache,
                  const std::optional<std::string>& command, std::string_view agent) {
    if (!command) return;
    // The gate's switch is the repository's own: no credential is resolved before a command.
    const invocation_context::SessionContext context =
        invocation_context::resolve_session({.repo_root = root, .resolve_credential = false});
    const auto document = enforcement_payload(*command, cache ? &*cache : nullptr, context.config(),
                                              text::lower(text::strip(agent)));
    if (document) print_document(*document);
}

bool holds_session_start(const Value& applies_at) {
    if (!applies_at.is_list()) return false;
    for (const Value& phase : applies_at.as_list())
        if (phase.is_string() && phase.as_string() == SESSION_START) return true;
    return false;
}

// The flattened rules that the phase carries.
List rules_at_phase(const List& candidates, std::string_view folded, bool gate) {
    List kept;
    if (folded == SESSION_START) {
        // Rules that apply always stay out of session start; only explicit ones come.
        for (const Value& rule : candidates)
            if (rule["rule_type"] == Value("process") && holds_session_start(rule["applies_at"]))
                kept.push_back(rule);
        return kept;
    }
    kept = phases::filter_by_phase(candidates, Value(folded));
    if (gate)
        std::erase_if(kept,
                      [](const Value& rule) { return rule["rule_type"] != Value("process"); });
    return kept;
}

void inject_phase(const ContextOptions& options, std::string_view phase, std::string_view folded,
                  const std::optional<Map>& cache, const std::optional<std::string>& command) {
    const bool gate = phases::is_gate_phase(Value(phase));
    // A gate injects only on the git command it gates; every other command passes silently.
    if (gate && !(command && phases::command_matches_gate(Value(*command), Value(phase)))) return;
    const bool session_start = folded == SESSION_START;
    if (!cache && !session_start) return;
    const List rules =
        rules_at_phase(cache ? detail::flatten_cached_rules(*cache) : List{}, folded, gate);
    if (rules.empty() && !session_start) return;
    const std::string block = detail::render_phase_context(rules, session_start);
    if (const auto document = hook_output::render_hook_context(options.agent, options.event, block))
        print_document(*document);
}

// The rules cache as a hook reads it: parsing runs before every shell command of an agent, so a
// cache past HOOK_CACHE_MAX_BYTES is left unread, and the built-in checks answer alone.
std::optional<Map> hook_rules_cache(const repository_files::RepositoryFiles& files) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(paths::rules_yaml(files.root()), error);
    if (!error && size > HOOK_CACHE_MAX_BYTES) {
        log::debug("The rules cache (" + std::to_string(size) +
                   " bytes) is past what a hook reads; only the built-in checks answer");
        return std::nullopt;
    }
    return read_rules_cache(files, UndecodableEntries::skip);
}

void answer(const ContextOptions& options) {
    const std::string phase = options.phase.value_or("");
    const std::string folded = phases::fold_phase(Value(phase));
    const std::optional<fs::path> root = answering_root(options, folded);
    if (!root) return;
    const std::optional<Map> cache = hook_rules_cache(repository_files::RepositoryFiles(*root));
    const std::optional<std::string> command = tool_command(options.event);
    if (phase.empty())
        gate_command(*root, cache, command, options.agent);
    else
        inject_phase(options, phase, folded, cache, command);
}

std::string upper_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

std::string text_or_empty(const Value& value) { return value.truthy() ? str(value) : ""; }

constexpr std::string_view REPLACEMENT_CHARACTER = "\uFFFD";

bool holds_replacement(const Value& value) {
    if (value.is_string()) return text::contains(value.as_string(), REPLACEMENT_CHARACTER);
    if (value.is_list())
        return std::ranges::any_of(value.as_list(),
                                   [](const Value& item) { return holds_replacement(item); });
    if (value.is_map())
        for (const auto& [key, member] : value.as_map())
            if (text::contains(key, REPLACEMENT_CHARACTER) || holds_replacement(member))
                return true;
    return false;
}

// Drops every entry that holds text undecodable bytes were replaced in; a genuine U+FFFD in a
// cache that has such bytes elsewhere goes with them.
void drop_undecodable_entries(Map& document) {
    for (auto& [section, entries] : document) {
        if (!entries.is_map()) continue;
        std::vector<std::string> dropped;
        for (const auto& [key, entry] : entries.as_map())
            if (text::contains(key, REPLACEMENT_CHARACTER) || holds_replacement(entry))
                dropped.push_back(key);
        for (const std::string& key : dropped) {
            skip_rules_entry("rules cache", section, key, "it holds bytes that are not UTF-8");
            entries.as_map().erase(key);
        }
    }
}

}  // namespace

std::optional<Map> read_rules_cache(const repository_files::RepositoryFiles& files,
                                    UndecodableEntries undecodable) {
    const fs::path path = paths::rules_yaml(files.root());
    auto read_back = files.read(path, bounded_file::CACHE_MAX_BYTES);
    if (read_back && !*read_back) return std::nullopt;
    if (!read_back)
        throw bounded_file::to_exception("cannot read the rules cache", path, read_back.error());
    const std::string& content = **read_back;
    if (text::is_valid_utf8(content)) {
        Value document = yaml::load(content);
        if (!document.is_map()) return std::nullopt;
        return std::move(document.as_map());
    }
    if (undecodable == UndecodableEntries::refuse_file)
        throw yaml::ParseError("the rules cache is not UTF-8");
    Value document = yaml::load(text::decode_replacing(content));
    if (!document.is_map()) throw yaml::ParseError("the rules cache is not UTF-8");
    drop_undecodable_entries(document.as_map());
    return std::move(document.as_map());
}

void skip_rules_entry(std::string_view document, std::string_view section, std::string_view key,
                      std::string_view reason) {
    log::debug("The " + std::string(document) + " entry " + std::string(section) + "/" +
               std::string(key) + " is skipped: " + std::string(reason));
}

namespace detail {

List flatten_cached_rules(const Map& data) {
    List flattened;
    std::set<std::pair<std::string, std::string>, std::less<>> taken;
    for (const auto& [section, rule_type] : cached_views::RULE_SECTION_ORDER) {
        const Value* entries = data.find(section);
        if (entries == nullptr || !entries->is_map()) continue;
        for (const auto& [key, entry] : entries->as_map()) {
            if (!taken.emplace(std::string(rule_type), key).second) continue;
            if (cached_views::has_inactive_status(entry)) continue;
            flattened.push_back(Map{
                {"name", entry["title"].truthy() ? entry["title"] : Value(key)},
                {"rule_type", Value(rule_type)},
                {"description", entry["description"].truthy() ? entry["description"] : Value("")},
                {"applies_at", entry["applies_at"].truthy() ? entry["applies_at"] : Value(List{})},
            });
        }
    }
    return flattened;
}

std::string render_phase_context(const List& rules_for_phase, bool session_start) {
    std::string block(session_start ? SESSION_START_CONTEXT_INTRO : PHASE_HEADER);
    if (session_start && !rules_for_phase.empty()) block += "\n\nRules that apply now:";
    std::size_t length = text::code_point_count(block);
    for (const Value& rule : rules_for_phase) {
        const Value& rule_type = rule["rule_type"];
        const std::string entry =
            "\n\n[" + upper_ascii(rule_type.truthy() ? str(rule_type) : "rule") + "] " +
            text_or_empty(rule["name"]) + "\n" + text_or_empty(rule["description"]);
        const std::size_t entry_length = text::code_point_count(entry);
        if (length + entry_length > PHASE_CONTEXT_MAX_CHARS) {
            block += OMISSION_LINE;
            break;
        }
        block += entry;
        length += entry_length;
    }
    return block;
}

}  // namespace detail

void context(const ContextOptions& options) {
    // Whatever a service prints on the way must not reach the channel the agent parses.
    output::use_standard_error_for_console();
    // The agent's turn goes on without the context; nothing was lost that the next turn cannot
    // fetch, so the failure is logged at DEBUG only.
    best_effort::run("the project context for the agent", [&] { answer(options); },
                     {.audible = false});
}

}  // namespace tavrin::rules_cmd
