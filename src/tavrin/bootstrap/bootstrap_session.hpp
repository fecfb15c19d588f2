#pragma once
// The client end of the remote-analysis bootstrap: asks the hosted service for a bootstrap
// session, connects to the WebSocket address it returns, sends the checkout's directory tree in
// the first frame and then answers the analysis agent's tool calls one at a time through the
// bootstrap tool executor, printing the service's progress, until the service reports
// completion, a time-out or an error. The token travels only in the first frame; every text
// from the service is escaped before it is shown.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/display/output_console.hpp"
#include "tavrin/protocol/api_client.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::bootstrap_session {

// Seconds the message loop may run in all.
inline constexpr int SESSION_TIMEOUT = 600;
// Seconds for the session request.
inline constexpr int SESSION_REQUEST_TIMEOUT = 30;
// Seconds for the closing handshake.
inline constexpr int CLOSE_TIMEOUT = 10;
// Largest message received, and largest frame sent, in bytes.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 10'485'760;
// Depth of the directory tree of the first frame.
inline constexpr int TREE_DEPTH = 4;

// Runs one bootstrap session. True when the service sent "complete"; false for every failure it
// handles, after printing why (on the bootstrap's console). An interrupt reaches the caller as
// errors::Interrupted; failures to build the executor or scan the tree reach it as errors.
bool run_bootstrap(std::int64_t project_id, const api_client::Endpoint& endpoint,
                   const std::filesystem::path& repo_root, bool refresh = false,
                   const std::optional<Value>& clone_context = std::nullopt);

// The one-line summary of a tool call's arguments shown on the progress line: "key=value"
// parts joined with ", ", each value cut to 57 characters and "..." when longer than 60.
std::string summarize_args(const Value& args);

// The bootstrap's own console (standard output). Tests may point it elsewhere.
output::Console& bootstrap_console();

namespace detail {
// Shortens the message loop's time limit, so tests can see a silent peer time out.
void set_session_timeout(std::chrono::milliseconds timeout);
// Shortens the bound on the closing handshake, so tests can see a service that never hangs up.
void set_close_timeout(std::chrono::milliseconds timeout);
}  // namespace detail

}  // namespace tavrin::bootstrap_session
