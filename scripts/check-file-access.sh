#!/usr/bin/env bash
# Fails when code opens, reads, writes, renames, copies, removes, lists or makes a file or folder
# by its path anywhere but in utils/ (whose helpers take the path their callers choose), the one
# way to a repository's files being utils/repository_files (CONTRIBUTING.md, "Files of a
# repository"), unless the site is listed below with the reason it is no file of a repository.
# A site is named by its file and the function it stands in (the nearest definition at the
# start of a line above it: a function, or a class for what is defined inside one), never by a
# whole file, so that a new call in the same file is checked again. A listed entry that matches
# nothing fails too, so the list only ever holds live sites.
set -euo pipefail
cd "$(dirname "$0")/../src/tavrin"

# The system's calls, std::filesystem's and the helpers of utils/ that take a path and touch
# the disk (files, folders, locks beside a file, stores, watches).
SYSTEM='(^|[^A-Za-z0-9_.>:])(::)?(open|openat|rename|renameat|renameat2|unlink|unlinkat|mkdir|mkdirat)\(|std::(i|o)?fstream|\bfopen\('
FILESYSTEM='(fs|std::filesystem)::(remove|remove_all|rename|copy|copy_file|copy_symlink|create_directory|create_directories|create_symlink|create_directory_symlink|create_hard_link|permissions|resize_file|directory_iterator|recursive_directory_iterator)\b'
HELPERS='bounded_file::read\(|RegularFile::open\(|LineReader [a-z_]+\([a-z_]+, |atomic_file::(write|write_or_throw|append_to_file|open_for_append|rename_no_replace)\(|remove_tree::remove_tree\(|sidecar_lock::(SidecarLock|locked)\b|advisory_lock::open_lock_file\(|private_folder::prepare\(|open_read_only\(|walk_checkpoint::(load|save)\(|Watcher::start\('
CALLS="$SYSTEM|$FILESYSTEM|$HELPERS"

