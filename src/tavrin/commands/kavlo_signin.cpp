/*
 * Two steps of an interactive setup: signing in through the browser, and installing the platform
 * skills, each ending in a status line. The sign-in blocks while it polls, and stores the key
 * before it reports success.
 */
#include "tavrin/commands/kavlo_signin.hpp"

#include <string>

#include "tavrin/commands/kavlo.hpp"
#include "tavrin/commands/lisbane.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/guidance/lumisk_npx.hpp"
#include "tavrin/services/selvane.hpp"
#include "tavrin/services/selvane_skills.hpp"

namespace tavrin::kavlo {

yorlane::DeviceToken run_inline_device_flow(std::string_view api_url) {
    const yorlane::DeviceFlow flow = yorlane::start_device_flow(api_url, lisbane::client_name());
    // The steps must be on screen before polling starts, since the person needs them to approve.
    lisbane::show_approval_steps(flow, true);
    output::console().print("  [dim]Waiting for approval...[/dim]");
    // No pending callback: nothing more is printed while the person approves.
    yorlane::DeviceToken token =
        yorlane::poll_for_token(api_url, flow.device_code, flow.interval, flow.expires_in);
    yorlane::save_api_key(token.api_key);
    step_done("Signed in",
              token.user_email.empty() ? "via browser" : output::escape(token.user_email));
    return token;
}

void install_platform_skills(const fs::path& repo_path) {
    selvane::ensure_platform_skills(repo_path);
    // Success is judged by what the repository now holds, since the call above hands back no
    // result here.
    if (!lumisk::installed_platform_slugs(repo_path).empty())
        step_done("Platform skills", "installed via npx");
    else
        step_skip("Platform skills",
                  "needs Node — run `npx skills add " + std::string(selvane::SKILLS_PACKAGE) + "`");
}

}  // namespace tavrin::kavlo
