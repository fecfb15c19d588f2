// `tavrin auth login`: signs in through the browser with the device flow, stores the minted key
// in the global configuration and checks it against the hosted service. The address and the
// code are always printed, so the approval can happen on another device (SSH, containers).

#include "tavrin/commands/auth_cmd.hpp"

#include <CLI/CLI.hpp>
#include <memory>
#include <string>

#include "tavrin/core/api_credentials.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/display/prompt.hpp"
#include "tavrin/protocol/api_client.hpp"
#include "tavrin/services/device_sign_in.hpp"
#include "tavrin/utils/errors.hpp"

namespace tavrin::auth_cmd {
namespace {

std::string cyan(std::string_view text) { return "[cyan]" + output::escape(text) + "[/]"; }

}  // namespace

std::string client_name() { return std::string("tavrin-cli/") + TAVRIN_VERSION; }

void show_approval_steps(const device_sign_in::DeviceFlow& flow, bool open_browser) {
    const output::Console& out = output::console();
    if (open_browser) {
        if (device_sign_in::open_verification_browser(flow.verification_uri_complete))
            out.print("  Opening browser to " + cyan(flow.verification_uri));
        else
            out.print_literal("  Could not open browser automatically. Visit the URL below.");
    }
    out.print();
    out.print("  If the browser doesn't open, visit " + cyan(flow.verification_uri) +
              " and enter the code:");
    out.print();
    out.print("    [bold green]" + output::escape(flow.user_code) + "[/]");
    out.print();
}

namespace {

struct LoginArguments {
    bool no_browser = false;
    bool force = false;
};

std::string login_help() {
    std::string host(
        api_credentials::DEFAULT_API_URL.substr(api_credentials::DEFAULT_API_URL.find("//") + 2));
    return "Log in via a browser. Opens " + host +
           " for approval.\n\n"
           "This is the canonical way to get a tavrin API key. The command is safe to\n"
           "run from SSH, containers, and headless environments — it always prints the\n"
           "verification URL and code so you can open them on another device.";
}

// Ends the command with status 1: a red "✗" line on standard error (after an empty line when it
// follows the waiting block), and with `with_hint` the error's hint, plain, below it.
[[noreturn]] void fail(const device_sign_in::DeviceAuthError& error, bool with_hint,
                       bool after_wait) {
    const output::Console errors = output::make_console(output::Stream::standard_error);
    if (after_wait) errors.print();
    errors.print("[red]✗ " + output::escape(error.what()) + "[/]");
    if (with_hint && error.hint() && !error.hint()->empty())
        errors.print_literal("  " + *error.hint());
    throw errors::Exit(1);
}

// Whether the person lets a new sign-in replace the key in effect.
bool may_replace(const std::string& api_key, bool force) {
    if (api_key.empty() || force) return true;
    const output::Console& out = output::console();
    out.print("[yellow]You are already authenticated.[/]");
    if (prompt::confirm("Re-authenticate and replace the stored key?")) return true;
    out.print_literal("Cancelled. No changes made.");
    return false;
}

device_sign_in::DeviceFlow start_flow(const std::string& base_url) {
    try {
        return device_sign_in::start_device_flow(base_url, auth_cmd::client_name());
    } catch (const device_sign_in::DeviceAuthError& error) {
        fail(error, false, false);
    }
}

device_sign_in::DeviceToken wait_for_approval(const std::string& base_url,
                                              const device_sign_in::DeviceFlow& flow) {
    try {
        return device_sign_in::poll_for_token(base_url, flow.device_code, flow.interval,
                                              flow.expires_in);
    } catch (const device_sign_in::DeviceAuthError& error) {
        fail(error, true, true);
    } catch (const errors::Interrupted&) {
        output::console().print_literal("\nCancelled.");
        throw errors::Exit(130);
    }
}

void report_stored_key(const std::string& base_url, const device_sign_in::DeviceToken& token) {
    const output::Console& out = output::console();
    if (token.user_email.empty())
        out.print_literal("  ✓ Authenticated.");
    else
        out.print("  ✓ Authenticated as " + cyan(token.user_email));
    const auto saved = device_sign_in::save_api_key(token.api_key);
    out.print("  ✓ API key saved to " + cyan(saved.string()));

    const auto [ok, detail] = api_client::verify_api_key({token.api_key, base_url});
    if (ok) {
        out.print("[green]  ✓ Authentication verified.[/]");
        out.print();
        out.print_literal("  Run `tavrin setup` to connect a project.");
        return;
    }
    out.print("[yellow]  ⚠ Saved the key, but verification failed: " + output::escape(detail) +
              "[/]");
    out.print_literal("    The key is stored anyway. Try `tavrin status` to diagnose.");
}

void login(const LoginArguments& args) {
    // The key signed in for is a new one: it goes where a key of the environment would, so no
    // word about the URL the stored key would be kept from.
    const std::string base_url =
        device_sign_in::trimmed_base_url(api_credentials::url_for_new_key());
    if (!may_replace(api_credentials::key_in_use(), args.force)) return;

    const device_sign_in::DeviceFlow flow = start_flow(base_url);
    auth_cmd::show_approval_steps(flow, !args.no_browser);
    output::console().print_literal("  Waiting for approval...");
    report_stored_key(base_url, wait_for_approval(base_url, flow));
}

}  // namespace
}  // namespace tavrin::auth_cmd

namespace tavrin::auth_cmd {

void register_group(CLI::App& root) {
    CLI::App* auth = root.add_subcommand("auth", "Authenticate tavrin with your account.");
    auth->require_subcommand(1);
    auto args = std::make_shared<auth_cmd::LoginArguments>();
    CLI::App* login_command = auth->add_subcommand("login", auth_cmd::login_help());
    login_command->add_flag("--no-browser", args->no_browser,
                            "Don't auto-open the browser. Print the URL and code instead.");
    login_command->add_flag("--force", args->force, "Replace an existing key without prompting.");
    login_command->callback([args] { auth_cmd::login(*args); });
}

}  // namespace tavrin::auth_cmd
