#pragma once
// The aider adapter: only tells whether aider is active, from its variables (AIDER_MODEL,
// AIDER_ANALYTICS_LOG) or its chat history file at or above the working directory. aider has no
// session id; every other operation is the adapter base's.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tavrin/agents/adapter.hpp"

namespace tavrin::aider {

namespace fs = std::filesystem;

inline constexpr std::string_view HISTORY_FILE = ".aider.chat.history.md";

class AiderAdapter final : public adapter::AgentAdapter {
  public:
    AiderAdapter();

    // A weak sign only: aider hands its commands the user's environment unchanged, so its
    // exported settings (AIDER_MODEL, AIDER_ANALYTICS_LOG) and its history file at or above the
    // working directory say that aider is used here, not that it runs this process.
    bool detect() const override;

  protected:
    std::optional<std::string> lookup_session_id(const fs::path& repo_root) const override;
};

// The factory the adapter registry creates the adapter with.
std::unique_ptr<adapter::AgentAdapter> make_aider_adapter();

}  // namespace tavrin::aider
