/*
 * Builds the two bash hook scripts, the echo commands that hint at an install or upgrade, and the
 * example attestation. Each script is a fixed sequence of raw string fragments joined by
 * concatenate, with shared values such as the record name, the field check command and the install
 * hint spliced between them, so some fragments stop in the middle of a shell line that the next
 * one finishes. Bash runs the text from the top, so variables and functions have to precede the
 * code that uses them. At commit time the gate hands over to the capture through files: the skip
 * marker and the pending attestation.
 */
#include "tavrin/hooks/hook_scripts.hpp"

#include <initializer_list>
#include <vector>

#include "tavrin/utils/text.hpp"

namespace tavrin::hook_scripts {
namespace {

// Under these options an unguarded failing command, an unset variable or a failure in any stage of
// a pipeline ends the script, and in the gate that blocks the commit. Later fragments therefore
// add `|| true`, `|| return 0` or `${NAME:-}` where a failure or a gap is expected. For example,
// grep exits with 1 when an attestation has no agent line; without the `|| true` in
// attestation_line, the assignment to AGENT_LINE would end the capture before it archives
// anything. The shebang has to be the first bytes of a script file, so the literal opens without a
// line break.
constexpr std::string_view SCRIPT_START = R"SH(#!/usr/bin/env bash
set -euo pipefail
)SH";

// How to install the tool from its sources: the normal install, and one into the user's own
// prefix that needs no administrator rights. Written inside double-quoted shell strings.
constexpr std::string_view INSTALL_COMMAND = "make install";
// The doubled backslash leaves `\$HOME` in the shell text. Inside double quotes echo then prints
// the word `$HOME` itself, not the home directory of whoever runs the hook.
constexpr std::string_view ISOLATED_INSTALL_COMMAND = "make install PREFIX=\\$HOME/.local";
// Opens with a blank because concatenate adds none, so it can directly follow either install
// command.
constexpr std::string_view WHERE_TO_INSTALL_FROM = " in the tavrin sources";
// Goes between double quotes in cli_missing_commands, so it must hold no double quote, dollar
// sign, backquote or backslash that the shell would interpret.
constexpr std::string_view CLI_MISSING_LINE =
    "[tavrin] CLI not installed. Attestation uploads require it.";

// The check before either script uses a file of the repository. A cloned repository can carry
// any of them, or a folder on the way to one, as a committed link aimed at a file of the user or
// at git's own hooks: reading through it leaks that file, writing through it changes it. So a
// file is used only when nothing from the top of the work tree down to it is a link and, when it
// exists, it is a regular file. A refused file is named on standard error by its full path, as
// the tool names it, and left alone.
constexpr std::string_view REPOSITORY_FILE_GUARD = R"SH(
# The first step of the repository path "$1", the path itself included, that is a symbolic
# link; fails when there is none.
first_link() {
  local rest="$1" way=""
  while [ -n "$rest" ]; do
    way="${way:+$way/}${rest%%/*}"
    if [ "$rest" = "${rest#*/}" ]; then rest=""; else rest="${rest#*/}"; fi
    if [ -L "$way" ]; then
      printf '%s\n' "$way"
      return 0
    fi
  done
  return 1
}

# Whether the repository file "$1" may be read or written: no link on the way to it, and a
# regular file where it exists. A refused file is named in one line on standard error.
usable_file() {
  local link
  if link="$(first_link "$1")"; then
    echo "[tavrin] $PWD/$1 is left alone: $link is a link" >&2
    return 1
  fi
  if [ -e "$1" ] && [ ! -f "$1" ]; then
    echo "[tavrin] $PWD/$1 is left alone: it is not a regular file" >&2
    return 1
  fi
  return 0
}
)SH";

// Readers of the pending attestation shared by both scripts. Comment lines are skipped and a
// value loses its quotes and any trailing blanks or carriage return, so a file written on
// Windows or with a note above a key reads the same as a plain one. Each read is one pass of grep
// or sed: a committed file of any size, or a line of any length, costs time in proportion to its
// size.
constexpr std::string_view ATTESTATION_READERS = R"SH(
ATTESTATION=".tavrin/.commit-attestation.yaml"
CR=$'\r'

# The first line of the pending attestation that contains "$1:", comment lines skipped.
attestation_line() {
  { LC_ALL=C grep -a -v -e '^[[:blank:]]*#' -- "$ATTESTATION" 2>/dev/null |
    LC_ALL=C grep -a -m 1 -F -e "$1:"; } || true
}

# The value on line "$2" after the last "$1:" and the blanks after it, without quotes and
# without trailing blanks or carriage return.
line_value() {
  printf '%s\n' "$2" |
    LC_ALL=C sed -e "s/.*$1:[[:blank:]]*//" -e "s/[\"']//g" -e "s/[[:blank:]$CR]*\$//"
}

# Whether the file "$1" came with the repository: git tracks it and the checked-out commit holds
# it. Such a file is the repository's, not this machine's, and is named once on standard error.
from_repository() {
  if ! git ls-files --error-unmatch -- "$1" >/dev/null 2>&1; then return 1; fi
  if ! git cat-file -e "HEAD:$1" 2>/dev/null; then return 1; fi
  echo "[tavrin] $PWD/$1 is left alone: git tracks it, so it came with the repository (untrack it: git rm --cached $1)" >&2
}
)SH";

// Breaks off inside a command substitution: the script builder puts GATE_RECORD_NAME next and
// GATE_HEAD_END closes the line. The name lands there unquoted, so it has to be a single plain
// shell word. `--git-path` makes git resolve it, which also works in a linked work tree, where
// `.git` is a file and not a folder. The version placeholder is still in the text at this point
// and is replaced once the whole gate has been assembled.
constexpr std::string_view GATE_HEAD = R"SH(
# tavrin attestation gate, run by git's pre-commit hook from the top of the work tree.
# A commit passes only when .tavrin/.commit-attestation.yaml describes exactly the staged
# changes (its staged_diff_hash is the SHA-256 of `git diff --staged`). Without the tavrin CLI
# the hash check still runs; the CLI adds field validation and never blocks on its own.

