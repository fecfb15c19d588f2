#include "tavrin/services/device_sign_in.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>

#include "tavrin/core/api_credentials.hpp"
#include "tavrin/protocol/api_requests.hpp"
#include "tavrin/settings/settings.hpp"
#include "tavrin/utils/browser.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/value.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::device_sign_in {
namespace {

constexpr std::string_view INCOMPLETE_RESPONSE =
    "Server returned an incomplete device-flow response. Try again later, or check the tavrin "
    "status page.";
constexpr std::string_view RECONNECT_HINT =
    "Run `tavrin auth login` again once your connection is back.";
// What stays readable of the user code in the approval link.
constexpr std::string_view USER_CODE_SAFE = "-._~/";
// Longer waits than this are the same as forever, and keep time arithmetic from overflowing.
constexpr std::int64_t LONGEST_WAIT_SECONDS = 100LL * 365 * 24 * 3600;
constexpr std::string_view DEVICE_CODE_REMOVED = "[device code removed]";
constexpr std::string_view API_KEY_REMOVED = "[API key removed]";

// A timing of the start answer in whole seconds: `fallback` when absent, a number truncated
// toward zero, text holding a decimal whole number; none for anything else (null included).
std::optional<std::int64_t> whole_seconds(const Value& answer, std::string_view key,
                                          std::int64_t fallback) {
    const Value* value = answer.get(key);
    if (value == nullptr) return fallback;
    if (value->is_int()) return value->as_int();
    if (value->is_float()) {
        const double truncated = std::trunc(value->as_float());
        // Beyond ±2^63 (and NaN) a double names no int64.
        if (!(std::fabs(truncated) < 9.2e18)) return std::nullopt;
        return static_cast<std::int64_t>(truncated);
    }
    if (value->is_string()) return text::whole_number(value->as_string());
    return std::nullopt;
}

std::chrono::seconds capped_seconds(std::int64_t seconds) {
    return std::chrono::seconds(std::clamp(seconds, -LONGEST_WAIT_SECONDS, LONGEST_WAIT_SECONDS));
}

// Runs one request of the API client; any failure it reports becomes DeviceFlowNetworkError
// with the client's message and the failure as cause. Ctrl-C passes through.
template <class Request>
Value ask_service(Request&& request, std::optional<std::string> hint) {
    try {
        return request();
    } catch (const errors::Interrupted&) {
        throw;
    } catch (const std::runtime_error& failure) {
        std::throw_with_nested(DeviceFlowNetworkError(failure.what(), std::move(hint)));
    }
}

// The answer as the unexpected-response message shows it: nothing in it lets a reader finish
// the sign-in (a key-like `api_key` and the device code are masked).
std::string written_out(Value answer, std::string_view device_code) {
    if (Value* key = answer.is_map() ? answer.as_map().find("api_key") : nullptr;
        key != nullptr && key->truthy())
        *key = Value(std::string(API_KEY_REMOVED));
    std::string text = repr(answer);
    text::replace_all(text, device_code, DEVICE_CODE_REMOVED);
    return text;
}

std::optional<DeviceToken> approval(const Value& answer) {
    auto api_key = text::if_given(answer.members().text("api_key"));
    if (!api_key) return std::nullopt;
    const Value* email = answer.get("user_email");
    return DeviceToken{std::move(*api_key), email && email->is_string() ? email->as_string() : ""};
}

// The state an answer without a usable key names. An answer whose key is there but is no text
// names none: the poll can neither use it nor wait on.
std::string answer_code(const Value& answer) {
    if (const Value* key = answer.get("api_key"); key != nullptr && key->truthy()) return "";
    const Value* error = answer.get("error");
    return error != nullptr && error->is_string() ? error->as_string() : "";
}

// The error that ends the poll for an answer that is neither an approval nor a wait.
[[noreturn]] void raise_for_answer(std::string_view code, const Value& answer,
                                   std::string_view device_code) {
    if (code == "expired_token")
        throw DeviceFlowExpiredError("The device code expired or was never approved.",
                                     "Run `tavrin auth login` again to get a new code.");
    if (code == "access_denied")
        throw DeviceFlowDeniedError("The authorization request was denied.");
    throw DeviceAuthError("Unexpected response from server: " + written_out(answer, device_code));
}

}  // namespace

