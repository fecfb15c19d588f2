#pragma once
// Where am I: the one answer every command and MCP tool gets before it acts — repository
// root and key, the local configuration read once, linked project, the endpoint (which key goes
// to which base URL) — and the session mode that follows from them. `decide_session` is the
// pure decision; `resolve_session` gathers its inputs.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/core/local_config.hpp"
#include "tavrin/protocol/api_client.hpp"
#include "tavrin/utils/repository_files.hpp"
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
    local_config::LocalConfig config;  // the repository's; empty outside a repository
    // The message of a refused base URL; the key and URL above are then none and the default.
    std::optional<std::string> url_refusal;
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
    // Never empty: no usable key (forced local, or none resolved) is none.
    std::optional<std::string> api_key() const;
    const std::string& api_url() const { return endpoint_.url; }
    SessionMode mode() const { return mode_; }

    bool connected() const { return mode_ == SessionMode::connected; }
    bool in_repo() const { return repo_root_.has_value(); }
    // The repository names a project (by truth: a project id 0 or "" is not linked), whether or
    // not that project can be reached.
    bool linked() const { return project_id_.truthy(); }

    // The repository's local configuration as read once for this invocation (read without
    // converting anything); empty outside a repository.
    const local_config::LocalConfig& config() const { return config_; }
    // The root; outside a repository errors::CommandError "Not in a git repository".
    const fs::path& require_root() const;
    // The repository's files, reached from its root as repository_files says: the one way a
    // command reads or writes a file of its repository. Outside a repository as require_root.
    const repository_files::RepositoryFiles& files() const;
    // The key and base URL the credential resolution bound together, whatever the mode (a
    // command that needs a key checks it is not empty). A refused base URL raises its
    // errors::CommandError here, where the command meets it.
    const api_client::Endpoint& endpoint() const;
    // The endpoint as the mode sees it: the usable key (empty when there is none) and the base
    // URL; never raises.
    api_client::Endpoint usable_endpoint() const { return {api_key().value_or(""), api_url()}; }

    friend bool operator==(const SessionContext&, const SessionContext&) = default;

  private:
    friend SessionContext decide_session(const SessionInputs& inputs);
    SessionContext() = default;

    std::optional<fs::path> repo_root_;
    std::optional<repository_files::RepositoryFiles> files_;
    std::optional<std::string> repo_key_;
    Value project_id_;
    SessionMode mode_ = SessionMode::local;
    local_config::LocalConfig config_;
    api_client::Endpoint endpoint_;
    bool force_local_ = false;  // the key stays bound in the endpoint but is never used
    std::optional<std::string> url_refusal_;
};

// What an invocation asks of its start.
struct InvocationOptions {
    bool force_local = false;
    // None: the repository around the working directory (or none outside one).
    std::optional<fs::path> repo_root;
    // Derive the repository key from the origin remote (a git call): only a caller that must
    // tell "resolvable" from "local" asks for it; without it a session is connected or local.
    bool derive_repo_key = false;
    // A command that may write the local configuration converts a legacy config.json first;
    // every other invocation reads the configuration as it lies.
    bool may_write_config = false;
    // A command that sends nothing to the service resolves no credential: no global settings
    // read, no warning about a repository's URL; its session is local.
    bool resolve_credential = true;
    // A writer whose every road saves the configuration: one that must be left as it is ends it
    // here, before anything is done, with UnreadableConfigError (its one line) and no warning.
    bool refuse_unreadable_config = false;
};

// Gathers the inputs and decides. A refused base URL becomes no key and the default base URL
// (endpoint() raises the refusal), and a repository key that cannot be derived becomes none:
// describing a workspace never fails over URL policy, a missing configuration or a missing
// remote. Failures of the settings loader or of reading the working directory propagate.
SessionContext resolve_session(const InvocationOptions& options);
// The repository root alone, for a command that needs nothing else of its surroundings (no
// configuration, no credential): found as resolve_session finds it, with nothing else read.
// Outside a repository errors::CommandError "Not in a git repository".
fs::path require_repository_root();

// The same with the repository key derived, for a caller that tells all three modes apart.
SessionContext resolve_session(bool force_local = false,
                               const std::optional<fs::path>& repo_root = std::nullopt);

// A folder's local configuration, read as resolve_session reads it: for a command that found
// the root alone and needs the configuration at one moment only (a view filling a missing cache
// file), and for setup, which reads other workspaces' configurations on purpose.
local_config::LocalConfig repository_config(const fs::path& repo_root);

}  // namespace tavrin::invocation_context