# The CLI version that wrote this script.
TAVRIN_HOOK_VERSION="__TAVRIN_VERSION__"

RULE="  ┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄"
# What the gate verified, for the post-commit hook: one commit's record, taken by it. It lies in
# git's own folder for this work tree, where no clone can put one.
VERIFIED="$(git rev-parse --git-path )SH";

// When git cannot give the path, VERIFIED becomes empty instead of `set -e` ending the gate here.
// record_verified and forget_verified both test for the empty value and then do nothing.
constexpr std::string_view GATE_HEAD_END = R"SH( 2>/dev/null)" || VERIFIED=""
)SH";

// Apart from one constant these are definitions, so nothing runs until a later fragment calls
// them; TAVRIN_CONFIG must be set before cache_setting is used. Numbers carry `10#` because bash
// would take "08" for a bad octal number. In iso_epoch, 12:00 at +02:00 gives the digits 0200, an
// offset of 7200 seconds and so 10:00 UTC. The age limit is scaled to stay in whole numbers: "1.5"
// gives whole 1, fraction 5 and scale 10, hence (1*10+5)*3600 = 54000. An age of 6000 seconds
// compares as 60000, so it warns, and reports 1 day.
constexpr std::string_view GATE_FUNCTIONS = R"SH(
# The largest configuration the gate reads settings from.
SETTINGS_MAX_BYTES=1048576

# Whether the regular file "$1" is small enough to be read for a setting: a configuration this
# tool writes never comes near the limit, and a larger one is named once and skipped, so that
# no committed file can hold up a commit.
small_enough() {
  local size
  size="$(wc -c <"$1")" || return 1
  size="${size//[!0-9]/}"
  if [ "${size:-0}" -gt "$SETTINGS_MAX_BYTES" ]; then
    echo "[tavrin] $PWD/$1 is left alone: it is larger than $SETTINGS_MAX_BYTES bytes" >&2
    return 1
  fi
}

# The staged diff as the CLI hashes it: a carriage return that ends a line is dropped (CR LF
# becomes LF), every other byte stays.
normalised_staged_diff() {
  git diff --staged | LC_ALL=C sed $'s/\r$//'
}

# SHA-256 of the normalised staged diff, in lower-case hexadecimal; fails when git cannot
# produce the diff, and, saying so, when neither shasum nor sha256sum can compute it: the gate
# cannot verify the commit then, so it is blocked.
staged_diff_hash() {
  local digest
  if command -v shasum >/dev/null 2>&1 &&
    digest="$(normalised_staged_diff | shasum -a 256 2>/dev/null)"; then
    :
  elif command -v sha256sum >/dev/null 2>&1; then
    digest="$(normalised_staged_diff | sha256sum)" || return
  else
    echo "[tavrin] The staged diff cannot be hashed: neither sha256sum nor shasum runs here, so the attestation cannot be verified" >&2
    return 1
  fi
  printf '%s\n' "${digest%% *}"
}

# The value of "$1" in the block-style cache section of the configuration, without a
# trailing comment, blanks or carriage return; empty when it is not there. One sed pass: the
# section ends at the next top-level key.
cache_setting() {
  LC_ALL=C sed -n -e "s/$CR\$//" -e '/^cache:[[:blank:]]*$/,$!d' -e '/^cache:[[:blank:]]*$/d' \
    -e '/^[^[:blank:]#]/q' -e "/^[[:blank:]][[:blank:]]*$1:/{" -e "s/^[[:blank:]]*$1://" \
    -e 's/[[:blank:]]#.*//' -e 's/^[[:blank:]]*//' -e 's/[[:blank:]]*$//' -e p -e q -e '}' \
    "$TAVRIN_CONFIG"
}

