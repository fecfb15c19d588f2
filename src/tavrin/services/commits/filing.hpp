#pragma once
// Filing the pending attestation: the commit it describes (the one whose patch, taken as
// `git diff --staged` showed it when the commit was made, hashes to its staged-diff hash, or the
// commit the pre-commit gate verified it for), enrichment, the process section from the change's
// ledger, and the legacy log merge.
//
// The gate leaves a one-shot record of what it verified (gate_record). Only that record lets a
// hook of the same `git` run file the attestation under the commit just made when no patch
// matches (an amended commit, files a later pre-commit step restaged, a diff setting given on
// git's command line); a commit git's sequencer replays (a rebase's pick, a cherry-pick,
// `git am`) never takes it that way.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/services/commits/commit_search.hpp"
#include "tavrin/utils/expected.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::commits {

namespace fs = std::filesystem;

struct AttestationResult {
    bool found = false;  // a pending file existed
    // The commit it was filed under: the one whose patch it describes, else the commit the caller
    // named. None when nothing was filed (no pending file, a failure, or no commit made so far is
    // its).
    std::optional<std::string> matched_commit;
    std::optional<std::string> error;  // the failure that stopped the filing
    // The pending file could not be read as text (an operating-system error, or bytes that are
    // no UTF-8): it stays, and the error says why.
    bool unreadable = false;
    // The pending file is no mapping: it stays for the user to mend, and a commit being recorded
    // gets the record it would get without it rather than waiting for it.
    bool unusable = false;
    std::vector<std::string> change_spec_slugs;

    // A usable pending attestation that no commit made so far is the commit of: it stays in
    // place for the commit still to come.
    bool waits_for_commit() const { return found && !error && !matched_commit; }
};

struct FilingOptions {
    // The commit the attestation goes under when no recent commit's patch matches its hash: the
    // recorded one `attest add --commit` names, or the commit just made that the gate verified.
    // One that already holds a log line is taken only with `replace_existing`.
    std::optional<std::string> commit_override;
    // When set, `commit_override` is taken only for an attestation of this hash (the hash the
    // gate verified for that commit), and then before any recent commit is searched.
    std::optional<std::string> override_hash;
    bool replace_existing = false;  // rewrite the commit's log line (a record being upgraded)
    // Whether the running agent made the commit, so that its name, session and telemetry fill
    // what the attestation leaves out. Not at a session start: the session starting did not.
    bool attribute_running_agent = true;
};

// Files .tavrin/.commit-attestation.yaml: merges a legacy log first, finds the commit its
// staged-diff hash describes (never one already recorded with another attestation), enriches
// the attestation, puts the process section derived from the change's live ledger in place,
// writes it through the record writer and deletes the pending file, and the gate's record of
// that attestation when one is left (its commit's hook never ran). Without such a commit, nor
// a caller's commit to take, the pending file stays for the commit still to come. A commit that
// already holds a log line (an unattested capture) keeps that one line, rewritten in place on
// its branch and unsynced again. The look at the commit's line, the write and the removal of the
// pending file are one step under the log's lock, so filings of one attestation at once give its
// commit one line: a filing that then finds the pending file gone (found false) or rewritten
// (found, nothing filed) writes nothing, and one that finds the commit recorded with this very
// attestation only removes the pending file (unless `replace_existing` asks for the record anew).
// Unreadable files, a document that is no mapping (said in one warning), archive failures and a log
// whose lock could not be had in time (the attestation stays for the next filing) come back in the
// result; other errors raise with the pending file kept.
AttestationResult process_pending_attestation(const repository_files::RepositoryFiles& files,
                                              const FilingOptions& options = {});

// The commit a filing of the pending attestation would take by its staged-diff hash, among the
// newest `max_commits`; none when there is no pending attestation the filing would file, or no
// such commit. Reads only: what the catch-up leaves to the filing.
std::optional<std::string> commit_the_pending_attestation_describes(
    const repository_files::RepositoryFiles& files, int max_commits = DIFF_HASH_SEARCH_DEPTH);

// The filing of a commit hook (git's post-commit, an agent's post-tool row): `commit` is the
// commit the hook runs for, just made. The attestation goes under `commit` when the gate's
// record says that commit is the one it let through with the attestation (gate_let_through),
// without a search; otherwise under the commit its hash describes. The gate's record is taken
// only by a hook of the `git` run that wrote it (take_gate_record), and then whatever the filing
// decides: it served the commit it was written for. Any other road (an agent's post-tool row, a
// commit git made without the gate) files by the hash alone and leaves the record as it stands.
AttestationResult file_for_commit_just_made(const repository_files::RepositoryFiles& files,
                                            const std::string& commit);

// The attestation document without its "---" framing; an empty map for an empty document.
// Otherwise what keeps it from being one: "not valid YAML", or "not a mapping" for a top level
// that is a list or a scalar.
Expected<Map, std::string> parse_attestation_yaml(std::string_view content);

// Fills what the environment knows into a pending attestation: rules availability, developer
// and, unless `attribute_running_agent` is false, the running agent's name and provider, session
// id and telemetry. Never overwrites what the agent set (except rules.available and the agent
// name's canonical form); one failing source costs only its field.
void enrich_attestation(Map& parsed, const repository_files::RepositoryFiles& files,
                        bool attribute_running_agent = true);

}  // namespace tavrin::commits
