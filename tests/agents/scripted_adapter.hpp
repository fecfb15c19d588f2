#pragma once
// An agent adapter whose answers a test sets, on the real adapter base.

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavrin/agents/adapter.hpp"

namespace tavrin::test {

class ScriptedAdapter : public adapter::AgentAdapter {
  public:
    explicit ScriptedAdapter(std::string name, std::vector<std::string> env_vars = {},
                             std::optional<std::string> provider = std::nullopt,
                             Map capabilities = adapter::AdapterTraits::default_capabilities())
        : AgentAdapter({.name = std::move(name),
                        .provider = std::move(provider),
                        .session_facts_capabilities = std::move(capabilities),
                        .session_id_env_vars = std::move(env_vars)}) {}

    bool detects = false;
    // The answer of get_session_id; its lookup throws when `session_error` is set.
    std::optional<std::string> session;
    bool session_error = false;
    std::optional<session_facts::SessionFacts> facts;
    bool facts_error = false;
    std::function<std::string()> failure_reason;
    // The answer of list_sessions when set (it may throw); else the base's listing.
    std::function<List()> listing;
    // The sessions whose telemetry the agent knows; asked without a session id, it answers for
    // its current `session`.
    std::map<std::string, adapter::AgentTelemetry> telemetry_by_session;
    bool telemetry_error = false;
    // The answer of sessions_mentioning; its scan throws when `scan_error` is set. `scans` counts
    // calls.
    adapter::ShaSessions sessions_by_sha;
    bool scan_error = false;
    mutable int scans = 0;
    mutable int telemetry_lookups = 0;

    bool detect() const override { return detects; }
    List list_sessions(const std::filesystem::path& root) const override {
        return listing ? listing() : AgentAdapter::list_sessions(root);
    }
    std::string session_facts_failure_reason(const std::filesystem::path& root,
                                             const std::optional<std::string>& id) const override {
        return failure_reason ? failure_reason()
                              : AgentAdapter::session_facts_failure_reason(root, id);
    }

  protected:
    std::optional<std::string> lookup_session_id(const std::filesystem::path&) const override {
        if (session_error) throw std::runtime_error("store unreadable");
        return session;
    }
    std::optional<adapter::AgentTelemetry> collect_telemetry(
        const std::filesystem::path&, const std::optional<std::string>& id) const override {
        ++telemetry_lookups;
        if (telemetry_error) throw std::runtime_error("transcript unreadable");
        const auto wanted = id ? id : session;
        if (!wanted) return std::nullopt;
        const auto found = telemetry_by_session.find(*wanted);
        if (found == telemetry_by_session.end()) return std::nullopt;
        return found->second;
    }
    adapter::ShaSessions scan_for_commits(
        const std::filesystem::path&, const std::vector<std::string>& shas, std::optional<double>,
        const std::optional<adapter::CommitTimes>&) const override {
        ++scans;
        if (scan_error) throw std::runtime_error("store unreadable");
        adapter::ShaSessions found;
        for (const std::string& sha : shas)
            if (auto known = sessions_by_sha.find(sha); known != sessions_by_sha.end())
                found.insert(*known);
        return found;
    }
    std::optional<session_facts::SessionFacts> collect_session_facts(
        const std::filesystem::path&, const std::optional<std::string>&) const override {
        if (facts_error) throw std::runtime_error("walk failed");
        return facts;
    }
};

}  // namespace tavrin::test