# Seconds since the epoch of an ISO 8601 time that carries a UTC offset ("Z", +HH, +HHMM or
# +HH:MM); fails for anything else, a time without an offset included.
iso_epoch() {
  local pattern='^([0-9]{4}-[0-9]{2}-[0-9]{2})[Tt ]([0-9]{2}:[0-9]{2})(:[0-9]{2})?(\.[0-9]+)?([Zz]|[+-][0-9]{2}(:?[0-9]{2})?)$'
  [[ $1 =~ $pattern ]] || return 1
  local day="${BASH_REMATCH[1]}" clock="${BASH_REMATCH[2]}${BASH_REMATCH[3]:-:00}"
  local zone="${BASH_REMATCH[5]}" local_epoch digits minutes offset
  local_epoch="$(date -u -d "$day $clock" +%s 2>/dev/null \
    || date -j -u -f '%Y-%m-%d %H:%M:%S' "$day $clock" +%s 2>/dev/null)" || return 1
  case "$zone" in
    Z | z) offset=0 ;;
    *)
      digits="${zone:1}"
      digits="${digits/:/}"
      minutes="${digits:2:2}"
      offset=$(((10#${digits:0:2} * 60 + 10#${minutes:-0}) * 60))
      if [ "${zone:0:1}" = "-" ]; then offset=$((-offset)); fi
      ;;
  esac
  printf '%s\n' "$((local_epoch - offset))"
}

# PROCESS_PARENT and PROCESS_NAME: the parent and the program name of the process "$1", from
# /proc where the system has it (one read, no program started), from ps elsewhere. Fails when
# neither can tell.
process_facts() {
  local stat
  PROCESS_PARENT=""
  PROCESS_NAME=""
  if [ -r /proc/self/stat ]; then
    { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
    # "<pid> (<name>) <state> <parent> ...": the name may hold blanks and parentheses.
    PROCESS_NAME="${stat#*(}"
    PROCESS_NAME="${PROCESS_NAME%)*}"
    stat="${stat##*) }"
    stat="${stat#* }"
    PROCESS_PARENT="${stat%% *}"
  else
    stat="$(ps -o ppid= -o comm= -p "$1" 2>/dev/null)" || return 1
    stat="${stat#"${stat%%[![:blank:]]*}"}"
    PROCESS_PARENT="${stat%%[[:blank:]]*}"
    stat="${stat#"$PROCESS_PARENT"}"
    stat="${stat#"${stat%%[![:blank:]]*}"}"
    PROCESS_NAME="${stat##*/}"
  fi
  case "$PROCESS_PARENT" in '' | *[!0-9]*) return 1 ;; esac
}

# GIT_RUN: the `git` whose commit this hook runs in, which runs the post-commit hook of the same
# commit too: the nearest process named git from the one that runs the hook file up (a hook
# manager's runner may stand between them). Empty when there is none close by (the hook run by
# hand): then no commit takes the record on the gate's word.
committing_git() {
  local pid="$PPID" _
  GIT_RUN=""
  for _ in 1 2 3 4 5 6; do
    [ "$pid" -gt 1 ] && process_facts "$pid" || return 0
    if [ "$PROCESS_NAME" = git ]; then
      GIT_RUN="$pid"
      return 0
    fi
    pid="$PROCESS_PARENT"
  done
}

# Leaves the post-commit hook a record of what was verified: the hash "$1", the tree of the index
# being committed, the commit HEAD names now (empty before a first commit), the time and the
# `git` run the commit is made by. Only that record lets the commit just made take an
# attestation whose hash its own patch does not give (an amended commit, files a later
# pre-commit step restaged), and only in a hook of that same run: a run git aborts after this
# hook (an empty message, a later step or a commit-msg hook that refuses) leaves a record that no
# other commit takes. Written only once nothing can block the commit any more, and never over
# what stands there (a link included). A record that cannot be written only means the
# attestation goes by its hash alone.
record_verified() {
  local tree head
  [ -n "$VERIFIED" ] || return 0
  tree="$(git write-tree 2>/dev/null)" || return 0
  head="$(git rev-parse --verify --quiet HEAD 2>/dev/null)" || head=""
  committing_git
  (set -o noclobber
    printf 'staged_diff_hash: %s\ntree: %s\nhead: %s\ntime: %s\ngit_process: %s\n' "$1" "$tree" \
      "$head" "${EPOCHSECONDS:-$(date +%s)}" "$GIT_RUN" >"$VERIFIED") 2>/dev/null || true
}

# Removes the record an earlier run left (a commit blocked or aborted after it), which speaks for
# no commit of this run.
forget_verified() {
  if [ -n "$VERIFIED" ]; then rm -f "$VERIFIED" 2>/dev/null || true; fi
}

# Warns when the cached project context is older than its limit. Never fails: anything it
# cannot read or compute means no warning.
warn_if_context_stale() {
  local synced synced_epoch now age limit whole fraction scale limit_seconds_scaled days i
  usable_file "$TAVRIN_CONFIG" || return 0
  small_enough "$TAVRIN_CONFIG" || return 0
  synced="$(cache_setting last_synced)" || return 0
  synced="${synced//[\"\']/}"
  [ -n "$synced" ] || return 0
  synced_epoch="$(iso_epoch "$synced")" || return 0
  now="${EPOCHSECONDS:-$(date -u +%s)}" || return 0
  age=$((now - synced_epoch))
  limit="$(cache_setting stale_after_hours)" || return 0
  limit="${limit:-24}"
  [[ $limit =~ ^-?[0-9]{1,9}(\.[0-9]+)?$ ]] || return 0
  whole="${limit%%.*}"
  fraction=""
  if [[ $limit == *.* ]]; then fraction="${limit#*.}"; fi
  fraction="${fraction:0:6}"
  scale=1
  for ((i = 0; i < ${#fraction}; i++)); do scale=$((scale * 10)); done
  if [[ $whole == -* ]]; then
    limit_seconds_scaled=$((-(10#${whole#-} * scale + 10#0$fraction) * 3600))
  else
    limit_seconds_scaled=$(((10#$whole * scale + 10#0$fraction) * 3600))
  fi
  if ((age * scale > limit_seconds_scaled)); then
    days=$((age / 86400))
    if ((days < 1)); then days=1; fi
    echo "[tavrin] Warning: Project context is ${days} day(s) old. Run 'tavrin sync' to refresh." >&2
  fi
  return 0
}
)SH";

// The order of these steps carries the rules. The old record goes first, ahead of both early
// exits, so ungated and waived commits drop it too; record_verified writes with noclobber, so a
// record left standing would also keep the new one out. The configuration test precedes the
// waiver, so a repository that is not gated never gets a marker. The first of the three paths that
// exists wins, and TAVRIN_CONFIG keeps it for the staleness warning. The old marker is removed
// only after the waiver branch, and not when `.tavrin` is a link, since rm would then delete
// inside the folder it points to.
constexpr std::string_view GATE_CONFIG_AND_WAIVER = R"SH(
# What an earlier run verified speaks for no commit of this one.
forget_verified

# A repository without a local tavrin configuration is not gated.
if [ -f .tavrin/.platform/config.yaml ]; then
  TAVRIN_CONFIG=".tavrin/.platform/config.yaml"
elif [ -f tavrin/.platform/config.yaml ]; then
  TAVRIN_CONFIG="tavrin/.platform/config.yaml"
elif [ -f .tavrin/config.yaml ]; then
  TAVRIN_CONFIG=".tavrin/config.yaml"
else
  exit 0
fi

# SKIP_ATTESTATION=1 waives the gate once; the marker makes the post-commit hook record the
# commit as skipped. The waiver lets the commit through even where the marker cannot be written
# (a read-only folder), and never writes it through a link: the post-commit hook, which looks
# for the marker next, names a marker that is a link.
if [ "${SKIP_ATTESTATION:-0}" = "1" ]; then
  echo "[tavrin] Attestation skipped (SKIP_ATTESTATION=1)" >&2
  if ! first_link .tavrin/.skip-marker >/dev/null; then
    { mkdir -p .tavrin && touch .tavrin/.skip-marker; } 2>/dev/null || true
  fi
  exit 0
fi

# Not waived: a marker still here was left by a waived commit that git aborted after this hook
# (an empty message, say), and must not make this commit count as skipped.
if [ ! -L .tavrin ]; then
  rm -f .tavrin/.skip-marker 2>/dev/null || true
fi
)SH";

// Stops right after `else`. attestation_pre_commit_script appends the lines from
// cli_missing_commands as the body of that branch, and GATE_VERSION_AND_HASH opens with the
// closing `fi`. Bash rejects an empty branch, so at least one command has to be put there.
// TAVRIN_CLI keeps the answer for the version comparison and for the field check further down.
constexpr std::string_view GATE_TOOL_CHECKS_BEFORE_HINT = R"SH(
# The CLI is optional here; its absence and its version are only reported.
TAVRIN_CLI=0
if command -v tavrin >/dev/null 2>&1; then
  TAVRIN_CLI=1
else
)SH";

// `-f` is tested first, so an attestation that is simply missing causes no refusal message. The
// key is searched as "diff_hash:" and line_value cuts up to its last occurrence, so
// `staged_diff_hash: "abc123"` gives abc123, as does the legacy key. The comparison is one of
// plain strings: the attested hash must be in lower case like the computed one. If no hash can be
// computed, `set -e` ends the gate at the assignment, which blocks the commit as well. The last
// line breaks off after `tavrin ` for FIELD_CHECK_COMMAND to follow.
constexpr std::string_view GATE_VERSION_AND_HASH = R"SH(fi

if [ "$TAVRIN_CLI" = 1 ]; then
  _INSTALLED="$(tavrin --version 2>/dev/null)" || _INSTALLED=""
  _INSTALLED="${_INSTALLED%%$'\n'*}"
  _INSTALLED="${_INSTALLED%"$CR"}"
  if [ -n "$_INSTALLED" ] && [ "$_INSTALLED" != "$TAVRIN_HOOK_VERSION" ]; then
    echo "[tavrin] Hook script is v${TAVRIN_HOOK_VERSION} but tavrin v${_INSTALLED} is installed. Run 'tavrin setup' to update hooks." >&2
  fi
fi

# A pending attestation that is a link, or that came with the repository, is refused, and the
# commit needs one of its own.
if [ ! -f "$ATTESTATION" ] || ! usable_file "$ATTESTATION" || from_repository "$ATTESTATION"; then
  DIFF_HASH="$(staged_diff_hash)"
  echo ""
  echo "  ✦ tavrin · attestation required"
  echo "$RULE"
  echo "  hash: $DIFF_HASH"
  echo ""
  echo "  Human ✧ tavrin attest  (or SKIP_ATTESTATION=1 git commit ...)"
  echo "  Agent ✧ create .tavrin/.commit-attestation.yaml (see: tavrin attest --example)"
  echo ""
  exit 1
fi

CURRENT="$(staged_diff_hash)"
# staged_diff_hash, or the legacy diff_hash: both lines contain "diff_hash:".
ATTESTED="$(line_value diff_hash "$(attestation_line diff_hash)")"

if [ -z "$ATTESTED" ]; then
  echo ""
  echo "  ✦ tavrin · attestation invalid"
  echo "$RULE"
  echo "  missing key: staged_diff_hash"
  echo ""
  echo "  See: tavrin attest --example"
  echo ""
  exit 1
fi

if [ "$CURRENT" != "$ATTESTED" ]; then
  echo "[tavrin] Attestation stale — staged changes differ from attested hash"
  echo "  Expected: ${ATTESTED:0:16}..."
  echo "  Current:  ${CURRENT:0:16}..."
  # A habitual `git add .` stages tavrin's own files (the pending attestation itself among
  # them), which changes the staged diff behind the user's back: name each one found.
  git diff --staged --name-only -- "$ATTESTATION" .tavrin/.skip-marker .tavrin/.gate-verified \
      .tavrin/state/ .tavrin/.platform/ .tavrin/.loop-override 2>/dev/null |
    while IFS= read -r _own; do
      echo "  Staged file of tavrin's own: $_own (unstage it: git restore --staged -- $_own)"
    done || true
  exit 1
fi

echo "[tavrin] Attestation verified"

# Field validation by the installed CLI: best effort. A CLI that is missing, too old to offer
# it, or unable to read the attestation skips it; only reported field errors block.
if [ "${TAVRIN_NO_VERIFY:-0}" != "1" ] && [ "$TAVRIN_CLI" = 1 ]; then
  if _FIELDS="$(tavrin )SH";

// Closes the substitution that holds the field check. Its exit status comes first: when the
// command fails, its whole output is dropped, error lines included, so errors block only from a
// run that exits with 0. A line "error: summary is empty" is listed as "✘ summary is empty"; lines
// with neither prefix are ignored. The loop reads from a here-string because a pipe would run it
// in a subshell and _ERRORS would be empty afterwards. record_verified has to stay behind the last
// `exit 1`, or a blocked commit would leave a record.
constexpr std::string_view GATE_FIELDS_AND_FRESHNESS = R"SH( 2>/dev/null)"; then
    _ERRORS=""
    while IFS= read -r _line; do
      case "$_line" in
        "warning: "*) echo "[tavrin] Warning: ${_line#warning: }" >&2 ;;
        "error: "*) _ERRORS="${_ERRORS}  ✘ ${_line#error: }"$'\n' ;;
      esac
    done <<<"$_FIELDS"
    if [ -n "$_ERRORS" ]; then
      echo ""
      echo "  ✦ tavrin · attestation fields invalid"
      echo "$RULE"
      printf '%s' "$_ERRORS"
      echo ""
      echo "  Skip field validation: TAVRIN_NO_VERIFY=1 git commit ..."
      echo ""
      exit 1
    fi
  fi
fi

# The age of the cached project context is only advice.
warn_if_context_stale || true

record_verified "$CURRENT"
exit 0
)SH";

// SKIP_MARKER has to name the same path that GATE_CONFIG_AND_WAIVER touches, or waived commits
// would be logged as unattested or attested. The paths are relative and rely on the working folder
// being the top of the work tree. TAVRIN_REASON is set empty because the body tests it under `set
// -u`; when it is still empty after the first checks, the commit counts as attested.
constexpr std::string_view POST_COMMIT_HEAD = R"SH(
# tavrin post-commit capture, run by git's post-commit hook from the top of the work tree.
# Every commit reaches the attestation log: through the CLI when it is installed, otherwise as
# a reduced record written here. Nothing here can fail the commit.

SKIP_MARKER=".tavrin/.skip-marker"
PLATFORM_DIR=".tavrin/.platform"
LOG="$PLATFORM_DIR/log.jsonl"
TAVRIN_REASON=""
TAVRIN_EVENT=""
)SH";

// json_escape_fallback doubles backslashes before anything else; done later, it would also double
// those it adds itself, and `a"b` would no longer come out as `a\"b`. The code list leaves out 09,
// 0a and 0d, which have been replaced by then. utf8_text takes the longest valid run and then one
// bad byte at a time, so `a`, byte ff, `b` gives `a`, U+FFFD, `b`; LC_ALL=C makes lengths and cuts
// count bytes. It answers through UTF8_TEXT, so calling it in a subshell would lose the result.
// append_to_log succeeds when the log is refused, so the script goes on.
constexpr std::string_view POST_COMMIT_FUNCTIONS = R"SH(
# "$1" as a JSON string with every control character escaped.
json_escape_fallback() {
  local s="$1" code char
  s="${s//\\/\\\\}"
  s="${s//\"/\\\"}"
  s="${s//$'\n'/\\n}"
  s="${s//$'\r'/\\r}"
  s="${s//$'\t'/\\t}"
  for code in 01 02 03 04 05 06 07 08 0b 0c 0e 0f 10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f; do
    printf -v char '%b' "\\x$code"
    s="${s//"$char"/\\u00$code}"
  done
  printf '"%s"' "$s"
}

# UTF8_TEXT: "$1" with each byte that is no part of a UTF-8 character replaced by U+FFFD. To
# git a branch name is any bytes, and one such byte would make the log line unreadable as text.
utf8_text() {
  local LC_ALL=C rest="$1"
  local valid=$'^([\x01-\x7f]|[\xc2-\xdf][\x80-\xbf]|\xe0[\xa0-\xbf][\x80-\xbf]|[\xe1-\xec\xee\xef][\x80-\xbf][\x80-\xbf]|\xed[\x80-\x9f][\x80-\xbf]|\xf0[\x90-\xbf][\x80-\xbf][\x80-\xbf]|[\xf1-\xf3][\x80-\xbf][\x80-\xbf][\x80-\xbf]|\xf4[\x80-\x8f][\x80-\xbf][\x80-\xbf])+'
  UTF8_TEXT=""
  while [ -n "$rest" ]; do
    if [[ $rest =~ $valid ]]; then
      UTF8_TEXT+="${BASH_REMATCH[0]}"
      rest="${rest:${#BASH_REMATCH[0]}}"
    else
      UTF8_TEXT+=$'\xef\xbf\xbd'
      rest="${rest:1}"
    fi
  done
}

# "$1" as a JSON string of UTF-8 text: by a JSON encoder when the machine has one (non-ASCII
# written as \u escapes), otherwise by json_escape_fallback.
json_escape() {
  utf8_text "$1"
  if command -v python3 >/dev/null 2>&1 \
    && python3 -c 'import json, sys; sys.stdout.write(json.dumps(sys.argv[1]))' "$UTF8_TEXT" 2>/dev/null; then
    return 0
  fi
  json_escape_fallback "$UTF8_TEXT"
}

# Whether anything, a dangling link included, stands at "$1".
present() {
  [ -e "$1" ] || [ -L "$1" ]
}

# Appends the record line "$1" to the log, unless the log is refused: a link, or a log that came
# with the repository, whose records are another developer's.
append_to_log() {
  if usable_file "$LOG" && ! from_repository "$LOG" && mkdir -p "$PLATFORM_DIR"; then
    printf '%s\n' "$1" >>"$LOG"
  fi
}

# COMMIT and BRANCH of the new commit, "unknown" where git cannot tell.
read_commit_and_branch() {
  COMMIT="$(git rev-parse HEAD 2>/dev/null)" || COMMIT="unknown"
  BRANCH="$(git rev-parse --abbrev-ref HEAD 2>/dev/null)" || BRANCH="unknown"
}
)SH";

// The link test comes before anything is removed or written. After it a commit takes one of three
// ways: with a reason set it is recorded without an attestation, otherwise the CLI handles it, and
// without a CLI the attestation is archived here. `rm` runs only once `cp` has succeeded, and `cp
// -P` copies a link as a link and does not follow it. The log line is attempted even when
// archiving failed. Its timestamp is taken from the attestation, while a commit with a reason gets
// the current time. The final echo is left open for the install hint.
constexpr std::string_view POST_COMMIT_BODY_BEFORE_HINT = R"SH(
# Tool folders that are links (a cloned repository can carry them, aimed at any folder of the
# user) are never written through: the commit goes unrecorded here.
if _LINK="$(first_link "$PLATFORM_DIR")"; then
  echo "[tavrin] $PWD/$PLATFORM_DIR is left alone: $_LINK is a link" >&2
  exit 0
fi

# The skip marker wins: a waived commit is recorded as skipped even when an attestation is
# pending, and that attestation waits for the next commit.
# A refused marker or attestation (a link, or a file that came with the repository) counts as
# absent: the commit is still recorded.
if present "$SKIP_MARKER" && usable_file "$SKIP_MARKER"; then
  rm -f "$SKIP_MARKER"
  TAVRIN_REASON="skipped"
  TAVRIN_EVENT="attestation_skipped"
elif ! present "$ATTESTATION" || ! usable_file "$ATTESTATION" || from_repository "$ATTESTATION"; then
  TAVRIN_REASON="unattested"
  TAVRIN_EVENT="commit_unattested"
fi

# A commit without attestation: the CLI records it without using the network; without the
# CLI, or when it fails, a reduced record keeps the commit in the log.
if [ -n "$TAVRIN_REASON" ]; then
  if command -v tavrin >/dev/null 2>&1 && tavrin sync --record-commit "$TAVRIN_REASON" 2>/dev/null; then
    exit 0
  fi
  read_commit_and_branch
  TIMESTAMP="$(date -u +%Y-%m-%dT%H:%M:%SZ)"
  append_to_log "$(printf '{"event":%s,"commit":%s,"branch":%s,"timestamp":%s,"synced":false}' \
    "$(json_escape "$TAVRIN_EVENT")" "$(json_escape "$COMMIT")" "$(json_escape "$BRANCH")" \
    "$(json_escape "$TIMESTAMP")")"
  exit 0
fi

# An attested commit with the CLI: file, record, upload and refresh, with the network capped for
# hooks. The CLI says what became of the attestation and the records; a run that could not say
# it leaves the records to the next sync.
if command -v tavrin >/dev/null 2>&1; then
  if ! tavrin sync --hook; then
    echo "[tavrin] The commit's record may not be complete or uploaded — run 'tavrin sync' later."
  fi
  exit 0
fi

# An attested commit without the CLI: archive the attestation so it is not lost.
read_commit_and_branch
TIMESTAMP="$(line_value timestamp "$(attestation_line timestamp)")"
AGENT_LINE="$(attestation_line agent)"
case "$AGENT_LINE" in
  *agent_*) AGENT="" ;;
  *) AGENT="$(line_value agent "$AGENT_LINE")" ;;
esac
# The attestation stays pending when its archive cannot be written.
ARCHIVE="$PLATFORM_DIR/attestations/$COMMIT.yaml"
if usable_file "$ARCHIVE" && mkdir -p "$PLATFORM_DIR/attestations" \
  && cp -P "$ATTESTATION" "$ARCHIVE"; then
  rm -f "$ATTESTATION"
fi
append_to_log "$(printf '{"commit":%s,"branch":%s,"timestamp":%s,"agent":%s,"summary":"","synced":false}' \
  "$(json_escape "$COMMIT")" "$(json_escape "$BRANCH")" "$(json_escape "$TIMESTAMP")" \
  "$(json_escape "$AGENT")")"
echo "[tavrin] Attestation saved locally. Install CLI for auto-upload: )SH";

// Begins with the double quote that ends the echo opened at the end of
// POST_COMMIT_BODY_BEFORE_HINT; the install command and its location stand between the two.
constexpr std::string_view POST_COMMIT_END = R"SH("
exit 0
)SH";

