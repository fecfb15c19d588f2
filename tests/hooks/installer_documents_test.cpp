/*
 * Checks how hook rows are put into and taken out of agents' JSON documents. Two shapes are
 * covered: a nested one, where an event lists entries that each hold a matcher and an inner list
 * of hooks, and a flat one, where an event lists the commands directly. Table-driven tests apply a
 * row to a document in memory and compare its compact text, so member order counts. The file tests
 * go through real files and also check that an unneeded write does not happen. A row is recognised
 * by its phase first and by its command when it has no known phase.
 */
#include "tavrin/hooks/installer_documents.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp.hpp"
#include "tavrin/hooks/installer_config.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::installer::detail {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// One row installed into a repository's claude-shaped file in one transaction, as the row
// installers install theirs.
void install_row(const fs::path& repo, const HookRow& row,
                 const std::optional<fs::path>& settings = std::nullopt) {
    // The edit is confined to the repository even when the caller names another settings file, so
    // that file has to lie inside it.
    config_transaction(settings.value_or(repo / ".claude" / "settings.json"),
                       [&](Map& document) { apply_claude_row(document, row); },
                       {.confine_to = repo});
}

// The text must hold a JSON object. The map is returned by value because the parsed value it
// belongs to ends with this statement.
Map parsed(const std::string& text) { return json::parse(text).as_map(); }
std::string compact(const Value& value) {
    // Member order is kept and non-ASCII text is not escaped, so comparing two results also
    // compares the order of their members.
    return json::dump(value, {.layout = json::Layout::compact, .ensure_ascii = false});
}
// An equal inode before and after shows that the file was not replaced. A path that cannot be read
// gives 0.
ino_t inode_of(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_ino;
}

// Sets neither matcher nor condition. The nested shape still writes an empty matcher for it but
// leaves out "if", as SYNC_ENTRY shows.
const HookRow SYNC_ROW{.type = "claude-code-hook",
                       .event = "SessionStart",
                       .command = "tavrin sync --session-start",
                       .phase = "session_sync"};
// The row with both a matcher and a condition: the matcher goes on the outer entry, the condition
// becomes "if" on the inner hook.
const HookRow PRE_COMMIT_ROW{
    .type = "claude-code-hook",
    .event = "PreToolUse",
    .matcher = "Bash",
    .condition = "Bash(git *)",
    .command = "tavrin rules context --phase pre_commit --event PreToolUse",
    .phase = "pre_commit"};
const std::string SYNC_ENTRY =
    R"({"matcher":"","hooks":[{"type":"command","command":"tavrin sync --session-start","tavrinPhase":"session_sync"}]})";
// The J delimiter is needed because the condition ends in a bracket followed by a quote, which
// would close a plain raw string too early.
const std::string PRE_COMMIT_ENTRY =
    R"J({"matcher":"Bash","hooks":[{"type":"command","command":"tavrin rules context --phase pre_commit --event PreToolUse","if":"Bash(git *)","tavrinPhase":"pre_commit"}]})J";
// Has no phase and a command that no row here uses, so it must survive whatever row is applied.
const std::string USER_HOOK = R"({"type":"command","command":"./audit.sh"})";

// One table line: applying `row` to the document `before` must give exactly the text `after`, and
// `name` is printed on failure. Both shape tests use it.
struct ShapeCase {
    std::string name;
    std::string before;
    HookRow row;
    std::string after;
};

