/*
 * Builds the tagged tavrin block for an agent's instruction file, merges it into text that may
 * already be there, and reads the project id back out of such files. The block is composed with
 * "\n" breaks, wrapped in tags, converted to the file's own line ending and then merged. Reading
 * normalizes the breaks again and searches the block, or the whole text of a legacy file, so
 * writer and reader must agree on the tags, the skills heading and the project line. Separate
 * generators turn skill and memory records into Markdown sections.
 */
#include "tavrin/guidance/instruction_block.hpp"

#include <stdexcept>
#include <vector>

#include "tavrin/core/agent_descriptors.hpp"
#include "tavrin/core/agent_files.hpp"
#include "tavrin/core/skill_slug.hpp"
#include "tavrin/guidance/guidance_files.hpp"
#include "tavrin/utils/expected.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/regex.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::guidance {
namespace {

using agent_descriptors::AgentDescriptor;
using agent_descriptors::InstructionFormat;
using detail::plain_text;

// Holds the line together with its break and the empty line after it, so replacing it by nothing
// leaves no gap in the template.
constexpr std::string_view SCOPE_PLACEHOLDER = "$SCOPE_LINE\n\n";
// Written by generate_skills_section and searched for by declared_project_id as a line of its own,
// so both must use this same text.
constexpr std::string_view SKILLS_HEADING = "### Available Skills";

// The patterns are constants of this file: one that does not compile is a programming error.
regex::Regex compiled(std::string_view pattern, regex::Options options = {}) {
    auto result = regex::Regex::compile(pattern, options);
    if (!result) throw std::logic_error("bad pattern " + std::string(pattern));
    return std::move(*result);
}

const regex::Regex& start_tag_re() {
    static const regex::Regex re = compiled(R"(<!--\s*tavrin-start\s*-->)", {.ignore_case = true});
    return re;
}
const regex::Regex& end_tag_re() {
    static const regex::Regex re = compiled(R"(<!--\s*tavrin-end\s*-->)", {.ignore_case = true});
    return re;
}
const regex::Regex& any_tag_re() {
    static const regex::Regex re =
        compiled(R"(<!--\s*tavrin-(?:start|end)\s*-->)", {.ignore_case = true});
    return re;
}
// The legacy section runs to the line break before the next "## " heading that is not about
// tavrin, or to the end. Line breaks are matched in any of their three forms, because the
// file is matched as it stands on disk.
const regex::Regex& legacy_section_re() {
    // The lazy ".*?" stops at the first foreign heading; a greedy one would run to the end and
    // take the user's later sections with it. The lookahead leaves the line break before that
    // heading out of the match, which merged_instruction_file relies on.
    static const regex::Regex re = compiled(
        R"(## [Tt]avrin System-level Version Control.*?(?=(?:\r\n|\r|\n)## (?![Tt]avrin)|\z))",
        {.dot_all = true});
    return re;
}
const regex::Regex& project_declaration_re() {
    static const regex::Regex re = compiled(PROJECT_DECLARATION_RE);
    return re;
}

// Unwraps a regex result and turns an engine error into an exception, so that a failed match is
// not mistaken for "no match" while a user's file is being rewritten.
template <class T>
T checked(Expected<T, regex::Error> result) {
    if (!result) throw std::runtime_error("pattern match failed: " + result.error().message);
    return std::move(*result);
}

bool is_sanitized_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

// Text that reads as a block tag gets "&lt;" for its "<": Markdown still shows it, but it no
// longer opens or closes a block.
std::string defuse_tags(std::string_view text) {
    std::string defused;
    std::size_t copied = 0;
    for (const auto& match : checked(any_tag_re().find_all(text))) {
        defused.append(text.substr(copied, match.start() - copied));
        defused += "&lt;";
        // Only the "<" is skipped; the rest of the tag is copied with the next piece or by the
        // final append.
        copied = match.start() + 1;
    }
    defused.append(text.substr(copied));
    return defused;
}

struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
};

std::size_t line_break_length_at(std::string_view text, std::size_t at) {
    // The pair is tested first: counting just its "\r" would leave the "\n" behind as an extra
    // empty line. `at` may equal the text's size, which gives 0.
    if (text.substr(at).starts_with("\r\n")) return 2;
    if (at < text.size() && (text[at] == '\r' || text[at] == '\n')) return 1;
    return 0;
}