// The keys here have to stay in step with what the scripts search for, above all staged_diff_hash
// and timestamp. The notes can mention those keys freely because attestation_line skips comment
// lines; a note moved behind a value on the same line would be read as part of it. The gate's own
// shell code reads nothing but the hash and leaves the other fields to the CLI. The sample hash
// "abc123..." can never equal a digest of 64 hexadecimal digits, so a copy with that line
// unchanged is turned down as stale.
constexpr std::string_view EXAMPLE_ATTESTATION = R"YAML(---
# tavrin Commit Attestation — write this as .tavrin/.commit-attestation.yaml
#
# The pre-commit hook validates this file before it allows a commit; the post-commit hook
# saves it to .tavrin/.platform/attestations/<hash>.yaml.
#
# How to fill this out:
#   1. Stage your changes (git add ...).
#   2. Compute the diff hash with: git diff --staged | shasum -a 256
#   3. Review the project rules and the current state:
#        tavrin rules check                 evaluates constraints against the staged diff
#        tavrin state impact --staged       shows which architecture elements this commit touches
#        tavrin rules show                  lists the rules; tavrin rules show <id> reads one
#        tavrin state show -c architecture  shows the full architecture state
#      The tavrin MCP server wraps the CLI and offers the same for any of these.
#      Report any additions, removals or modifications of state entries under changes.
#   4. Fill in the fields below and save the file as .tavrin/.commit-attestation.yaml
#   5. Run git commit. The hook verifies that the hash matches.
#
# ⚠️  IMPORTANT: Do NOT stage or commit this file.
#   Never run `git add` on it; it must remain unstaged. The pre-commit hook reads it from
#   disk, and the post-commit hook archives it and removes it.
#
# The developer identity, agent_session_id and telemetry are filled in automatically after
# the commit; they need no attention here.