# "<file>;<function>;<call as it is written>;<why it is no file of a repository>"
ALLOWED=(
    "settings/settings.cpp;read_stored;bounded_file::read(;the global configuration in the user's home"
    "settings/settings.cpp;update_config;sidecar_lock::locked(;the global configuration's lock in the user's home"
    "settings/settings.cpp;update_config;atomic_file::write_or_throw(;the global configuration in the user's home"
    "tools/tool_files.cpp;is_binary_file;RegularFile::open(;work-tree content an agent names, resolved by tool_files"
    "tools/tool_files.cpp;read_file_with_fallback;bounded_file::read(;work-tree content an agent names, resolved by tool_files"
    "tools/file_tools.cpp;read_decoded;fopen(;work-tree content an agent names, resolved by tool_files"
    "tools/file_tools.cpp;Glob;fs::directory_iterator;the folders of work-tree content an agent names, resolved by tool_files"
    "tools/search_tool.cpp;directory_names;fs::directory_iterator;the folders of work-tree content an agent names, resolved by tool_files"
    "bootstrap/directory_tree.cpp;sorted_names;fs::directory_iterator;the names in the checkout's folders, for the analysis agent's outline; no entry is followed or read here"
    "config/personal_home.cpp;move_unless_taken;atomic_file::rename_no_replace(;moves inside the personal tree under the user's home"
    "config/personal_home.cpp;remove_tree_quietly;fs::remove_all(;folders of the personal tree under the user's home"
    "config/personal_home.cpp;walk;fs::directory_iterator;the personal tree under the user's home"
    "config/personal_home.cpp;copy_tree_into;fs::copy_file(;a copy of the personal tree under the user's home"
    "config/personal_home.cpp;copy_tree_into;::mkdir(;a copy of the personal tree under the user's home"
    "config/personal_home.cpp;copy_tree_into;fs::directory_iterator;a copy of the personal tree under the user's home"
    "config/personal_home.cpp;clear_abandoned_lock;::rename(;the personal tree's lock folder under the user's home"
    "config/personal_home.cpp;clear_abandoned_lock;atomic_file::rename_no_replace(;the personal tree's lock folder under the user's home"
    "config/personal_home.cpp;take_lock;::mkdir(;the personal tree's lock folder under the user's home"
    "config/personal_home.cpp;move_to_stage;fs::create_directories(;the personal tree's staging under the user's home"
    "config/personal_home.cpp;sha256_file;fopen(;the digest of a file of the personal tree under the user's home"
    "config/personal_home.cpp;backup;fs::create_directories(;the personal tree's backup under the user's home"
    "config/personal_home.cpp;trash_residue;fs::create_directories(;the personal tree's trash under the user's home"
    "config/personal_home.cpp;salvage_staging;fs::create_directories(;the personal tree's staging under the user's home"
    "config/personal_home.cpp;remove_empty_dirs;fs::directory_iterator;the personal tree under the user's home"
    "config/personal_home.cpp;migrate_locked;fs::create_directories(;the personal tree's staging under the user's home"
    "config/personal_home.cpp;drain_legacy;fs::create_directories(;the personal tree under the user's home"
    "config/personal_tree.cpp;read_text;bounded_file::read(;the personal tree's files under the user's home"
    "config/personal_tree.cpp;lock_refusal;sidecar_lock::SidecarLock;names the personal tree's lock under the user's home"
    "config/personal_tree.cpp;holding_lock_of;fs::create_directories(;the personal tree under the user's home"
    "config/personal_tree.cpp;holding_lock_of;sidecar_lock::SidecarLock;the personal tree's lock under the user's home"
    "config/personal_tree.cpp;markdown_entries;fs::directory_iterator;the personal tree under the user's home"
    "config/personal_tree.cpp;atomic_write;atomic_file::write_or_throw(;the personal tree's files under the user's home"
    "config/personal_tree.cpp;save_personal_memory;fs::remove(;archived files of the personal tree under the user's home"
    "config/personal_tree.cpp;set_personal_memory_archived;fs::rename(;archived files of the personal tree under the user's home"
    "config/personal_tree.cpp;set_personal_memory_archived;fs::remove(;archived files of the personal tree under the user's home"
    "config/personal_tree.cpp;set_personal_memory_archived;fs::create_directories(;archived files of the personal tree under the user's home"
    "config/personal_tree.cpp;set_personal_memory_archived;atomic_file::rename_no_replace(;moves inside the personal tree under the user's home"
    "config/personal_tree.cpp;load_personal_skills;fs::directory_iterator;the personal tree under the user's home"
    "core/local_config.cpp;update;sidecar_lock::locked(;the configuration's lock beside it in the platform folder, which the caller checked from the root"
    "agents/adapter.cpp;ShaMatcher::scan_transcript;LineReader;agents' transcripts under the user's home"
    "agents/claude_code_discovery.cpp;directory_names;fs::directory_iterator;Claude Code's projects under the user's home"
    "agents/claude_code_transcript.cpp;walk_session;RegularFile::open(;Claude Code's transcripts under the user's home"
    "agents/claude_code_transcript.cpp;walk_on;walk_checkpoint::save(;checkpoints of Claude Code's transcripts in the user's cache folder"
    "agents/claude_code_transcript.cpp;walk_telemetry;RegularFile::open(;Claude Code's transcripts under the user's home"
    "agents/claude_code_transcript.cpp;walk_telemetry;walk_checkpoint::load(;checkpoints of Claude Code's transcripts in the user's cache folder"
    "agents/claude_code_transcript.cpp;session_cwd;LineReader;Claude Code's transcripts under the user's home"
    "agents/claude_code_views.cpp;merge_subagents;fs::directory_iterator;Claude Code's subagent transcripts under the user's home"
    "agents/codex_cli.cpp;holds_a_rollout;fs::recursive_directory_iterator;Codex CLI's rollouts under CODEX_HOME"
    "agents/codex_cli_discovery.cpp;open_folder;::openat(;Codex CLI's rollout folders under CODEX_HOME"
    "agents/codex_cli_discovery.cpp;first_answer;LineReader;Codex CLI's rollouts under CODEX_HOME"
    "agents/codex_cli_rollout.cpp;walk_session;LineReader;Codex CLI's rollouts under CODEX_HOME"
    "agents/context_makeup.cpp;read_text;bounded_file::read(;the user's home and the folders above the repository, as the agent reads them"
    "agents/context_makeup.cpp;count_skill_frontmatter;fs::directory_iterator;the skill folders under the user's home"
    "agents/context_makeup.cpp;read_schema_cache;bounded_file::read(;the schema cache in the user's tool folder"
    "agents/context_makeup.cpp;write_schema_cache;atomic_file::write_or_throw(;the schema cache in the user's tool folder"
    "agents/cursor_chats.cpp;chat_for;bounded_file::read(;Cursor's chats under the user's home"
    "agents/cursor_chats.cpp;newest_chat;fs::directory_iterator;Cursor's chats under the user's home"
    "agents/cursor_chats.cpp;store_of;fs::directory_iterator;Cursor's chats under the user's home"
    "agents/cursor_store.cpp;walk_session;open_read_only(;Cursor's chat stores under the user's home, read only"
    "agents/devin_store.cpp;connect;open_read_only(;Devin's session store under the user's home, read only"
    "agents/gemini_cli.cpp;outfile_session_id;bounded_file::read(;Gemini CLI's telemetry file under the user's home"
    "agents/gemini_cli_chats.cpp;recorded_root;bounded_file::read(;Gemini CLI's chats under the user's home"
    "agents/gemini_cli_chats.cpp;any_covering_project;fs::directory_iterator;Gemini CLI's chats under the user's home"
    "agents/gemini_cli_chats.cpp;chat_files;fs::directory_iterator;Gemini CLI's chats under the user's home"
    "agents/gemini_cli_chats.cpp;fold_chat_lines;LineReader;Gemini CLI's chats under the user's home"
    "agents/gemini_cli_chats.cpp;first_line_session_id;LineReader;Gemini CLI's chats under the user's home"
    "agents/gemini_cli_chats.cpp;detail::read_chat;bounded_file::read(;Gemini CLI's chats under the user's home"
    "agents/opencode_stores.cpp;open_global_store;open_read_only(;OpenCode's global store under the user's home, read only"
    "agents/opencode_stores.cpp;open_repository_store;open_read_only(;OpenCode's store of a repository, read only once its caller checked it from the root"
    "hooks/installer_io.cpp;read_bytes;bounded_file::read(;another program's file outside the working tree, edited where its links lead"
    "hooks/installer_io.cpp;replace_text;atomic_file::write_or_throw(;another program's file outside the working tree, edited where its links lead"
    "hooks/installer_io.cpp;set_mode;fs::permissions(;another program's file outside the working tree"
    "hooks/installer_io.cpp;remove_file;fs::remove(;another program's file outside the working tree"
    "hooks/installer_io.cpp;write_or_remove;fs::create_directories(;another program's folder outside the working tree"
    "hooks/installer_io.hpp;locked_foreign;sidecar_lock::locked(;the lock of another program's file, kept in git's folder or the user's tool folder"
    "hooks/installer_entire.cpp;remove_managed_executable;fs::remove(;the retired tool's executable in the user's tool folder"
    "hooks/installer_git.cpp;make_hooks_folder;fs::create_directories(;git's hooks folder outside the working tree, where the user's setting names it"
    "hooks/installer_git.cpp;with_hooks_lock;sidecar_lock::locked(;the hooks' lock, kept in git's folder or the user's tool folder"
    "services/attention_file.cpp;append;sidecar_lock::locked(;the attention file's lock beside it in the tool's folder, which the caller checked from the root"
    "services/commits/attestation_log.hpp;LogLockHold;sidecar_lock::SidecarLock;the log's lock beside it in the platform folder, which its holder checked from the root"
    "services/commits/attestation_log.cpp;with_log_lock;sidecar_lock::locked(;the log's lock beside it in the platform folder, which the caller checked from the root"
    "services/commits/commits.cpp;head_directory;bounded_file::read(;git's own .git file"
    "services/commits/commits.cpp;branch_from_head_file;bounded_file::read(;git's own HEAD"
    "services/commits/upload.cpp;upload_pending;sidecar_lock::SidecarLock;the upload's lock beside the log in the platform folder, which the caller checked from the root"
    "services/commits/diff_hash_cache.cpp;DiffHashCache::load;bounded_file::read(;the diff-hash cache in the user's cache folder"
    "services/commits/diff_hash_cache.cpp;DiffHashCache::save;private_folder::prepare(;the diff-hash cache's folder in the user's cache folder"
    "services/commits/diff_hash_cache.cpp;DiffHashCache::save;atomic_file::write(;the diff-hash cache in the user's cache folder"
    "services/commits/commit_search.cpp;remove_abandoned_scratch_indexes;fs::directory_iterator;scratch indexes of ended runs under the system's temporary folder"
    "services/commits/commit_search.cpp;remove_abandoned_scratch_indexes;remove_tree::remove_tree(;scratch indexes of ended runs under the system's temporary folder"
    "services/commits/commit_search.cpp;ScratchIndex;remove_tree::remove_tree(;the search's scratch index under the system's temporary folder"
    "services/commits/gate_record.cpp;read_at;bounded_file::read(;the gate's record in git's own folder"
    "services/commits/gate_record.cpp;remove_at;fs::remove(;the gate's record in git's own folder"
    "services/context_cache/derived_document.cpp;read_derived_file;RegularFile::open(;derived files in the user's cache folder"
    "services/context_cache/derived_document.cpp;remove_orphans;fs::directory_iterator;derived files in the user's cache folder"
    "services/context_cache/derived_document.cpp;remove_orphans;RegularFile::open(;derived files in the user's cache folder"
    "services/context_cache/derived_document.cpp;remove_orphans;fs::remove(;derived files in the user's cache folder"
    "services/context_cache/derived_document.cpp;write_derived;bounded_file::read(;derived files in the user's cache folder"
    "services/context_cache/derived_document.cpp;write_derived;private_folder::prepare(;the derived files' folder in the user's cache folder"
    "services/context_cache/derived_document.cpp;write_derived;atomic_file::write(;derived files in the user's cache folder"
    "services/context_refresh/platform_skills.cpp;RunFolder;private_folder::prepare(;the skills installer's run folders under the user's cache"
    "services/context_refresh/platform_skills.cpp;RunFolder;remove_tree::remove_tree(;the skills installer's run folder under the user's cache"
    "services/context_refresh/platform_skills.cpp;install_platform_skills;sidecar_lock::SidecarLock;the install's lock in the platform folder, checked from the root before"
    "services/detached_sync.cpp;held;sidecar_lock::SidecarLock;the sync's locks in the platform folder, which the callers checked from the root"
    "services/process_ledger/process_ledger.cpp;file_sha256;RegularFile::open(;the work-tree file a ledger reference names, resolved by tool_files"
    "services/process_ledger/process_ledger.cpp;append;sidecar_lock::locked(;the ledger's lock beside it in the platform folder, which the caller checked from the root"
    "commands/skills/skills_add.cpp;read_source;bounded_file::read(;a file the user names on the command line"
    "commands/state/state_impact.cpp;append_plans;fs::directory_iterator;a plan folder the user names on the command line"
    "commands/state/state_impact.cpp;read_plan;bounded_file::read(;a plan file the user names on the command line"
    "commands/state/state_impact_live.cpp;run_live_watcher;Watcher::start(;the working tree watched, only for the names of changed files"
    "commands/session/session_status.cpp;append_line;private_folder::prepare(;the session notes' folder in the user's private folder"
    "commands/session/session_status.cpp;append_line;atomic_file::append_to_file(;the session notes in the user's private folder"
    "commands/setup/setup_remove.cpp;remove_tool_directory;remove_tree::remove_tree(;.tavrin itself, a link removed as a link and none below it followed"
    "commands/sync_cmd.cpp;sync_for_session;sidecar_lock::SidecarLock;the sync's lock in the platform folder, checked from the root before"
    "commands/sync_cmd.cpp;sync_in_background;sidecar_lock::SidecarLock;the sync's locks in the platform folder, checked from the root before"
)

