// The diagram command: the projection of the cached diagram onto DiagramData, and
// `diagram show`, which reads the cache first and fills a missing artifact once.

#include "tavrin/commands/diagram_cmd.hpp"

#include <CLI/CLI.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "tavrin/commands/common/group_help.hpp"
#include "tavrin/core/invocation_context.hpp"
#include "tavrin/services/context_cache/cache_readers.hpp"
#include "tavrin/services/context_cache/hydrate.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/repository_files.hpp"

namespace tavrin::diagram_cmd {

namespace {

namespace fs = std::filesystem;
using json_contract::ModelId;
using json_contract::ValidationError;

constexpr const char* GROUP_FOOTER = R"(Examples:
    tavrin diagram show architecture --json
    tavrin diagram show data-flow --json
)";

const Map EMPTY_MAP;

[[noreturn]] void refuse_shape(const std::string& where, std::string_view expected,
                               const Value& value) {
    throw ValidationError(where + ": expected " + std::string(expected) + ", got " +
                          std::string(value.type_name()));
}

// A section that counts as true must be a mapping; one that does not reads as empty.
const Map& mapping_section(const Value& value, const std::string& where) {
    if (!value.truthy()) return EMPTY_MAP;
    if (!value.is_map()) refuse_shape(where, "a mapping", value);
    return value.as_map();
}

// The mapping items of a sequence, in order. A mapping or a text yields no items; anything else
// that counts as true has no settled reading.
template <typename Visit>
void for_each_mapping_item(const Value& value, const std::string& where, Visit visit) {
    if (!value.truthy() || value.is_map() || value.is_string()) return;
    if (!value.is_list()) refuse_shape(where, "a sequence", value);
    for (const Value& item : value.as_list())
        if (item.is_map()) visit(item.as_map());
}

// Builds one record, naming the document part `where` when the contract refuses a value.
template <typename Build>
json_contract::Model naming(const std::string& where, Build build) {
    try {
        return build();
    } catch (const ValidationError& error) {
        throw ValidationError(where + ": " + error.what());
    }
}

// A position or dimensions record when `value` is a mapping holding both keys; null otherwise.
Value geometry(const Value& value, ModelId id, std::string_view first, std::string_view second) {
    if (!value.is_map() || !value.as_map().contains(first) || !value.as_map().contains(second))
        return Value();
    const Map& record = value.as_map();
    return json_contract::build(
        id, Map{{std::string(first), record[first]}, {std::string(second), record[second]}});
}

Value text_or_null(const Value& value) { return value.is_string() ? value : Value(); }

List project_elements(const Map& document) {
    List elements;
    for (const auto& member : mapping_section(document["elements"], "elements")) {
        const std::string& slug = member.first;
        const Value& entry = member.second;
        if (!entry.is_map()) continue;
        const Map& element = entry.as_map();
        elements.push_back(naming("elements." + slug, [&] {
            return json_contract::build(
                ModelId::DiagramElement,
                Map{{"slug", slug},
                    {"name", text_or_null(element["name"])},
                    {"type", text_or_null(element["type"])},
                    {"position", geometry(element["position"], ModelId::DiagramPosition, "x", "y")},
                    {"dimensions", geometry(element["dimensions"], ModelId::DiagramDimensions,
                                            "width", "height")},
                    {"parent", element["parent"]},
                    {"is_boundary", element["is_boundary"].truthy()}});
        }));
    }
    return elements;
}

List project_connections(const Map& document) {
    List connections;
    std::size_t index = 0;
    for_each_mapping_item(document["connections"], "connections", [&](const Map& item) {
        connections.push_back(naming("connections[" + std::to_string(index++) + "]", [&] {
            return json_contract::build(ModelId::DiagramConnection,
                                        Map{{"source", item.value_or("source", "")},
                                            {"target", item.value_or("target", "")},
                                            {"type", item.value_or("type", "")},
                                            {"protocol", item["protocol"]}});
        }));
    });
    return connections;
}

// The diagram element a step's text reference resolves to; null for anything else.
Value resolve_step(const Value& element_index, const Value& raw_element) {
    if (!raw_element.is_string()) return Value();
    const Map& index = mapping_section(element_index, "data_flow_element_index");
    const Value* resolved = index.find(raw_element.as_string());
    return resolved ? *resolved : Value();
}

List project_flows(const Map& document, const Value& data_flows) {
    List flows;
    if (!data_flows.is_map()) return flows;
    const Value& element_index = document["data_flow_element_index"];
    for (const auto& flow : data_flows.as_map()) {
        const std::string& name = flow.first;
        const Value& entry = flow.second;
        if (!entry.is_map()) continue;
        const std::string where = "data_flows." + name;
        List steps;
        std::size_t position = 0;
        for_each_mapping_item(entry.as_map()["steps"], where + ".steps", [&](const Map& step) {
            const std::string step_where = where + ".steps[" + std::to_string(position++) + "]";
            steps.push_back(naming(step_where, [&] {
                return json_contract::build(
                    ModelId::DiagramFlowStep,
                    Map{{"element", resolve_step(element_index, step["element"])},
                        {"raw_element", step["element"]},
                        {"description", step["description"]}});
            }));
        });
        flows.push_back(naming(where, [&] {
            return json_contract::build(ModelId::DiagramFlow,
                                        Map{{"name", name}, {"steps", steps}});
        }));
    }
    return flows;
}

json_contract::Model no_analysis(std::string_view mode) {
    return json_contract::build(
        ModelId::DiagramData,
        Map{{"available", false}, {"mode", std::string(mode)}, {"reason", "no_analysis"}});
}

// The state's data_flows, filled once when there is no state file at all.
Value cached_data_flows(const repository_files::RepositoryFiles& files) {
    context_cache::StateCategory flows = context_cache::read_state_category(files, "data_flows");
    if (!flows.cache_present &&
        context_cache::hydrate_declarative_cache(
            files, invocation_context::repository_config(files.root()), "tavrinstate"))
        flows = context_cache::read_state_category(files, "data_flows");
    return std::move(flows.value);
}

}  // namespace