# REQUIRED — must match `git diff --staged | shasum -a 256` at commit time.
staged_diff_hash: "abc123..."

# REQUIRED — ISO 8601 time at which this attestation was created.
timestamp: "2026-02-11T12:00:00Z"

# REQUIRED — the specific model used, for example "claude-opus-4-6" or "gpt-4o".
agent_model: "claude-opus-4-6"

# REQUIRED — what prompted this change.
provenance:
  # type is the SOURCE of the request, not what was done about it:
  #   "spec"     implementing a spec or design doc
  #   "ticket"   resolving a ticket, issue or task
  #   "ad-hoc"   an ad-hoc instruction or self-directed work
  #   "bug-fix"  LEGACY. Still accepted so that older tooling keeps working, but it records
  #              no source: a bug reported in a ticket and logged this way loses the ticket.
  #              For a bug fix, put "bug-fix" in task_type and the real source here.
  type: "spec"
  # ref points to the origin artefact: a path, URL or ticket id. Omit it when there is no
  # concrete reference. For tavrin change specs the slug is enough (for example
  # "add-rate-limiting"), not the full .tavrin/changes/... path.
  ref: "docs/specs/rate-limiting.md"
  # tavrin_change_specs is OPTIONAL: the change-spec slugs this commit implements. When it is
  # present, the sync after the commit uploads each listed spec's delta files from
  # .tavrin/changes/<slug>/deltas/*.md; after the pull request merges on the hosted service,
  # a later sync moves the local folder to .tavrin/changes/.archived/<slug>/. Omit it when the
  # commit implements no change spec.
  tavrin_change_specs: ["add-rate-limiting"]

