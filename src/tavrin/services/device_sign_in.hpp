#pragma once
// Browser sign-in by the OAuth 2.0 device authorization grant (RFC 8628): ask the hosted service
// for a device code and a user code, let the person approve in a browser, poll until the service
// mints an API key, and store that key in the global configuration. The service prints nothing,
// reads no terminal and keeps no state: the started flow travels in the caller's hands. Neither
// the device code nor the key ever appears in a message; Ctrl-C while it waits raises
// errors::Interrupted and is left to the caller.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tavrin/utils/interrupts.hpp"

namespace tavrin::device_sign_in {

inline constexpr std::int64_t DEFAULT_INTERVAL = 5;      // seconds between two polls
inline constexpr std::int64_t DEFAULT_EXPIRES_IN = 900;  // seconds the client keeps polling
// What a "slow_down" answer adds to the interval, for the rest of the poll.
inline constexpr std::int64_t SLOW_DOWN_STEP = 5;
inline constexpr std::string_view INIT_PATH = "/api/auth/device/init";
inline constexpr std::string_view TOKEN_PATH = "/api/auth/device/token";
inline constexpr std::string_view VERIFICATION_PATH = "/auth/device";
inline constexpr std::string_view CODE_QUERY = "?code=";
inline constexpr std::string_view START_CONTEXT = " starting device flow";
inline constexpr std::string_view POLL_CONTEXT = " polling device-flow token";
inline constexpr std::string_view CREDENTIAL_SCOPE = "user";

struct DeviceFlow {
    std::string device_code;                // what the client polls with; never shown
    std::string user_code;                  // what the person confirms on the approval page
    std::int64_t interval;                  // seconds, never below 0
    std::int64_t expires_in;                // seconds
    std::string verification_uri;           // the approval page
    std::string verification_uri_complete;  // the approval page with the user code filled in
};

struct DeviceToken {
    std::string api_key;
    std::string user_email;  // empty when the service named no account
};

// Every outcome of the flow other than success. `hint` is a follow-up instruction a presenter
// may show below the message.
class DeviceAuthError : public std::runtime_error {
  public:
    explicit DeviceAuthError(const std::string& message,
                             std::optional<std::string> hint = std::nullopt)
        : std::runtime_error(message), hint_(std::move(hint)) {}
    const std::optional<std::string>& hint() const { return hint_; }

  private:
    std::optional<std::string> hint_;
};

// The device code expired, the client's own wait ran out, or the request was never approved.
class DeviceFlowExpiredError : public DeviceAuthError {
    using DeviceAuthError::DeviceAuthError;
};

// The person denied the request.
class DeviceFlowDeniedError : public DeviceAuthError {
    using DeviceAuthError::DeviceAuthError;
};

// The API client failed (transport, an answer that is not JSON, a refused start request); the
// client's error is attached as the nested cause.
class DeviceFlowNetworkError : public DeviceAuthError {
    using DeviceAuthError::DeviceAuthError;
};

// `api_url` with every trailing "/" removed.
std::string trimmed_base_url(std::string_view api_url);

// Asks the service at `api_url` (its scheme is the caller's business) for a new flow, naming
// this client to the person who approves it as `client_name`. Raises DeviceFlowNetworkError when
// the request fails, DeviceAuthError when the answer lacks usable codes or timings.
DeviceFlow start_device_flow(std::string_view api_url, std::string_view client_name);

// Opens `uri` in the person's default browser through the platform's launcher, started
// detached, when it is an https address or an http one on this machine (loopback). True when
// the launcher started, whatever it then does; false for any other address or a launcher that
// cannot be started.
bool open_verification_browser(std::string_view uri);

// Polls until the service mints a key and returns it; raises a DeviceAuthError kind on every
// other end. `on_pending` runs after each "authorization_pending" answer, before the pause. The
// pauses and the deadline run on `clock` inside an interrupts::Scope, so Ctrl-C during a pause or
// a request raises errors::Interrupted.
DeviceToken poll_for_token(std::string_view api_url, std::string_view device_code,
                           std::int64_t interval, std::int64_t expires_in,
                           const std::function<void()>& on_pending = {},
                           interrupts::WaitClock& clock = interrupts::system_clock());

// Stores `api_key` with the credential scope "user" in the global configuration, every other
// key kept, in one locked update that leaves the file readable by its owner only. Returns the
// configuration file's path; errors of the settings loader reach the caller unchanged.
std::filesystem::path save_api_key(std::string_view api_key);

}  // namespace tavrin::device_sign_in