# The function each line of a file stands in: "<line>\t<name>".
functions_of() {
    awk '
    {
        line = $0
        if (line ~ /^(class|struct) [A-Za-z_]/) {
            name = line
            sub(/^(class|struct) /, "", name)
            sub(/[ {:<].*$/, "", name)
            function_name = name
        } else if (line ~ /^[A-Za-z_~]/ && line ~ /\(/ && line !~ /;[ \t]*$/ &&
                   line !~ /^(namespace|using|typedef|template|enum|static_assert|extern)/) {
            s = line
            gsub(/decltype\([^)]*\)/, "", s)
            if (match(s, /[A-Za-z_~][A-Za-z0-9_:~]*[ \t]*\(/)) {
                name = substr(s, RSTART, RLENGTH)
                sub(/[ \t]*\($/, "", name)
                function_name = name
            }
        }
        print NR "\t" function_name
    }' "$1"
}

declare -A used
declare -A function_at
declare -A scanned
status=0
while IFS= read -r hit; do
    file=${hit%%:*}
    file=${file#./}
    [[ $file == utils/* ]] && continue
    rest=${hit#*:}
    number=${rest%%:*}
    code=${rest#*:}
    [[ $code =~ ^[[:space:]]*// ]] && continue
    if [[ -z ${scanned[$file]+x} ]]; then
        scanned[$file]=1
        while IFS=$'\t' read -r at name; do function_at[$file:$at]=$name; done < <(functions_of "$file")
    fi
    function=${function_at[$file:$number]:-}
    allowed=
    for entry in "${ALLOWED[@]}"; do
        IFS=';' read -r where in_function call _ <<<"$entry"
        if [[ $file == "$where" && $function == "$in_function" && $code == *"$call"* ]]; then
            allowed=1
            used[$entry]=1
            break
        fi
    done
    if [[ -z $allowed ]]; then
        echo "src/tavrin/$file:$number (in $function)" >&2
        echo "  a file is used by its path: go through repository_files, or list the site with its reason in $0" >&2
        status=1
    fi
done < <(grep -rnE --include='*.[ch]pp' "$CALLS" .)

for entry in "${ALLOWED[@]}"; do
    if [[ -z ${used[$entry]+x} ]]; then
        IFS=';' read -r where in_function call _ <<<"$entry"
        echo "$0: no site of $where in $in_function calls $call any more: drop its entry" >&2
        status=1
    fi
done

exit $status