# RECOMMENDED — what kind of change this is. It answers a different question from
# provenance: provenance says where the request came from, task_type what was actually done
# (a bug fix can arrive from a ticket, and a feature can be self-directed).
#   "feature"   new capability or behaviour
#   "bug-fix"   fixing incorrect behaviour
#   "refactor"  restructuring without changing behaviour
#   "docs"      documentation only
#   "test"      tests only
#   "chore"     routine upkeep: dependency bumps, config, tidying
# "bug-fix" appears in both fields during the transition: legacy in provenance.type, current
# here.
# Replace the whole placeholder with ONE value. Leaving it unchanged draws a warning from the
# field validation, while a wrong but valid value does not, and nothing downstream can tell
# it from a real one.
task_type: "feature|bug-fix|refactor|docs|test|chore"

# REQUIRED — were the project rules checked before committing?
rules:
  checked: true
  # List each rule you reviewed (rule names come from `tavrin rules show` or the MCP server).
  # Status values:
  #   "compliant"       the code follows the rule; no action needed
  #   "not-applicable"  the rule does not apply to this change
  #   "remediated"      was non-compliant and you fixed it; a human should spot-check
  #   "needs-review"    you could not fix it or could not determine compliance; a human
  #                     must review
  # Fix non-compliance when you can and report "remediated"; otherwise report
  # "needs-review" with an explanation. Never commit known, unaddressed non-compliance
  # without at least flagging it "needs-review".
  applicable:
    - id: "separation-of-concerns"
      status: "compliant"
    - id: "no-source-code-in-db"
      status: "not-applicable"
    - id: "example-remediated-rule"
      status: "remediated"
      note: "Inlined a DB query that belonged in the repository layer; moved it."
    - id: "example-needs-review-rule"
      status: "needs-review"
      note: "Unclear whether new caching layer violates this rule; needs human judgment."