// The first complete block: the first end tag that has a start tag before it, from the last
// such start tag, plus one line break after the end tag. A start tag whose end tag is missing
// is never taken as the beginning of a block, so the text after it is never swallowed.
std::optional<Span> first_complete_block(std::string_view text) {
    const auto starts = checked(start_tag_re().find_all(text));
    const auto ends = checked(end_tag_re().find_all(text));
    for (const auto& end : ends) {
        const regex::Match* opening = nullptr;
        // Later start tags overwrite earlier ones. With start tags at 0 and 50 and the first end
        // tag at 90, the span begins at 50, and the text from 0 to 50 stays with the user.
        for (const auto& start : starts)
            if (start.end() <= end.start()) opening = &start;
        if (opening != nullptr)
            return Span{opening->start(), end.end() + line_break_length_at(text, end.end())};
    }
    return std::nullopt;
}

bool ends_with_line_break(std::string_view text) {
    return text.ends_with('\n') || text.ends_with('\r');
}

std::string replace_span(std::string_view text, Span span, std::string_view replacement) {
    std::string replaced(text.substr(0, span.begin));
    replaced += replacement;
    replaced += text.substr(span.end);
    return replaced;
}

// The new text of a user's instruction file holding `existing`; `block` already uses the
// file's line ending `eol`.
std::string merged_instruction_file(std::string_view existing, std::string_view block,
                                    std::string_view eol, const fs::path& target) {
    std::string merged;
    // A complete tagged block takes precedence over a legacy section. The span includes one line
    // break and `block` ends with one, so merging the same block again yields the same text.
    if (auto span = first_complete_block(existing)) {
        merged = replace_span(existing, *span, block);
    } else if (text::lower(existing).find(text::lower(LEGACY_SECTION_MARKER)) !=
               std::string::npos) {
        const auto legacy = checked(legacy_section_re().search(existing));
        // The legacy match ends before a line break that stays in the file, so the block's own
        // final break is dropped to avoid a doubled one. If the section ran to the end of the
        // file, the check at the bottom adds a break again. This needs `block` to end with `eol`,
        // as wrap_in_tags and with_line_ending ensure.
        const std::string_view block_without_break = block.substr(0, block.size() - eol.size());
        merged = legacy
                     ? replace_span(existing, {legacy->start(), legacy->end()}, block_without_break)
                     : std::string(existing);
    } else {
        if (checked(start_tag_re().search(existing)))
            log::warning("tavrin: " + target.string() +
                         " has a tavrin start tag without its end tag; a new block was appended "
                         "and the text after the tag was kept");
        merged = std::string(existing);
        // A file ending in "Notes" without a break gets two, one to end that line and one for the
        // empty line before the block; a file that already ends with a break gets only the second.
        if (!ends_with_line_break(existing)) merged += eol;
        merged += eol;
        merged += block;
        return merged;
    }
    if (!ends_with_line_break(merged)) merged += eol;
    return merged;
}

std::string skill_line(const Map& metadata, const std::string& slug) {
    const Value* name = metadata.find("name");
    const Value* description = metadata.find("description");
    return "- **" + (name ? plain_text(*name) : slug) + "** (`" + slug +
           "`): " + (description ? plain_text(*description) : "");
}

// Finds the mapping under `key`; a missing key counts as an empty mapping, while a record or field
// of another type throws the caller's `Error`. The result refers into `record` or to the static
// empty map, so it must not be used after the record is gone.
template <class Error>
const Map& mapping_of(const Value& record, std::string_view key, std::string_view what) {
    static const Map empty;
    if (!record.is_map())
        throw Error(std::string(what) + " is not a mapping but " + std::string(record.type_name()));
    const Value* value = record.get(key);
    if (value == nullptr) return empty;
    if (!value->is_map())
        throw Error(std::string(what) + " field '" + std::string(key) + "' is not a mapping but " +
                    std::string(value->type_name()));
    return value->as_map();
}

// The metadata's `metadata_key`, else the record's `record_key` (when one is named), else
// `fallback`; a key that is present wins even when its value is empty.
std::string first_text(const Map& metadata, const Value& record, std::string_view metadata_key,
                       std::string_view record_key, std::string_view fallback) {
    if (const Value* value = metadata.find(metadata_key)) return plain_text(*value);
    if (!record_key.empty())
        if (const Value* value = record.get(record_key)) return plain_text(*value);
    return std::string(fallback);
}

