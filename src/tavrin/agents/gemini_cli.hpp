#pragma once
// The Gemini CLI adapter: detects Gemini CLI, declares its one session-start row, mirrors the
// skills into the repository's .gemini/skills, takes the current session id from the
// OpenTelemetry outfile that Gemini CLI writes (GEMINI_TELEMETRY_OUTFILE) or else from the
// newest chat, shows a session as far as its chat file under ~/.gemini/tmp allows, and names
// the sessions whose chats ran the commits that the catch-up records (Gemini CLI runs git with
// hooks switched off). Other modules never name it: they ask the adapter registry for
// "gemini-cli". Gemini CLI's own files are only read.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/agents/adapter.hpp"

namespace tavrin::gemini_cli {

namespace fs = std::filesystem;

// The largest telemetry outfile, and the largest chat file, that is read.
inline constexpr std::size_t MAX_FILE_BYTES = 50 * 1024 * 1024;

class GeminiCliAdapter final : public adapter::AgentAdapter {
  public:
    GeminiCliAdapter();

    void write_skills(const fs::path& repo_root, const List& skills) const override;
    // GEMINI_CLI, which Gemini CLI sets for the commands it runs, is set.
    bool detect_session() const override;
    // The session signal, or as a weaker sign GEMINI_API_KEY or GEMINI_TELEMETRY_OUTFILE
    // exported. A .gemini/settings.json is no sign: wiring Gemini CLI writes it.
    bool detect() const override;
    std::vector<adapter::HookRow> get_hook_configs() const override;
    std::string session_facts_failure_reason(
        const fs::path& repo_root, const std::optional<std::string>& session_id) const override;

  protected:
    // The first session id the telemetry outfile records, which is set per Gemini CLI process;
    // when it has none (Gemini CLI fills it only as it exits), the session that the
    // repository's newest JSON Lines chat names on its first line.
    std::optional<std::string> lookup_session_id(const fs::path& repo_root) const override;
};

// The factory the adapter registry creates the adapter with.
std::unique_ptr<adapter::AgentAdapter> make_gemini_cli_adapter();

// Exposed for tests only.
namespace detail {

// The mirror itself, without the best-effort guard.
void write_skills_impl(const fs::path& repo_root, const List& skills);
// Whether `path` resolves inside the home folder (or to it).
bool validate_outfile_path(const fs::path& path);

}  // namespace detail

}  // namespace tavrin::gemini_cli
