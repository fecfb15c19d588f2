#include "tavrin/commands/cached_views.hpp"

#include <charconv>
#include <cmath>
#include <string>

#include "tavrin/display/output.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::cached_views {
namespace {

std::optional<std::int64_t> whole_number(const Value& id) {
    if (id.is_int()) return id.as_int();
    if (id.is_float()) {
        const double value = id.as_float();
        if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 9.0e18)
            return static_cast<std::int64_t>(value);
        return std::nullopt;
    }
    if (!id.is_string()) return std::nullopt;
    std::string_view digits = text::strip(id.as_string());
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::int64_t> local_project_id(const Map& config) {
    const Value* id = config.find("project_id");
    if (id == nullptr) return std::nullopt;
    const std::optional<std::int64_t> value = whole_number(*id);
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
