#pragma once
// The hook rows of the agents whose adapters are not written yet (Gemini CLI),
// one small table per agent, and for each a registry stand-in: an adapter with the base's
// defaults that declares only those rows, so the hook installer finds them where it
// finds every agent's rows. When an agent's adapter is written, it takes over its table, its
// factory replaces the stand-in's in the registry, and the stand-in goes.

#include <memory>
#include <optional>
#include <vector>

#include "tavrin/agents/adapter.hpp"

namespace tavrin::hook_row_tables {

std::vector<adapter::HookRow> gemini_cli_hook_configs();

std::unique_ptr<adapter::AgentAdapter> make_gemini_cli_stand_in();

}  // namespace tavrin::hook_row_tables
