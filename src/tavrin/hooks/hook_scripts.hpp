#pragma once
// The texts that the attestation workflow writes into a repository: the pre-commit gate
// script, the post-commit capture script and the example attestation. They are committed
// with the repository and run under bash with git and the usual utilities only, so they
// must work without the tool and with older or newer versions of it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/settings/paths.hpp"

namespace tavrin::hook_scripts {

// The marker in the gate text that is replaced with the tool's version.
inline constexpr std::string_view VERSION_PLACEHOLDER = "__TAVRIN_VERSION__";

// The hidden root command that the gate runs for the field validation of the pending
// attestation. Its output is one line per finding, "warning: TEXT" or "error: TEXT", and
// status 0 when the validation ran; any other status means it could not run.
inline constexpr std::string_view FIELD_CHECK_COMMAND = "check-attestation-fields";

// Where the two scripts lie (the path resolver spells them).
using paths::CAPTURE_SCRIPT_PATH;
using paths::GATE_SCRIPT_PATH;

// The gate's one-shot record of what it verified, for the post-commit hook: this name in git's
// own folder for the work tree (`git rev-parse --git-path`), where no clone can put one.
inline constexpr std::string_view GATE_RECORD_NAME = "tavrin-gate-verified";

// The gate script (GATE_SCRIPT_PATH), stamped with the tool's version.
std::string attestation_pre_commit_script();

// The two lines that say the CLI is missing and how to install it, each as a shell command
// ("echo ..."): the gate prints them, and so does a git block that finds no tavrin to run.
std::vector<std::string> cli_missing_commands();

// The line, as a shell command ("echo ... >&2"), a git block prints when the installed tavrin is
// too old to know the command the block runs, so that `what` (the attestation gate, the
// capture) did not run and git goes on: upgrade the tool. `after` says what becomes of the
// commit.
std::string tool_too_old_command(std::string_view what, std::string_view after);

// The post-commit script (CAPTURE_SCRIPT_PATH).
std::string post_commit_upload_script();

// The text this version writes at `path`, one of the two script paths; none for any other.
std::optional<std::string> script_text(std::string_view path);

// The commented example of a pending attestation (.tavrin/example-attestation.yaml).
std::string example_attestation();

}  // namespace tavrin::hook_scripts
