#pragma once
// Agent guidance: the one managed block in each agent's instruction file. The block is the same
// in every workspace, save a project line for a linked one; it points agents at the command line
// and the MCP server for rules and memories and, for agents whose descriptor asks for it, lists
// the available skills. A re-run replaces the block in place and never grows the file; text
// around it stays byte for byte, line endings included. Agents are named by their setup names
// (core/agent_descriptors), which say where each one's instruction file lies.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/guidance/skill_file.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::guidance {

namespace fs = std::filesystem;

// The instruction file of `agent` (relative to the workspace root, "/" separated), or none when
// setup does not offer an agent of that name.
std::optional<std::string_view> agent_instruction_file(std::string_view agent);

inline constexpr std::string_view TAG_START = "<!-- tavrin-start -->";
inline constexpr std::string_view TAG_END = "<!-- tavrin-end -->";
inline constexpr std::string_view LEGACY_SECTION_MARKER = "## tavrin System-level Version Control";
inline constexpr std::string_view PROJECT_DECLARATION_RE = R"(Project ID:\s*(\S+))";

inline constexpr std::string_view BLOCK_TEMPLATE =
    "## tavrin\n"
    "\n"
    "$SCOPE_LINE\n"
    "\n"
    "tavrin is the durable memory and rules for every coding agent on this team. What one agent "
    "learns here, every agent inherits, across Claude Code, Cursor, Codex, and the rest. It is "
    "kept deduplicated and current, so what you read is what is true. This is especially helpful "
    "for working within complex systems or organizations where context may span across multiple "
    "repositories or teams.\n"
    "\n"
    "### Before you start\n"
    "- `tavrin rules show` \u2014 the constraints and conventions that apply here. Run this "
    "first.\n"
    "- `tavrin memory show` \u2014 what other agents already learned: gotchas, decisions and why, "
    "cross-repo rules. Check before you rediscover it.\n"
    "- `tavrin state show -c architecture` \u2014 the system you are plugging into, when a change "
    "touches more than one part of it.\n"
    "\n"
    "All of these are available through the tavrin CLI or the tavrin MCP server; use whichever "
    "is closer to hand.\n"
    "\n"
    "### Save what you learn\n"
    "When you uncover a durable, non-obvious fact, save it so the next agent doesn't start from "
    "zero: `tavrin memory add \"<the fact>\" -n \"<short-name>\"`.\n"
    "- Save: a convention, a gotcha, a decision and why, a cross-repo or team rule.\n"
    "- Skip: today's task, anything clear from the code, secrets or customer data.\n"
    "\n"
    "### Committing\n"
    "If this repo has the tavrin pre-commit hook, it will require you to write an attestation "
    "along with each commit. `tavrin attest --example` shows the format.\n";

inline constexpr std::string_view CURSOR_FRONTMATTER =
    "---\n"
    "description: tavrin architecture version control and attestation requirements\n"
    "alwaysApply: true\n"
    "---\n";

// ---- Rendering -------------------------------------------------------------------------------

namespace detail {

// `project_id` keeping only ASCII letters, digits, ".", "_" and "-".
std::string sanitize_project_id(std::string_view project_id);

// The start tag, a line break, `content` without trailing white space, a line break, the end
// tag and a line break.
std::string wrap_in_tags(std::string_view content);

}  // namespace detail

// The block body (without tags): the rendered template, stripped, and with non-empty `skills` an
// empty line and the skills section, unless the agent's descriptor says its block lists none.
// Text in skill names or descriptions that reads as a start or end tag is written with "&lt;"
// in place of its "<", so it can never open or close a block.
std::string render_instruction_block(std::string_view agent,
                                     const std::optional<std::string>& project_id,
                                     const List& skills = {});

// ---- Writing ---------------------------------------------------------------------------------

// Writes the managed block into the agent's instruction file in the workspace of `files` (its
// agents' files, agent_files::of) and returns that file's path. A rule file of the tool's own
// (Cursor's) is replaced whole (front matter and block). Any other file keeps its own text: the
// first complete block (a start tag followed by an end tag with no other start tag between them) is
// replaced, else a legacy tavrin section is converted in place, else the block is appended after
// one empty line; a start tag without its end tag stays where it is, with a warning that a fresh
// block was appended. The file is replaced through a temporary file, keeps its line endings, and is
// not touched when its text would not change. A link the repository keeps inside itself (CLAUDE.md
// -> AGENTS.md), in the file's place or on the way to it, is followed and its target rewritten, the
// link staying a link (agent_files). Any other link, and a file that is no regular file, is neither
// read nor written: the refusal is said once and repository_files::LeftAlone raised. Raises
// std::invalid_argument for an agent that setup does not offer, and the file operation's error when
// reading or writing fails (a file that is not valid UTF-8 included).
fs::path write_instruction_block(const repository_files::RepositoryFiles& files,
                                 std::string_view agent,
                                 const std::optional<std::string>& project_id,
                                 const List& skills = {});

// ---- Read-back -------------------------------------------------------------------------------

// The project id the agent's instruction file declares in its block (or, without tags, in a
// legacy section), or none; never raises. Only the block's head counts: a "Project ID:" that a
// skill description brings into the skills section does not declare anything.
std::optional<std::string> declared_project_id(const fs::path& target_dir, std::string_view agent);
bool workspace_is_project_linked(const fs::path& target_dir, std::string_view agent);
// The first project id declared by any instruction file, asked in the agent descriptors' order.
std::optional<std::string> workspace_declared_project(const fs::path& target_dir);

// ---- Sections --------------------------------------------------------------------------------

// "### Available Skills", the hint line and one line per skill ("- **name** (`slug`): text"),
// joined by line breaks without a final one; skills with an unsafe slug are left out. Empty for
// an empty list. Raises MalformedSkillRecord for a record that is not a mapping or whose
// metadata is not one.
std::string generate_skills_section(const List& skills);

// "## Project Memories (from tavrin)", an empty line and per memory its heading
// ("### name — category: c · source: s") and its stripped content, an empty line between
// memories. Empty for an empty list. Raises std::invalid_argument for a record that is not a
// mapping or whose metadata is not one.
std::string generate_memories_section(const List& memories);

}  // namespace tavrin::guidance