// Applying a row first takes out the earlier copies of its phase under any event, then appends the
// row as an entry of its own. A known phase outranks the command: the sync command tagged pre_push
// stays. Without a known phase, as with "someday", the command decides, ignoring spaces around it,
// and an added --quiet makes it a different command.
TEST(ClaudeShape, RowsReplaceTheToolsRowOfTheirPhaseAndKeepEverythingElse) {
    // An entry or event emptied by the removal goes, while one that was empty before stays, like
    // the Edit entry. In the flat array, event and matcher move outward and other members such as
    // timeout stay on the hook; a missing event becomes SessionStart, a missing matcher becomes
    // "", and the number 3 is dropped. When SessionStart holds text the row has nowhere to go, yet
    // its old copy under PreToolUse is still removed.
    const std::vector<ShapeCase> cases = {
        {"empty document", "{}", SYNC_ROW, R"({"hooks":{"SessionStart":[)" + SYNC_ENTRY + "]}}"},
        {"other members stay", R"({"permissions":{"allow":["Bash"]},"hooks":{"Stop":[]}})",
         SYNC_ROW,
         R"({"permissions":{"allow":["Bash"]},"hooks":{"Stop":[],"SessionStart":[)" + SYNC_ENTRY +
             "]}}"},
        {"a changed command replaces the old row",
         R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"tavrin rules context --event PreToolUse","tavrinPhase":"enforcement"}]}]}})",
         HookRow{.event = "PreToolUse",
                 .matcher = "Bash",
                 .command = "tavrin rules context --event PreToolUse --agent claude-code",
                 .phase = "enforcement"},
         R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"tavrin rules context --event PreToolUse --agent claude-code","tavrinPhase":"enforcement"}]}]}})"},
        {"rows under the wrong event and legacy rows without a phase move",
         R"({"hooks":{"PreToolUse":[)" + SYNC_ENTRY +
             R"(,{"matcher":"","hooks":[{"type":"command","command":" tavrin sync --session-start "}]}]}})",
         SYNC_ROW, R"({"hooks":{"SessionStart":[)" + SYNC_ENTRY + "]}}"},
        {"another phase and an altered command are not the tool's",
         R"({"hooks":{"PreToolUse":[{"matcher":"","hooks":[{"type":"command","command":"tavrin sync --session-start","tavrinPhase":"pre_push"},{"type":"command","command":"tavrin sync --session-start --quiet"}]}]}})",
         SYNC_ROW,
         R"({"hooks":{"PreToolUse":[{"matcher":"","hooks":[{"type":"command","command":"tavrin sync --session-start","tavrinPhase":"pre_push"},{"type":"command","command":"tavrin sync --session-start --quiet"}]}],"SessionStart":[)" +
             SYNC_ENTRY + "]}}"},
        {"an unknown phase value counts as no phase",
         R"({"hooks":{"SessionStart":[{"matcher":"","hooks":[{"type":"command","command":"tavrin sync --session-start","tavrinPhase":"someday"}]}]}})",
         SYNC_ROW, R"({"hooks":{"SessionStart":[)" + SYNC_ENTRY + "]}}"},
        {"a co-located user hook keeps its entry and place",
         R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[)" + USER_HOOK +
             R"(,{"type":"command","command":"old","tavrinPhase":"pre_commit"}]},{"matcher":"Edit","hooks":[]}]}})",
         PRE_COMMIT_ROW,
         R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[)" + USER_HOOK +
             R"(]},{"matcher":"Edit","hooks":[]},)" + PRE_COMMIT_ENTRY + "]}}"},
        {"a row without a phase is not added twice under its event",
         R"({"hooks":{"SessionStart":[{"matcher":"x","hooks":[{"type":"command","command":"tavrin sync --session-start"}]}]}})",
         HookRow{.event = "SessionStart", .command = "tavrin sync --session-start"},
         R"({"hooks":{"SessionStart":[{"matcher":"x","hooks":[{"type":"command","command":"tavrin sync --session-start"}]}]}})"},
        {"a row without a phase is added under its own event",
         R"({"hooks":{"Stop":[{"matcher":"","hooks":[{"type":"command","command":"run"}]}]}})",
         HookRow{.event = "SessionStart", .condition = "", .command = "run"},
         R"({"hooks":{"Stop":[{"matcher":"","hooks":[{"type":"command","command":"run"}]}],"SessionStart":[{"matcher":"","hooks":[{"type":"command","command":"run"}]}]}})"},
        {"a flat hooks array becomes the object form",
         R"({"hooks":[{"event":"PreToolUse","matcher":"Bash","command":"lint","timeout":5},{"command":"hello"},3]})",
         SYNC_ROW,
         R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"command":"lint","timeout":5}]}],"SessionStart":[{"matcher":"","hooks":[{"command":"hello"}]},)" +
             SYNC_ENTRY + "]}}"},
        {"hooks null is left alone", R"({"hooks":null})", SYNC_ROW, R"({"hooks":null})"},
        {"an event that is not a list gets no row, but the phase still moves",
         R"({"hooks":{"SessionStart":"text","PreToolUse":[)" + SYNC_ENTRY + "]}}", SYNC_ROW,
         R"({"hooks":{"SessionStart":"text"}})"},
    };
    for (const ShapeCase& c : cases) {
        Map document = parsed(c.before);
        apply_claude_row(document, c.row);
        EXPECT_EQ(compact(document), c.after) << c.name;
        // Applying the same row again changes nothing.
        Map again = document;
        // This matters on disk: a transaction skips the write when the document is unchanged, so
        // repeated installs leave the file alone.
        apply_claude_row(again, c.row);
        EXPECT_EQ(compact(again), compact(document)) << c.name;
    }
}

