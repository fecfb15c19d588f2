#pragma once
// What every browser sign-in shows the person, whether `auth login` or the setup wizard runs it:
// the name this client gives itself on the approval page, and the lines that say where to
// approve and which code to confirm.

#include <string>

#include "tavrin/services/device_sign_in.hpp"

namespace CLI {
class App;
}  // namespace CLI

namespace tavrin::auth_cmd {

// What the person approving sees as the asking program: "tavrin-cli/" and the tool's version.
std::string client_name();

// With `open_browser`, opens the approval page with the code filled in and says so (or that it
// could not); then the plain approval page and the code to enter, each followed by an empty
// line. Texts from the service are printed literally.
void show_approval_steps(const device_sign_in::DeviceFlow& flow, bool open_browser);

// Adds the `auth` group to the command-line root.
void register_group(CLI::App& root);

}  // namespace tavrin::auth_cmd