# REQUIRED — your own report of what this commit changes in each architecture primitive.
# All eight primitives must be present; an unchanged one is {changed: false}. Review the
# existing entries with `tavrin state show` (or the MCP server) and report additions,
# removals and modifications.
#
# An entry has a name (a connection has source and target instead), a change ("added",
# "modified" or "removed"), a description, and either
#   facts         a flat list that seeds the fact set of a newly added item, or
#   fact_changes  for a modified item: add (new durable properties this commit introduces),
#                 update (properties whose truth changed, each with old and new) and
#                 remove (properties that are no longer true).
#
# Facts are the most misused field. A fact is a durable, non-obvious property of the
# element: its semantics, invariants, security posture, constraints, failure behaviour and
# the reasons behind its decisions. Facts are true statements about the element AFTER this
# commit, never a changelog of what was done: git already records the diff.
#   ✓ GOOD: "Limits are counted per API key, not per IP, so clients behind one NAT are not throttled together"
#   ✓ GOOD: "Fails open: when the counter store is unreachable, requests are allowed and the miss is logged"
#   ✗ BAD:  "Added rate limiting to the login endpoint"  (a changelog entry, not a property)
#   ✗ BAD:  "Bumped the Redis client from 5.3 to 5.4"     (version churn, not durable state)
# Ask of every fact: will it still be true, and useful to a teammate, six months from now?
# What only describes today's edit belongs in the commit message.
changes:
  # Architecture — elements, connections, and decisions
  architecture:
    changed: true
    elements:
      - name: "web-api"
        change: "modified"
        description: "Central REST API gateway"
        fact_changes:
          add:
            - "Authentication endpoints are rate limited with a token bucket per API key"
          update:
            - old: "Every route is forwarded without throttling"
              new: "Routes under /auth are throttled before they are forwarded"
          remove:
            - "Login retries are unlimited"
      - name: "rate-limit-store"
        change: "added"
        description: "Redis-backed counter store for rate limiting"
        facts:
          - "Counters expire with their bucket window, so the store never grows without bound"
          - "Shared by every gateway instance, so limits hold across replicas"
    connections:
      - source: "web-api"
        target: "redis"
        change: "added"
        description: "Rate limit counter storage"
        facts:
          - "Each rate-limit check costs one round trip to the counter store"
          - "The gateway fails open when the counter store is unreachable"
    decisions:
      - "Use token-bucket rate limiting at the gateway, not per-service"
  # Data model — entity/schema changes
  data_model:
    changed: false
  # Data flows
  data_flows:
    changed: false
  # Rules — ADRs, principles, checks, constraints
  rules:
    changed: false
  # Capabilities
  capabilities:
    changed: false
  # Surface area — endpoint additions/modifications/removals
  surface_area:
    changed: false
  # External services & dependencies
  external_services:
    changed: true
    details:
      - name: "rate-limiter-flexible"
        change: "added"
        description: "Token-bucket rate limiting library"
        facts:
          - "Keeps its counters in the shared store, never in process memory"
          - "Refills buckets continuously rather than in fixed windows"
      - name: "Redis (Upstash)"
        change: "added"
        description: "Managed Redis for rate limit counters"
        facts:
          - "Reached over TLS with a key from the deployment's secret store"
          - "Holds only counters, so losing it resets limits and loses no user data"
  # Tech stack
  tech_stack:
    changed: false