// Here the row is the object itself, with the phase next to the command and no inner hooks list.
// Type and condition are not written.
TEST(CursorShape, RowsAreFlatAndCarryTheirPhase) {
    const HookRow cursor_row{.type = "cursor-hook",
                             .event = "sessionStart",
                             .command =
                                 "tavrin sync --session-start >/dev/null 2>&1; tavrin rules "
                                 "context --phase session_start --agent cursor",
                             .phase = "session_start"};
    const std::string row =
        R"({"command":"tavrin sync --session-start >/dev/null 2>&1; tavrin rules context --phase session_start --agent cursor","tavrinPhase":"session_start"})";
    // Another tool's row, with no phase and a different command. It must keep its place ahead of
    // the added row.
    const std::string entire = R"({"command":"entire hooks cursor session-start"})";
    // A version is added when there is none and is otherwise kept, so 2 stays 2. In an empty
    // document it comes before hooks; where hooks already exists it goes to the end. A row without
    // a phase counts as present when its command is there, even if its matcher is m and the
    // existing row has none. If hooks is an array, no row is added but the version still is.
    const std::vector<ShapeCase> cases = {
        {"empty document", "{}", cursor_row,
         R"({"version":1,"hooks":{"sessionStart":[)" + row + "]}}"},
        {"version added last, even when the row stands",
         R"({"hooks":{"sessionStart":[)" + row + "]}}", cursor_row,
         R"({"hooks":{"sessionStart":[)" + row + R"(]},"version":1})"},
        {"another version stays and another tool's row stays first",
         R"({"version":2,"hooks":{"sessionStart":[)" + entire + "]}}", cursor_row,
         R"({"version":2,"hooks":{"sessionStart":[)" + entire + "," + row + "]}}"},
        {"the row moves from another event, which goes when emptied",
         R"({"version":1,"hooks":{"stop":[{"command":"old","tavrinPhase":"session_start"}]}})",
         cursor_row, R"({"version":1,"hooks":{"sessionStart":[)" + row + "]}}"},
        {"matcher written only when set, if ignored", R"({"version":1})",
         HookRow{.event = "afterShell", .matcher = "", .condition = "x", .command = "run"},
         R"({"version":1,"hooks":{"afterShell":[{"command":"run"}]}})"},
        {"a phaseless command already there",
         R"({"version":1,"hooks":{"sessionStart":[{"command":"run"}]}})",
         HookRow{.event = "sessionStart", .matcher = "m", .command = "run"},
         R"({"version":1,"hooks":{"sessionStart":[{"command":"run"}]}})"},
        {"a hooks array stays an array", R"({"hooks":[]})", cursor_row,
         R"({"hooks":[],"version":1})"},
    };
    for (const ShapeCase& c : cases) {
        Map document = parsed(c.before);
        apply_cursor_row(document, c.row);
        EXPECT_EQ(compact(document), c.after) << c.name;
    }
}