// The template with its project line ("Project ID: <id>") for a non-empty sanitized id, or
// without the placeholder line and the empty line after it.
std::string render_block(const std::optional<std::string>& project_id) {
    const std::string sanitized = project_id ? detail::sanitize_project_id(*project_id) : "";
    const std::string scope_line = sanitized.empty() ? "" : "Project ID: " + sanitized + "\n\n";
    std::string rendered(BLOCK_TEMPLATE);
    // The template must contain the placeholder: otherwise find returns npos and replace throws
    // std::out_of_range.
    rendered.replace(rendered.find(SCOPE_PLACEHOLDER), SCOPE_PLACEHOLDER.size(), scope_line);
    return rendered;
}

}  // namespace

// Looks up the instruction path, relative to the workspace, by the agent's setup name; an unknown
// name gives none here, whereas write_instruction_block throws for it.
std::optional<std::string_view> agent_instruction_file(std::string_view agent) {
    const AgentDescriptor* descriptor = agent_descriptors::by_setup_name(agent);
    if (descriptor == nullptr) return std::nullopt;
    return descriptor->instruction.path;
}

namespace detail {

// Drops every character outside ASCII letters, digits, ".", "_" and "-", so "my proj/1" becomes
// "myproj1". Without "<" or line breaks an id cannot form a tag or spill onto another line of the
// block. The result may be empty, and render_block then leaves out the project line.
std::string sanitize_project_id(std::string_view project_id) {
    std::string sanitized;
    for (char c : project_id)
        if (is_sanitized_id_char(c)) sanitized += c;
    return sanitized;
}

std::string wrap_in_tags(std::string_view content) {
    std::string wrapped(TAG_START);
    wrapped += "\n";
    // Trailing blanks go first, so exactly one line break stands between the content and the end
    // tag however the content ended.
    wrapped += text::rstrip(content);
    wrapped += "\n";
    wrapped += TAG_END;
    wrapped += "\n";
    return wrapped;
}

}  // namespace detail

std::string render_instruction_block(std::string_view agent,
                                     const std::optional<std::string>& project_id,
                                     const List& skills) {
    std::string body(text::strip(render_block(project_id)));
    const AgentDescriptor* descriptor = agent_descriptors::by_setup_name(agent);
    // An unknown agent still gets the skills listed; only a descriptor that says otherwise
    // suppresses them.
    if (!skills.empty() && (descriptor == nullptr || descriptor->instruction.lists_skills)) {
        const std::string section = generate_skills_section(skills);
        // Skill names and descriptions come from records and could contain a block tag, which
        // would end the block early at the next merge. Line breaks are normalized as well, because
        // with_line_ending later expects only "\n".
        if (!section.empty()) body += "\n\n" + defuse_tags(text::normalize_newlines(section));
    }
    return body;
}

fs::path write_instruction_block(const repository_files::RepositoryFiles& files,
                                 std::string_view agent,
                                 const std::optional<std::string>& project_id, const List& skills) {
    const AgentDescriptor* descriptor = agent_descriptors::by_setup_name(agent);
    // The agent is checked before any file is touched, and the message lists the names that would
    // be accepted.
    if (descriptor == nullptr) {
        std::string valid;
        for (const AgentDescriptor* offered : agent_descriptors::setup_agents())
            valid += (valid.empty() ? "" : ", ") + std::string(offered->setup_name);
        throw std::invalid_argument("Unknown agent " + repr(Value(agent)) + ". Valid: " + valid);
    }
    const fs::path target = files.root() / fs::path(descriptor->instruction.path);
    const std::string block =
        detail::wrap_in_tags(render_instruction_block(agent, project_id, skills));
    const std::optional<std::string> existing = detail::read_utf8(files, target);
    // A missing or empty file gives "\n". The view stays valid although the value_or temporary is
    // destroyed at the end of this statement, because line_ending_of returns a literal.
    const std::string_view eol = detail::line_ending_of(existing.value_or(""));
    const std::string new_block = detail::with_line_ending(block, eol);
    const bool rule_file = descriptor->instruction.format == InstructionFormat::cursor_rule;
    // A rule file is replaced as a whole, front matter included, so edits made to it by hand do
    // not survive; other formats keep the text around the block.
    const std::string content =
        rule_file  ? detail::with_line_ending(CURSOR_FRONTMATTER, eol) + new_block
        : existing ? merged_instruction_file(*existing, new_block, eol, target)
                   : new_block;
    // A missing file compares unequal to any content and is therefore created; unchanged text
    // causes no write.
    if (content != existing) detail::write_whole_file(files, target, content);
    return target;
}

