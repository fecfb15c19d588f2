#pragma once
// Two steps of the setup wizard that stand on their own: signing in through the browser in the
// middle of setup, and making sure the platform engineering skills are in the repository.

#include <filesystem>
#include <string_view>

#include "tavrin/services/device_sign_in.hpp"

namespace tavrin::setup_cmd {

namespace fs = std::filesystem;

// Signs the person in with the device flow against `api_url`, showing where to approve and the
// code on the shared console, stores the minted key in the global configuration and reports a
// "Signed in" step. Every failure of the flow reaches the caller as a DeviceAuthError kind,
// with nothing stored; Ctrl-C while it waits as errors::Interrupted.
device_sign_in::DeviceToken run_inline_device_flow(std::string_view api_url);

// Installs the platform skills with npx when none are there yet, unless `sync_ensured_them`
// says that this run's context sync already went through that install (one npx run per setup,
// however it ended), then reports one step line from what is on disk: installed, or skipped
// with the command that installs them by hand. Never fails.
void install_platform_skills(const fs::path& repo_path, bool sync_ensured_them);

}  // namespace tavrin::setup_cmd
