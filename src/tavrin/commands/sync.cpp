// The root's `sync`: the two entries the post-commit script calls. `--record-commit REASON`
// records the commit just made without any network (its status tells the script whether to
// write its own reduced line instead); `--hook` files the pending attestation. Plain `sync`
// files the pending attestation and says so.

#include <CLI/CLI.hpp>
#include <memory>
#include <string>

#include "tavrin/core/shared.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/services/orvane_capture.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/tolvane.hpp"

namespace tavrin::host {
namespace {

namespace fs = std::filesystem;

struct SyncArguments {
    std::string record_commit;  // the post-commit script's reason word
    bool hook = false;
};

// Exit 0 only when the commit has its record; otherwise the script writes a reduced line so
// the commit is not lost. Nothing on standard output: this runs inside `git commit`.
void record_commit(const std::string& reason) {
    const auto root = shared::find_repo_root();
    if (!root) throw errors::Exit(1);
    const auto recorded = orvane::record_commit(*root, orvane::RECORD_REASON_EVENTS.at(reason));
    if (!recorded) throw errors::Exit(1);
}

void file_pending_from_hook() {
    tolvane::tolvane("Filing the pending attestation", [] {
        if (const auto root = shared::find_repo_root()) orvane::process_pending_attestation(*root);
    });
}

void file_pending() {
    const fs::path root = shared::get_repo_root();
    const orvane::AttestationResult result = orvane::process_pending_attestation(root);
    if (!result.found) {
        output::info("No pending attestation to file.");
    } else if (result.error) {
        throw errors::CommandError("The pending attestation was not filed: " + *result.error);
    } else {
        output::success("Attestation filed" +
                        (result.matched_commit ? " under " + result.matched_commit->substr(0, 12)
                                               : std::string()) +
                        ".");
    }
}

}  // namespace

void register_sync(CLI::App& root) {
    auto args = std::make_shared<SyncArguments>();
    CLI::App* sync =
        root.add_subcommand("sync", "Record commits and file the pending attestation.");
    sync->add_option("--record-commit", args->record_commit,
                     "Record the commit just made, without network (post-commit hook).")
        ->check(CLI::IsMember({"skipped", "unattested"}));
    sync->add_flag("--hook", args->hook, "Run from the post-commit hook: never fail the commit.");
    sync->callback([args] {
        // The hook entries print nothing on standard output, whatever a service says on the way.
        if (!args->record_commit.empty() || args->hook) output::use_standard_error_for_console();
        if (!args->record_commit.empty())
            record_commit(args->record_commit);
        else if (args->hook)
            file_pending_from_hook();
        else
            file_pending();
    });
}

}  // namespace tavrin::host
