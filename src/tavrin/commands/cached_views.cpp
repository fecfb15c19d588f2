#include "tavrin/commands/cached_views.hpp"

#include <string>

#include "tavrin/display/output.hpp"
#include "tavrin/services/accounts.hpp"
#include "tavrin/utils/errors.hpp"

namespace tavrin::cached_views {

std::optional<std::int64_t> local_project_id(const Map& config) {
    const Value* id = config.find("project_id");
    if (id == nullptr) return std::nullopt;
    const std::optional<std::int64_t> value = accounts::numeric_project_id(*id);
    return value && *value != 0 ? value : std::nullopt;
}

std::optional<std::int64_t> require_project(const Map& config, bool fatal) {
    if (auto id = local_project_id(config)) return id;
    const std::string message =
        "No project linked to this repository. Run [bold]tavrin "
        "setup[/bold] or [bold]tavrin project create[/bold] first.";
    if (!fatal) {
        output::info(message);
        return std::nullopt;
    }
    output::error(message);
    throw errors::Exit(1);
}

}  // namespace tavrin::cached_views