json_contract::Model project_diagram(const Map& diagram, std::string_view mode,
                                     const Value& data_flows) {
    const bool geometry_available =
        mapping_section(diagram["metadata"], "metadata")["geometry_available"].truthy();
    List elements = project_elements(diagram);
    List connections = project_connections(diagram);
    List flows = mode == DATA_FLOW_MODE ? project_flows(diagram, data_flows) : List{};
    return json_contract::build(
        ModelId::DiagramData,
        Map{{"available", true},
            {"mode", std::string(mode)},
            {"geometry_available", geometry_available},
            {"elements", std::move(elements)},
            {"connections", std::move(connections)},
            {"flows", std::move(flows)},
            {"reason", geometry_available ? Value() : Value("geometry_unavailable")}});
}

void show(std::string_view mode, bool as_json) {
    if (!as_json) throw errors::UsageError("tavrin diagram show currently requires --json.");
    const fs::path root = invocation_context::require_repository_root();
    const repository_files::RepositoryFiles files(root);
    std::optional<Map> diagram = context_cache::read_diagram(files);
    if (!diagram && context_cache::hydrate_declarative_cache(
                        files, invocation_context::repository_config(root), "tavrindiagram"))
        diagram = context_cache::read_diagram(files);
    if (!diagram) return json_contract::emit(no_analysis(mode));
    const Value data_flows = mode == DATA_FLOW_MODE ? cached_data_flows(files) : Value();
    try {
        json_contract::emit(project_diagram(*diagram, mode, data_flows));
    } catch (const ValidationError& error) {
        throw errors::CommandError(error.what());
    }
}

}  // namespace tavrin::diagram_cmd

namespace tavrin::diagram_cmd {

void register_group(CLI::App& root) {
    CLI::App* group = root.add_subcommand("diagram", "Show diagram geometry projections.");
    group->footer(diagram_cmd::GROUP_FOOTER);
    group->require_subcommand(0, 1);
    group_help::print_when_bare(*group);
    struct Args {
        std::string mode;
        bool as_json = false;
    };
    auto args = std::make_shared<Args>();
    CLI::App* show = group->add_subcommand(
        "show",
        "Display the graph for MODE (architecture or data-flow).\n\n"
        "Currently JSON-only (--json is required) \u2014 this command exists to feed\n"
        "the desktop cockpit's diagram canvas, which is the sole consumer.");
    show->add_option("MODE", args->mode)
        ->required()
        ->check(CLI::IsMember({std::string(diagram_cmd::ARCHITECTURE_MODE),
                               std::string(diagram_cmd::DATA_FLOW_MODE)}));
    show->add_flag("--json", args->as_json, "Emit the versioned diagram contract (for tooling).");
    show->callback([args] { diagram_cmd::show(args->mode, args->as_json); });
}

}  // namespace tavrin::diagram_cmd