TEST(HookDocumentFiles, StandaloneInstallWritesTheWrittenFormOnceAndKeepsAgentsFormatting) {
    TempDir repo;
    // Neither the folder nor the file exists yet, so this install creates both, and the text below
    // is purely the writer's own form.
    install_row(repo.path(), SYNC_ROW);
    EXPECT_EQ(read_file(repo / ".claude/settings.json"),
              "{\n  \"hooks\": {\n    \"SessionStart\": [\n      {\n        \"matcher\": \"\",\n"
              "        \"hooks\": [\n          {\n            \"type\": \"command\",\n"
              "            \"command\": \"tavrin sync --session-start\",\n"
              "            \"tavrinPhase\": \"session_sync\"\n          }\n        ]\n      }\n"
              "    ]\n  }\n}\n");
    const ino_t inode = inode_of(repo / ".claude/settings.json");
    // The row already stands, so the second install must not touch the file, which the inode
    // shows.
    install_row(repo.path(), SYNC_ROW);
    EXPECT_EQ(inode_of(repo / ".claude/settings.json"), inode);

    // A settings file as Gemini CLI 0.72.0 writes it itself (`gemini hooks migrate --from-claude`
    // over a small .claude/settings.json, recorded once): its empty events and the user's hooks
    // stay, and the row joins SessionStart.
    const fs::path gemini = repo / ".gemini/settings.json";
    // copy_file does not create folders, so the parent has to exist first.
    fs::create_directories(gemini.parent_path());
    fs::copy_file(fs::path(TAVRIN_SOURCE_DIR) / "tests/fixtures/agents/gemini-settings.json",
                  gemini);
    const HookRow gemini_row{.type = "gemini-hook",
                             .event = "SessionStart",
                             .matcher = "",
                             .command =
                                 "tavrin rules context --phase session_start --event "
                                 "SessionStart --agent gemini-cli",
                             .phase = "session_start"};
    // Parsed before the install, because the install rewrites this same file.
    const Value before = json::parse(read_file(gemini));
    install_row(repo.path(), gemini_row, gemini);
    const Value after = json::parse(read_file(gemini));
    EXPECT_EQ(after["ui"], before["ui"]);
    // An event list that was empty beforehand is not cleaned up, since installing drops just the
    // lists it empties itself.
    EXPECT_EQ(after["hooks"]["AfterTool"], List{});
    // The fixture's single entry plus the new one. The user's entry stays first and the row is
    // appended at index 1.
    EXPECT_EQ(after["hooks"]["SessionStart"].as_list().size(), 2u);
    EXPECT_EQ(after["hooks"]["SessionStart"].as_list()[0],
              before["hooks"]["SessionStart"].as_list()[0]);
    EXPECT_EQ(after["hooks"]["SessionStart"].as_list()[1]["hooks"].as_list()[0]["tavrinPhase"],
              Value("session_start"));
    // The rewritten file still ends with a newline after the closing brace.
    EXPECT_TRUE(read_file(gemini).ends_with("}\n"));
}

