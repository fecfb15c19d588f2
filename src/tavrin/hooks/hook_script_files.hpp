#pragma once
// The two hook scripts as files of a repository: this version's text put where a script is
// missing or holds other text, never through a link, and which scripts hold that text after
// the write. The git blocks run a script only when it holds exactly this version's text, so a
// script somebody else wrote, committed with a clone or edited by hand, is rewritten rather than
// kept.

#include <filesystem>
#include <string>
#include <vector>

namespace tavrin::hook_script_files {

namespace fs = std::filesystem;

// What happens to the scripts.
enum class Policy {
    rewrite_all,         // every script written on every run: setup puts the current ones back
    missing_or_changed,  // a missing script written, one holding other text rewritten
    changed_only,        // only a script that is there and holds other text rewritten
};

struct Scripts {
    std::vector<fs::path> written;    // every script written, in the order of the two
    std::vector<fs::path> created;    // those of them that were missing before
    std::vector<fs::path> rewritten;  // those of them that held other text before
    // Refused, the refusal said once: a link on the way to the script or in its place, or no
    // regular file.
    std::vector<fs::path> left_alone;
    // Both scripts hold this version's text now: the blocks that run them may be added.
    bool both_current = false;
};

// Creates `scripts/` under `repo_root` when a script is to be written there, then writes each
// script as `policy` says, made executable. A script left alone skips itself only; any other
// error ends it and reaches the caller, with what was written so far left in place.
Scripts put_scripts(const fs::path& repo_root, Policy policy);

// The line that says, once, that `script` held text of somebody else's and was rewritten.
std::string rewritten_notice(const fs::path& script);

}  // namespace tavrin::hook_script_files