// Reads the project id that the agent's instruction file declares. An unknown agent, an unreadable
// or missing file, a file with neither block nor legacy marker, and a failed match all give none
// rather than an exception.
std::optional<std::string> declared_project_id(const fs::path& target_dir, std::string_view agent) {
    const auto file = agent_instruction_file(agent);
    if (!file) return std::nullopt;
    const auto raw =
        detail::try_read_utf8(agent_files::of(target_dir), target_dir / fs::path(*file));
    if (!raw) return std::nullopt;
    const std::string content = text::normalize_newlines(*raw);
    std::string_view region;
    if (const std::size_t start = content.find(TAG_START); start != std::string::npos) {
        region = std::string_view(content).substr(start);
        // When the end tag is missing, find returns npos and substr keeps everything up to the end
        // of the text.
        region = region.substr(0, region.find(TAG_END));
        // The region is cut before the skills list, so a skill description that happens to look
        // like a project line is not taken for the declaration.
        region = region.substr(0, region.find("\n" + std::string(SKILLS_HEADING) + "\n"));
    } else if (content.find(LEGACY_SECTION_MARKER) != std::string::npos) {
        region = content;
    }
    if (region.empty()) return std::nullopt;
    const auto match = project_declaration_re().search(region);
    if (!match || !*match) return std::nullopt;
    // Copied into a string because the match refers to `content`, which ends with this function.
    return std::string(*(*match)->group(1));
}

bool workspace_is_project_linked(const fs::path& target_dir, std::string_view agent) {
    return declared_project_id(target_dir, agent).has_value();
}

// Asks for each setup agent's file in the order setup_agents gives and stops at the first
// declaration, so that order decides when files name different projects.
std::optional<std::string> workspace_declared_project(const fs::path& target_dir) {
    for (const AgentDescriptor* agent : agent_descriptors::setup_agents())
        if (auto declared = declared_project_id(target_dir, agent->setup_name)) return declared;
    return std::nullopt;
}

std::string generate_skills_section(const List& skills) {
    if (skills.empty()) return "";
    std::string section = std::string(SKILLS_HEADING) +
                          "\nRun `tavrin skills show <slug>` for the full body of a skill.";
    for (const auto& skill : skills) {
        // The metadata is checked before the slug, so a malformed record throws
        // MalformedSkillRecord even if it has no slug; a well-formed one without a slug is just
        // left out.
        const Map& metadata = mapping_of<MalformedSkillRecord>(skill, "metadata", "skill record");
        const std::optional<std::string> slug = skill_slug::slug_or_none(skill);
        if (!slug) continue;
        section += "\n" + skill_line(metadata, *slug);
    }
    return section;
}

std::string generate_memories_section(const List& memories) {
    if (memories.empty()) return "";
    std::vector<std::string> lines{"## Project Memories (from tavrin)", ""};
    for (std::size_t index = 0; index < memories.size(); ++index) {
        const Value& memory = memories[index];
        const Map& metadata =
            mapping_of<std::invalid_argument>(memory, "metadata", "memory record");
        // An empty line separates a memory from the one before it; the first already follows the
        // empty line after the heading.
        if (index > 0) lines.emplace_back();
        lines.push_back(
            "### " + first_text(metadata, memory, "name", "key", "untitled") +
            " \u2014 category: " + first_text(metadata, memory, "category", "", "unknown") +
            " \u00b7 source: " + first_text(metadata, memory, "source_agent", "", "unknown"));
        const std::string content = plain_text(memory["content"]);
        // `body` views `content`, which lasts for one pass of the loop, so the line is stored as a
        // string of its own. Blank content adds no line.
        if (const auto body = text::strip(content); !body.empty()) lines.emplace_back(body);
    }
    std::string section;
    // Breaks go between lines only, so the section ends without one.
    for (std::size_t index = 0; index < lines.size(); ++index)
        section += (index == 0 ? "" : "\n") + lines[index];
    return section;
}

}  // namespace tavrin::guidance
