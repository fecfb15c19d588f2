#pragma once
// Where am I: the one answer every command and MCP tool gets before it acts — repository
// root and key, linked project, usable API key, base URL — and the session mode that follows
// from them. `decide_session` is the pure decision; `resolve_session` gathers its inputs.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/utils/value.hpp"

namespace tavrin::invocation_context {

namespace fs = std::filesystem;

// connected: a project id and a usable API key. resolvable: a key, a repository root and a
// repository key, but no project. local: everything else, or local operation forced.
enum class SessionMode { connected, resolvable, local };

std::string_view session_mode_name(SessionMode mode);

struct SessionInputs {
    std::optional<fs::path> repo_root;
    std::optional<std::string> repo_key;
    Value project_id;  // integer, string or null, exactly as the local configuration holds it
    std::optional<std::string> api_key;  // may be empty
    std::string api_url;
    bool force_local = false;
};

class SessionContext;

// The key is dropped under force_local and when empty; then "connected" when the key and a
// truthy project id are both there, "resolvable" when the key, a root and a repository key
// are, "local" otherwise. The project id, root, repository key and base URL pass unchanged.
SessionContext decide_session(const SessionInputs& inputs);

// What one invocation knows about its surroundings. Made only by decide_session, so the mode
// can never disagree with the other fields.
class SessionContext {
  public:
    const std::optional<fs::path>& repo_root() const { return repo_root_; }
    const std::optional<std::string>& repo_key() const { return repo_key_; }
    const Value& project_id() const { return project_id_; }
    // Never empty: no usable key is none.
    const std::optional<std::string>& api_key() const { return api_key_; }
    const std::string& api_url() const { return api_url_; }
    SessionMode mode() const { return mode_; }

    bool connected() const { return mode_ == SessionMode::connected; }
    bool in_repo() const { return repo_root_.has_value(); }
    // The repository names a project (by truth: a project id 0 or "" is not linked), whether or
    // not that project can be reached.
    bool linked() const { return project_id_.truthy(); }

    friend bool operator==(const SessionContext&, const SessionContext&) = default;

  private:
    friend SessionContext decide_session(const SessionInputs& inputs);
    SessionContext() = default;

    std::optional<fs::path> repo_root_;
    std::optional<std::string> repo_key_;
    Value project_id_;
    std::optional<std::string> api_key_;
    std::string api_url_;
    SessionMode mode_ = SessionMode::local;
};

// Gathers the inputs and decides. With no repo_root, the repository around the working
// directory (or none outside one). A refused base URL becomes no key and the default base URL,
// and a repository key that cannot be derived becomes none: describing a workspace never
// fails over URL policy, a missing configuration or a missing remote. Failures of the settings
// loader or of reading the working directory propagate.
SessionContext resolve_session(bool force_local = false,
                               const std::optional<fs::path>& repo_root = std::nullopt);

// The session of the working directory's repository as five values. A session that is not
// connected (resolvable included) reports local, with no project id and no key.
struct ContextMode {
    SessionMode mode;  // connected or local
    std::optional<fs::path> repo_root;
    Value project_id;
    std::optional<std::string> api_key;
    std::string api_url;
};
ContextMode resolve_context_mode(bool force_local = false);

}  // namespace tavrin::invocation_context
