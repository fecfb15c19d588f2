#include "tavrin/agents/gemini_cli.hpp"

#include <cstdlib>
#include <system_error>

#include "tavrin/agents/gemini_cli_chats.hpp"
#include "tavrin/agents/gemini_cli_mentions.hpp"
#include "tavrin/core/agent_files.hpp"
#include "tavrin/core/skill_slug.hpp"
#include "tavrin/guidance/skill_dirs.hpp"
#include "tavrin/settings/settings.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::gemini_cli {
namespace {

adapter::AdapterTraits gemini_cli_traits() {
    return adapter::AdapterTraits{
        .name = "gemini-cli",
        .provider = "google",
        .session_facts_capabilities = Map{{"tokens", false},
                                          {"trace", false},
                                          {"writes", false},
                                          {"steps", false},
                                          {"makeup", false}},
    };
}

// The facts are a record of the session id alone when the session's chat file covers the
// repository and holds a "messages" list: Gemini CLI's chats carry nothing more to measure.
constexpr adapter::SessionReaders SESSION_READERS{
    .collect_session_facts = chat_facts,
    .scan_for_commits = scan_chats_mentioning,
};

constexpr std::string_view MIRROR_PREFIX = "tavrin-";

// Whether Gemini CLI already finds the skill in the shared folder, under the tool's entry or
// under the skills installer's own.
bool in_shared_skills(const fs::path& shared, const std::string& slug) {
    std::error_code error;
    return fs::is_regular_file(shared / (std::string(MIRROR_PREFIX) + slug) / "SKILL.md", error) ||
           fs::is_regular_file(shared / slug / "SKILL.md", error);
}

// A truthy "session.id" of an attributes value that is a map, as text: a string unchanged,
// anything else in its JSON form.
std::optional<std::string> session_id_in(const Value* attributes) {
    if (attributes == nullptr || !attributes->is_map()) return std::nullopt;
    const Value* id = attributes->get("session.id");
    if (id == nullptr || !id->truthy()) return std::nullopt;
    return id->is_string() ? id->as_string() : json::dump(*id, {.layout = json::Layout::compact});
}

// The id a telemetry record carries: its resource's attributes first, then its own. A resource
// that is not a map carries none, and the records after it are still searched.
std::optional<std::string> record_session_id(const Value& record) {
    if (const Value* resource = record.get("resource"); resource != nullptr && resource->is_map())
        if (auto id = session_id_in(resource->get("attributes"))) return id;
    return session_id_in(record.get("attributes"));
}

std::optional<std::string> outfile_session_id() {
    const char* configured = std::getenv("GEMINI_TELEMETRY_OUTFILE");
    if (configured == nullptr || *configured == '\0') return std::nullopt;
    const fs::path path(configured);
    std::error_code error;
    if (!fs::is_regular_file(path, error)) return std::nullopt;
    if (!detail::validate_outfile_path(path)) {
        log::debug(std::string("Gemini telemetry outfile outside home directory: ") + configured);
        return std::nullopt;
    }
    const auto size = fs::file_size(path, error);
    if (error) return std::nullopt;
    if (size > MAX_FILE_BYTES) {
        log::debug("Gemini telemetry outfile exceeds 50 MB ceiling");
        return std::nullopt;
    }
    // Read no further than the ceiling, even when the file grew since its size was taken.
    auto content = bounded_file::read(path, MAX_FILE_BYTES);
    if (!content) throw bounded_file::to_exception("cannot read", path, content.error());
    std::optional<std::string> found;
    // Most outfiles are valid UTF-8 and are read as they are, without a second copy.
    if (!text::is_valid_utf8(*content)) *content = text::decode_replacing(*content);
    json::for_each_salvaged_object(*content, [&](Value& record) {
        found = record_session_id(record);
        return !found;
    });
    return found;
}

}  // namespace

GeminiCliAdapter::GeminiCliAdapter() : AgentAdapter(gemini_cli_traits(), SESSION_READERS) {}

void GeminiCliAdapter::write_skills(const fs::path& repo_root, const List& skills) const {
    adapter::debug_guarded("Skill distribution to Gemini CLI failed (best-effort)", false, [&] {
        detail::write_skills_impl(repo_root, skills);
        return true;
    });
}

bool GeminiCliAdapter::detect_session() const { return adapter::env_is_set("GEMINI_CLI"); }

bool GeminiCliAdapter::detect() const {
    return detect_session() || adapter::env_is_set("GEMINI_API_KEY") ||
           adapter::env_is_set("GEMINI_TELEMETRY_OUTFILE");
}

std::vector<adapter::HookRow> GeminiCliAdapter::get_hook_configs() const {
    // Gemini CLI's before-tool hook can only deny, so there is no gate row.
    return {adapter::make_hook_row(
        "gemini-hook",
        {.event = "SessionStart",
         .matcher = "",
         .command = "tavrin rules context --phase session_start --event SessionStart --agent "
                    "gemini-cli",
         .phase = "session_start"})};
}

std::optional<std::string> GeminiCliAdapter::lookup_session_id(const fs::path& repo_root) const {
    if (auto id = outfile_session_id()) return id;
    return newest_session_id(repo_root);
}

std::string GeminiCliAdapter::session_facts_failure_reason(
    const fs::path& repo_root, const std::optional<std::string>& session_id) const {
    // The folders cannot be searched (the repository root is a loop of links, the store cannot
    // be listed): no session can be found for this repository.
    return adapter::debug_guarded("Gemini CLI chat search failed", std::string("session-missing"),
                                  [&] { return chat_failure_reason(repo_root, session_id); });
}

std::unique_ptr<adapter::AgentAdapter> make_gemini_cli_adapter() {
    return std::make_unique<GeminiCliAdapter>();
}

void detail::write_skills_impl(const fs::path& repo_root, const List& skills) {
    // Gemini CLI reads the shared .agents/skills as well as its own folder and reports a conflict
    // for each skill it finds in both: a skill already there (written for Codex CLI or Devin, or
    // placed by the skills installer) is not mirrored, and an earlier mirror of it goes.
    const fs::path target = guidance::ensure_skill_dir(repo_root, fs::path(".gemini") / "skills");
    // A folder kept as a link to the shared one is the shared one: its entries are not ours.
    if (guidance::leads_into_shared_skills(repo_root, target)) return;
    const fs::path shared = guidance::shared_skills_folder(repo_root);
    List own;
    for (const Value& skill : skills) {
        const auto slug = adapter::debug_guarded(
            "Skill without a usable slug", std::optional<std::string>{},
            [&]() -> std::optional<std::string> { return skill_slug::extract_slug(skill); });
        if (slug && in_shared_skills(shared, *slug)) {
            if (auto removed = agent_files::of(repo_root).remove_tree(
                    target / (std::string(MIRROR_PREFIX) + *slug));
                !removed)
                throw fs::filesystem_error("cannot remove the earlier mirror", target,
                                           removed.error());
            continue;
        }
        own.push_back(skill);
    }
    guidance::write_skill_files_to_dir(target, own, {.fmt = "skill_md", .use_subdirs = true});
}

bool detail::validate_outfile_path(const fs::path& path) {
    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(fs::absolute(path, error), error);
    if (error) return false;
    const auto home = settings::find_home_directory();
    if (!home) return false;
    const fs::path resolved_home = fs::weakly_canonical(fs::absolute(*home, error), error);
    if (error) return false;
    const std::string inside = resolved.string();
    const std::string root = resolved_home.string();
    return inside == root || inside.starts_with(root + char(fs::path::preferred_separator));
}

}  // namespace tavrin::gemini_cli