std::string trimmed_base_url(std::string_view api_url) {
    return std::string(text::rstrip(api_url, "/"));
}

DeviceFlow start_device_flow(std::string_view api_url, std::string_view client_name) {
    const std::string base = trimmed_base_url(api_url);
    const Value answer = ask_service(
        [&] {
            return api_client::post_json_unauthenticated(
                base + std::string(INIT_PATH), Map{{"client_name", std::string(client_name)}},
                {.error_context = std::string(START_CONTEXT)});
        },
        std::nullopt);
    const auto interval = whole_seconds(answer, "interval", DEFAULT_INTERVAL);
    const auto expires_in = whole_seconds(answer, "expires_in", DEFAULT_EXPIRES_IN);
    auto device_code = text::if_given(answer.members().text("device_code"));
    auto user_code = text::if_given(answer.members().text("user_code"));
    if (!device_code || !user_code || !interval || !expires_in)
        throw DeviceAuthError(std::string(INCOMPLETE_RESPONSE));

    std::string verification_uri = base + std::string(VERIFICATION_PATH);
    std::string complete = verification_uri + std::string(CODE_QUERY) +
                           text::percent_encode(*user_code, USER_CODE_SAFE);
    return DeviceFlow{std::move(*device_code),
                      std::move(*user_code),
                      std::max<std::int64_t>(*interval, 0),
                      *expires_in,
                      std::move(verification_uri),
                      std::move(complete)};
}

bool open_verification_browser(std::string_view uri) {
    // A page that is not HTTPS is opened only on this machine, where nobody on the way can
    // change it.
    if (!api_credentials::api_url_is_permitted(uri)) return false;
    return browser::open(uri);
}

DeviceToken poll_for_token(std::string_view api_url, std::string_view device_code,
                           std::int64_t interval, std::int64_t expires_in,
                           const std::function<void()>& on_pending, interrupts::WaitClock& clock) {
    const std::string token_url = trimmed_base_url(api_url) + std::string(TOKEN_PATH);
    const Map body{{"device_code", std::string(device_code)}};
    interrupts::Scope waiting(clock);
    std::int64_t pause = std::clamp<std::int64_t>(interval, 0, LONGEST_WAIT_SECONDS);
    const auto deadline = waiting.now() + capped_seconds(expires_in);
    while (waiting.now() < deadline) {
        const Value answer = ask_service(
            [&] {
                return api_client::post_json_unauthenticated(
                    token_url, body,
                    {.error_context = std::string(POLL_CONTEXT), .raise_on_error = false});
            },
            std::string(RECONNECT_HINT));
        if (auto token = approval(answer)) return std::move(*token);
        const std::string code = answer_code(answer);
        if (code == "authorization_pending") {
            if (on_pending) on_pending();
        } else if (code == "slow_down") {
            // The service asks for a longer pause, for this and every later poll.
            pause = std::min(pause + SLOW_DOWN_STEP, LONGEST_WAIT_SECONDS);
        } else {
            raise_for_answer(code, answer, device_code);
        }
        waiting.sleep_for(std::chrono::seconds(pause));
    }
    throw DeviceFlowExpiredError("Timed out waiting for approval. Run `tavrin auth login` again.");
}

std::filesystem::path save_api_key(std::string_view api_key) {
    settings::update_config([&](Map& config) {
        config.set("api_key", std::string(api_key));
        config.set("credential_scope", std::string(CREDENTIAL_SCOPE));
    });
    return settings::get_config_file();
}

}  // namespace tavrin::device_sign_in
