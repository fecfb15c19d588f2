// Git helpers, session telemetry and the rules cache state of the commit path.

#include "tavrin/services/orvane.hpp"

#include "tavrin/agents/adapter.hpp"
#include "tavrin/tools/pennick.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/subprocess.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::orvane {
namespace {

constexpr std::string_view RULES_FILE = "tavrinrules.yaml";
constexpr std::string_view CONFIG_FILE = "config.yaml";

// A YAML file's document; none when it cannot be read, is not UTF-8 or does not parse.
std::optional<Value> load_yaml(const fs::path& path) {
    const auto content = bounded_file::read(path, bounded_file::CACHE_MAX_BYTES);
    if (!content || !text::is_valid_utf8(*content)) return std::nullopt;
    return yaml::try_load(*content);
}

std::optional<std::int64_t> recorded_rules_status(const fs::path& cache_dir) {
    const auto config = load_yaml(cache_dir / CONFIG_FILE);
    if (!config || !config->is_map()) return std::nullopt;
    const Value* cache = config->get("cache");
    if (!cache || !cache->is_map()) return std::nullopt;
    const Value* statuses = cache->get("fetch_status");
    if (!statuses || !statuses->is_map()) return std::nullopt;
    const Value* status = statuses->get("tavrinrules");
    if (!status || !status->is_int()) return std::nullopt;
    return status->as_int();
}

}  // namespace

std::optional<std::string> git_output(const fs::path& repo_root,
                                      const std::vector<std::string>& args,
                                      std::optional<std::string> input) {
    std::vector<std::string> argv{"git", "-C", repo_root.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    subprocess::Options options{.input = std::move(input), .timeout = GIT_TIME_LIMIT};
    for (auto name : pennick::REPOSITORY_LOCATION_VARIABLES)
        options.env.emplace_back(std::string(name), std::nullopt);
    auto result = subprocess::run(argv, options);
    if (!result || !result->ok()) return std::nullopt;
    return std::move(result->out);
}

std::string git(const fs::path& repo_root, const std::vector<std::string>& args) {
    const auto out = git_output(repo_root, args);
    return out ? std::string(text::strip(text::decode_replacing(*out))) : std::string();
}

std::string git_rev_parse(const fs::path& repo_root, const std::vector<std::string>& args) {
    std::vector<std::string> full{"rev-parse"};
    full.insert(full.end(), args.begin(), args.end());
    std::string answer = git(repo_root, full);
    return answer.empty() ? "unknown" : answer;
}

std::optional<Map> adapter_telemetry(const adapter::AgentAdapter& adapter,
                                     const fs::path& repo_root,
                                     const std::optional<std::string>& session_id,
                                     std::string_view source) {
    const auto telemetry = adapter::debug_guarded(
        "Adapter telemetry failed for " + session_id.value_or("None"),
        std::optional<adapter::AgentTelemetry>{},
        [&] { return adapter.get_telemetry_for_session(repo_root, session_id); });
    if (!telemetry) return std::nullopt;
    Map mapping = telemetry->to_dict();
    mapping.set("source", source);
    mapping.set("agent_runtime", adapter.name());
    return mapping;
}

// ---- Rules cache state ---------------------------------------------------------------------

bool RulesCacheState::fetch_failed() const {
    return last_fetch_status && *last_fetch_status != 200 && *last_fetch_status != 304;
}

bool RulesCacheState::trustworthy() const { return count && !unreadable && !fetch_failed(); }

std::string RulesCacheState::describe() const {
    if (unreadable) return "unreadable \u2014 run 'tavrin sync' to repair the cache";
    if (!count)
        return fetch_failed() ? "unavailable \u2014 last sync could not reach tavrin"
                              : "not cached \u2014 run 'tavrin sync'";
    if (fetch_failed())
        return std::to_string(*count) + " (stale \u2014 last sync could not reach tavrin)";
    return std::to_string(*count);
}

RulesCacheState read_rules_cache_state(const fs::path& cache_dir) {
    const std::optional<std::int64_t> status = recorded_rules_status(cache_dir);
    const fs::path rules = cache_dir / RULES_FILE;
    std::error_code error;
    if (!fs::exists(rules, error)) return {std::nullopt, status, false};
    const auto document = load_yaml(rules);
    if (!document) return {std::nullopt, status, true};
    if (document->is_null()) return {0, status, false};
    if (!document->is_map()) return {std::nullopt, status, true};
    std::int64_t count = 0;
    for (std::string_view section : RULE_SECTIONS) {
        const Value* entries = document->get(section);
        if (entries && entries->is_map())
            count += static_cast<std::int64_t>(entries->as_map().size());
    }
    return {count, status, false};
}

}  // namespace tavrin::orvane
