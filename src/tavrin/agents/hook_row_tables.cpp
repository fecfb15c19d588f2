/*
 * Supplies hook rows for an agent through a minimal adapter that has nothing but a name and those
 * rows. The factory hands the row function to the adapter, which calls it anew on each request, so
 * no rows are cached.
 */
#include "tavrin/agents/hook_row_tables.hpp"

#include <array>
#include <functional>
#include <string>
#include <utility>

namespace tavrin::hook_row_tables {
namespace {

using adapter::HookRow;
using adapter::HookRowSpec;

// N must be written at the call, as in rows_of<1>, because it cannot be deduced from a braced
// list.
template <std::size_t N>
std::vector<HookRow> rows_of(std::string_view type, const std::array<HookRowSpec, N>& specs) {
    return adapter::make_hook_rows(type, specs);
}

class HookRowsStandIn : public adapter::AgentAdapter {
  public:
    HookRowsStandIn(std::string name, std::function<std::optional<HookRow>()> session_start,
                    std::function<std::vector<HookRow>()> hook_configs)
        : AgentAdapter({.name = std::move(name)}),
          session_start_(std::move(session_start)),
          hook_configs_(std::move(hook_configs)) {}

    std::optional<HookRow> get_session_start_config() const override {
        // An empty function means the agent declares no separate session start row.
        return session_start_ ? session_start_() : std::nullopt;
    }
    // Unlike session_start_, this function is called without a test, so it must be set: calling an
    // empty std::function throws.
    std::vector<HookRow> get_hook_configs() const override { return hook_configs_(); }

  private:
    std::function<std::optional<HookRow>()> session_start_;
    std::function<std::vector<HookRow>()> hook_configs_;
};

}  // namespace

std::vector<HookRow> gemini_cli_hook_configs() {
    return rows_of<1>(
        "gemini-hook",
        {{{"SessionStart", "", std::nullopt,
           "tavrin rules context --phase session_start --event SessionStart --agent gemini-cli",
           "session_start"}}});
}

std::unique_ptr<adapter::AgentAdapter> make_gemini_cli_stand_in() {
    // The nullptr becomes an empty session start function, so the SessionStart row is reachable
    // only through get_hook_configs.
    return std::make_unique<HookRowsStandIn>("gemini-cli", nullptr, gemini_cli_hook_configs);
}

}  // namespace tavrin::hook_row_tables