TEST(HookDocumentFiles, RemovalTakesOnlyTheToolsRowsAndLeavesEarlierEmptiesAlone) {
    TempDir dir;
    const fs::path file = dir / "settings.json";
    // Mixes the tool's own row, a near match of a tool command, an event empty from the start,
    // entries with no hooks, and two user commands that differ by a trailing space.
    const std::string start =
        R"({"hooks":{"SessionStart":[)" + SYNC_ENTRY +
        R"(,{"matcher":"","hooks":[{"type":"command","command":"tavrin rules context --phase session_start --event SessionStart --quiet"}]}],"Stop":[],"PreToolUse":[{"matcher":"x"},{"matcher":"y","hooks":[]},{"matcher":"Bash","hooks":[{"type":"command","command":"run "},{"type":"command","command":"run"}]}]}})";
    write_file(file, start);
    // With a phase given, the empty command plays no part. The bytes must stay as they are, since
    // the compact start text would be reformatted by a write.
    remove_hook_command_from_json(file, "", "session_start", std::nullopt);
    EXPECT_EQ(read_file(file), start);  // a legacy command with one more flag is the user's
    // The phase alone selects the row: the command passed here matches nothing in the file, and
    // the session_sync entry still goes.
    remove_hook_command_from_json(file, "ignored", "session_sync", std::nullopt);
    // Without a phase the command is compared exactly, so "run" goes and "run " with its trailing
    // space stays.
    remove_hook_command_from_json(file, "run", std::nullopt, std::nullopt);
    // The entry that held the sync row is gone because the removal emptied it. The entries x and y
    // and the event Stop had no hooks to begin with, so they remain.
    EXPECT_EQ(
        compact(json::parse(read_file(file))),
        R"({"hooks":{"SessionStart":[{"matcher":"","hooks":[{"type":"command","command":"tavrin rules context --phase session_start --event SessionStart --quiet"}]}],"Stop":[],"PreToolUse":[{"matcher":"x"},{"matcher":"y","hooks":[]},{"matcher":"Bash","hooks":[{"type":"command","command":"run "}]}]}})");

    const fs::path cursor = dir / "hooks.json";
    write_file(
        cursor,
        R"({"version":1,"hooks":{"stop":[],"sessionStart":[{"command":"entire hooks cursor x"},{"command":" tavrin sync --session-start >/dev/null 2>&1; tavrin rules context --phase session_start --agent cursor"}]}})");
    // The tool's row has no phase and a leading space, yet it goes: for a given phase the tool's
    // known command is recognised with surrounding spaces ignored. The empty command argument does
    // not matter.
    remove_cursor_hook_command(cursor, "", "session_start", std::nullopt);
    EXPECT_EQ(
        compact(json::parse(read_file(cursor))),
        R"({"version":1,"hooks":{"stop":[],"sessionStart":[{"command":"entire hooks cursor x"}]}})");
    // Taking the last row also removes sessionStart, while stop, which was empty before, stays.
    remove_cursor_hook_command(cursor, "entire hooks cursor x", std::nullopt, std::nullopt);
    EXPECT_EQ(compact(json::parse(read_file(cursor))), R"({"version":1,"hooks":{"stop":[]}})");

    // Both removers must accept a missing file quietly and create neither it nor its folder.
    for (const char* missing : {"absent/settings.json", "absent/hooks.json"}) {
        remove_hook_command_from_json(dir / missing, "run", "session_sync", std::nullopt);
        remove_cursor_hook_command(dir / missing, "run", std::nullopt, std::nullopt);
    }
    EXPECT_FALSE(fs::exists(dir / "absent"));
}

// The four texts fail at different depths: no JSON, no object at the top, hooks that is not an
// object, and no hooks at all. Both removers run on each, and neither may throw or rewrite it.
TEST(HookDocumentFiles, RemovalPassesOverFilesItCannotUse) {
    TempDir dir;
    const fs::path file = dir / "settings.json";
    for (const std::string content : {"not json", "[1]", R"({"hooks":[]})", R"({"other":1})"}) {
        write_file(file, content);
        remove_hook_command_from_json(file, "run", "session_sync", std::nullopt);
        remove_cursor_hook_command(file, "run", std::nullopt, std::nullopt);
        // Compared as bytes, so even a reformatting with equal meaning would fail.
        EXPECT_EQ(read_file(file), content);
    }
}

}  // namespace
}  // namespace tavrin::installer::detail