# REQUIRED — an impact summary with reasoning, not a commit message. Why were these changes
# made, and what impact do they have on the immediate architecture and on the broader system
# (sibling projects, interop)? tavrin is a system view of expectations against reality, and
# of the semantic and descriptive attributes of a software system: give your reasoning and
# any trade-offs or decisions your teammates should know about. Use the change categories
# above as a guide. Commit messages describe code changes; attestations describe changes to
# intent, architecture and the system.
summary: "Added token-bucket rate limiting to the authentication endpoints to stop credential-stuffing bursts. Enforcement sits at the gateway rather than in each service, so every route shares one consistent limit and one place to tune it. The limits sit well above observed peak traffic, so legitimate users are not affected."
---
)YAML";

// Joins the parts in order and adds nothing between them, so each fragment has to bring its own
// line breaks and blanks. The parts are views that are read only during the call, and the result
// is a string of its own. An empty list gives an empty string.
std::string concatenate(std::initializer_list<std::string_view> parts) {
    std::string text;
    for (std::string_view part : parts) text += part;
    return text;
}

}  // namespace

// Builds the gate anew on each call, in three stages: everything up to the open `else`, the hint
// lines for that branch, then the rest. One binary gives the same bytes each time, and
// hook_script_files::holds_text relies on that when it compares a repository's script with this
// text: a change to any fragment makes existing copies count as other text. git_hook_runner keeps
// a pointer to this function in its table, so it has to stay callable without arguments.
std::string attestation_pre_commit_script() {
    // The order follows what the shell code needs. GATE_HEAD sets VERIFIED, which forget_verified
    // reads as the first step of GATE_CONFIG_AND_WAIVER; that fragment also calls first_link from
    // the guard. CR and ATTESTATION come from the readers and are used by the functions and the
    // checks after them.
    std::string text = concatenate({
        SCRIPT_START,
        GATE_HEAD,
        GATE_RECORD_NAME,
        GATE_HEAD_END,
        REPOSITORY_FILE_GUARD,
        ATTESTATION_READERS,
        GATE_FUNCTIONS,
        GATE_CONFIG_AND_WAIVER,
        GATE_TOOL_CHECKS_BEFORE_HINT,
    });
    // Each command becomes one indented line of the open `else` branch, for example `  echo
    // "[tavrin] CLI not installed. Attestation uploads require it."`. None of them exits, so the
    // hash check still runs without the CLI.
    for (const std::string& command : cli_missing_commands()) text += "  " + command + "\n";
    // The first fragment starts with the `fi` that closes the branch filled above.
    // FIELD_CHECK_COMMAND then supplies the arguments between `tavrin ` and ` 2>/dev/null)`, so it
    // has to be valid shell text on one line.
    text += concatenate({
        GATE_VERSION_AND_HASH,
        FIELD_CHECK_COMMAND,
        GATE_FIELDS_AND_FRESHNESS,
    });
    // Runs last, over the complete text, so it reaches the placeholder whichever fragment holds
    // it. The gate compares the inserted value with the first line of `tavrin --version` as plain
    // strings; if the two were spelled differently, it would print its version notice at each
    // commit that gets that far. A new version also changes the gate's text, so a script written
    // by another version no longer matches in holds_text.
    text::replace_all(text, VERSION_PLACEHOLDER, TAVRIN_VERSION);
    return text;
}

// Gives whole shell commands without indentation or line ends, which the caller adds to suit the
// place they go to. They print to standard output, unlike the command from tool_too_old_command,
// which ends in `>&2`.
std::vector<std::string> cli_missing_commands() {
    // The second command reads `echo "[tavrin] Install: make install in the tavrin sources  (or:
    // make install PREFIX=\$HOME/.local)"`.
    return {
        concatenate({"echo \"", CLI_MISSING_LINE, "\""}),
        concatenate({"echo \"[tavrin] Install: ", INSTALL_COMMAND, WHERE_TO_INSTALL_FROM,
                     "  (or: ", ISOLATED_INSTALL_COMMAND, ")\""}),
    };
}

// Both arguments are pasted as they are into a double-quoted shell string, so neither may hold a
// double quote, dollar sign, backquote or backslash that the shell would act on. With "the gate"
// and "so it did not run" the message says "too old to run the gate, so it did not run: upgrade
// tavrin". The result has no line feed at its end.
std::string tool_too_old_command(std::string_view what, std::string_view after) {
    return concatenate({"echo \"[tavrin] The installed tavrin is too old to run ", what, ", ",
                        after, ": upgrade tavrin (", INSTALL_COMMAND, WHERE_TO_INSTALL_FROM,
                        ")\" >&2"});
}

// One join is enough here: the install hint is a single piece of text inside the last echo, and no
// fragment carries the version placeholder. The text therefore does not depend on the version
// number, and a script written by another version still matches in holds_text as long as the
// fragments are the same.
std::string post_commit_upload_script() {
    // The body calls first_link on PLATFORM_DIR at once, so the head and the guard have to come
    // before it, as do the readers and functions it uses later.
    return concatenate({
        SCRIPT_START,
        POST_COMMIT_HEAD,
        REPOSITORY_FILE_GUARD,
        ATTESTATION_READERS,
        POST_COMMIT_FUNCTIONS,
        POST_COMMIT_BODY_BEFORE_HINT,
        ISOLATED_INSTALL_COMMAND,
        WHERE_TO_INSTALL_FROM,
        POST_COMMIT_END,
    });
}

// Paths are compared as exact text, so another spelling such as a leading `./` gives none.
// put_script in hook_script_files dereferences the result without a test, so each path that
// put_scripts lists needs a branch here; add both together.
std::optional<std::string> script_text(std::string_view path) {
    if (path == GATE_SCRIPT_PATH) return attestation_pre_commit_script();
    if (path == CAPTURE_SCRIPT_PATH) return post_commit_upload_script();
    return std::nullopt;
}

std::string example_attestation() { return std::string(EXAMPLE_ATTESTATION); }

}  // namespace tavrin::hook_scripts
