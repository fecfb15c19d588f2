#!/usr/bin/env bash
# Fails when code opens, reads, writes, renames, copies or removes a file by its path anywhere
# but in utils/repository_files, the one way to a repository's files (CONTRIBUTING.md, "Files of
# a repository"), unless the site is listed below with the reason it is no repository file.
# A listed entry that matches nothing fails too, so the list only ever holds live sites.
set -euo pipefail
cd "$(dirname "$0")/../src/tavrin"

CALLS='std::(i|o)?fstream|\bfopen\(|(^|[^A-Za-z0-9_:])::open\(|bounded_file::read\(|RegularFile::open\(|LineReader [a-z_]+\([a-z_]+, |atomic_file::(write|write_or_throw|append_to_file|open_for_append|rename_no_replace)\(|(fs|std::filesystem)::(remove|remove_all|rename|copy|copy_file|copy_symlink)\(|remove_tree::remove_tree\('

# "<file>;<call as it is written>;<why it is no file of a repository>"
ALLOWED=(
    "utils/bounded_file.cpp;::open(;the reader beneath every bounded read: its callers choose the path"
    "utils/atomic_file.cpp;::open(;the writer beneath every whole-file write: its callers choose the path"
    "utils/advisory_lock_linux.cpp;::open(;lock files opened by path without following a link at the file: those in the user's folders and git's, and the sidecar locks beside repository files, whose folder their callers check first"
    "utils/sqlite.cpp;::open(;agents' stores: a repository's store is checked by its caller first"
    "utils/subprocess_linux.cpp;::open(\"/dev/null\";the null device"
    "utils/process_status_linux.cpp;std::ifstream;/proc"
    "utils/walk_checkpoint.cpp;bounded_file::read(;checkpoints in the user's cache folder"
    "utils/walk_checkpoint.cpp;atomic_file::write(;checkpoints in the user's cache folder"
    "settings/settings.cpp;bounded_file::read(;the global configuration in the user's home"
    "settings/settings.cpp;atomic_file::write_or_throw(;the global configuration in the user's home"
    "tools/tool_files.cpp;RegularFile::open(;work-tree content an agent names, resolved by tool_files"
    "tools/tool_files.cpp;bounded_file::read(;work-tree content an agent names, resolved by tool_files"
    "tools/file_tools.cpp;fopen(;work-tree content an agent names, resolved by tool_files"
    "config/personal_home.cpp;atomic_file::rename_no_replace(;moves inside the personal tree under the user's home"
    "config/personal_home.cpp;fs::remove_all(;folders of the personal tree under the user's home"
    "config/personal_home.cpp;fs::copy_file(;a copy of the personal tree under the user's home"
    "config/personal_home.cpp;fopen(;the digest of a file of the personal tree under the user's home"
    "config/personal_tree.cpp;bounded_file::read(;the personal tree's files under the user's home"
    "config/personal_tree.cpp;atomic_file::write_or_throw(;the personal tree's files under the user's home"
    "config/personal_tree.cpp;fs::remove(;archived files of the personal tree under the user's home"
    "config/personal_tree.cpp;fs::rename(;archived files of the personal tree under the user's home"
    "config/personal_tree.cpp;atomic_file::rename_no_replace(;moves inside the personal tree under the user's home"
    "agents/adapter.cpp;LineReader;agents' transcripts under the user's home"
    "agents/claude_code_transcript.cpp;RegularFile::open(;Claude Code's transcripts under the user's home"
    "agents/claude_code_transcript.cpp;LineReader;Claude Code's transcripts under the user's home"
    "agents/codex_cli_discovery.cpp;LineReader;Codex CLI's rollouts under CODEX_HOME"
    "agents/codex_cli_rollout.cpp;LineReader;Codex CLI's rollouts under CODEX_HOME"
    "agents/cursor_chats.cpp;bounded_file::read(;Cursor's chats under the user's home"
    "agents/gemini_cli.cpp;bounded_file::read(;Gemini CLI's telemetry file under the user's home"
    "agents/gemini_cli_chats.cpp;bounded_file::read(;Gemini CLI's chats under the user's home"
    "agents/gemini_cli_chats.cpp;LineReader;Gemini CLI's chats under the user's home"
    "agents/context_makeup.cpp;bounded_file::read(;the user's home and the folders above the repository, as the agent reads them"
    "agents/context_makeup.cpp;atomic_file::write_or_throw(;the schema cache in the user's tool folder"
    "hooks/installer_io.cpp;bounded_file::read(;another program's file outside the working tree, edited where its links lead"
    "hooks/installer_io.cpp;atomic_file::write_or_throw(;another program's file outside the working tree, edited where its links lead"
    "hooks/installer_io.cpp;fs::remove(;another program's file outside the working tree"
    "hooks/installer_entire.cpp;fs::remove(;the retired tool's executable in the user's tool folder"
    "services/commits/commits.cpp;bounded_file::read(;git's own .git file and HEAD"
    "services/commits/gate_record.cpp;bounded_file::read(;the gate's record in git's own folder"
    "services/commits/gate_record.cpp;fs::remove(;the gate's record in git's own folder"
    "services/commits/commit_search.cpp;remove_tree::remove_tree(;the search's scratch indexes under the system's temporary folder"
    "services/commits/diff_hash_cache.cpp;bounded_file::read(;the diff-hash cache in the user's cache folder"
    "services/commits/diff_hash_cache.cpp;atomic_file::write(;the diff-hash cache in the user's cache folder"
    "services/process_ledger/process_ledger.cpp;RegularFile::open(;the work-tree file a ledger reference names, resolved by tool_files"
    "services/context_cache/derived_document.cpp;RegularFile::open(;derived files in the user's cache folder"
    "services/context_cache/derived_document.cpp;bounded_file::read(;derived files in the user's cache folder"
    "services/context_cache/derived_document.cpp;atomic_file::write(;derived files in the user's cache folder"
    "services/context_cache/derived_document.cpp;fs::remove(;derived files in the user's cache folder"
    "commands/skills/skills_add.cpp;bounded_file::read(;a file the user names on the command line"
    "commands/state/state_impact.cpp;bounded_file::read(;a plan file the user names on the command line"
    "commands/session/session_status.cpp;atomic_file::append_to_file(;the session notes in the user's private folder"
    "services/context_refresh/platform_skills.cpp;remove_tree::remove_tree(;the skills installer's run folder under the user's cache"
    "commands/setup/setup_remove.cpp;remove_tree::remove_tree(;.tavrin itself, a link removed as a link and none below it followed"
)

declare -A used
status=0
while IFS= read -r hit; do
    file=${hit%%:*}
    file=${file#./}
    [[ $file == utils/repository_files.* ]] && continue
    code=${hit#*:*:}
    allowed=
    for entry in "${ALLOWED[@]}"; do
        IFS=';' read -r where call _ <<<"$entry"
        if [[ $file == "$where" && $code == *"$call"* ]]; then
            allowed=1
            used[$entry]=1
            break
        fi
    done
    if [[ -z $allowed ]]; then
        echo "src/tavrin/${hit#./}" >&2
        echo "  a file is used by its path: go through repository_files, or list the site with its reason in $0" >&2
        status=1
    fi
done < <(grep -rnE --include='*.[ch]pp' "$CALLS" .)

for entry in "${ALLOWED[@]}"; do
    if [[ -z ${used[$entry]+x} ]]; then
        IFS=';' read -r where call _ <<<"$entry"
        echo "$0: no site of $where calls ${call:-anything} any more: drop its entry" >&2
        status=1
    fi
done

exit $status
