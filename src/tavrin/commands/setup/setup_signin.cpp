/*
 * Signs a person in through the browser and puts the platform skills in place, leaving the work to
 * the services and printing a step line for the result.
 */
#include "tavrin/commands/setup/setup_signin.hpp"

#include <string>

#include "tavrin/commands/auth_cmd.hpp"
#include "tavrin/commands/setup/setup_cmd.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/guidance/npx_skills.hpp"
#include "tavrin/services/context_refresh/platform_skills.hpp"
#include "tavrin/services/context_refresh/refresh_result.hpp"

namespace tavrin::setup_cmd {

device_sign_in::DeviceToken run_inline_device_flow(std::string_view api_url) {
    const device_sign_in::DeviceFlow flow =
        device_sign_in::start_device_flow(api_url, auth_cmd::client_name());
    // Comes before the poll, which holds the run until the person has approved with what is shown
    // here.
    auth_cmd::show_approval_steps(flow, true);
    output::console().print("  [dim]Waiting for approval...[/dim]");
    // No pending callback: nothing more is printed while the person approves.
    device_sign_in::DeviceToken token =
        device_sign_in::poll_for_token(api_url, flow.device_code, flow.interval, flow.expires_in);
    // An exception from the poll skips this line, so a key is stored only once a token has come
    // back.
    device_sign_in::save_api_key(token.api_key);
    // Step details are markup, hence the escaped address.
    step_done("Signed in",
              token.user_email.empty() ? "via browser" : output::escape(token.user_email));
    return token;
}

void install_platform_skills(const fs::path& repo_path, bool sync_ensured_them) {
    if (!sync_ensured_them) context_refresh::ensure_platform_skills(repo_path);
    // Nothing above tells how the install ended, so the disk is read afresh; one slug found is
    // enough for the done line.
    if (!guidance::installed_platform_slugs(repo_path).empty())
        step_done("Platform skills", "installed via npx");
    else
        step_skip("Platform skills", "needs Node — run `npx skills add " +
                                         std::string(context_refresh::SKILLS_PACKAGE) + "`");
}

}  // namespace tavrin::setup_cmd
