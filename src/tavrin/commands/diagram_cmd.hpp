#pragma once
// The `diagram` group and `diagram show`: the cached diagram geometry (and, for the data-flow
// view, the cached state's data flows) projected onto the DiagramData contract line that the
// desktop app's diagram canvas reads. No layout is computed here: a diagram without geometry is
// reported as such.

#include <string_view>

#include "tavrin/commands/common/json_contract.hpp"
#include "tavrin/utils/value.hpp"

namespace CLI {
class App;
}  // namespace CLI

namespace tavrin::diagram_cmd {

inline constexpr std::string_view ARCHITECTURE_MODE = "architecture";
inline constexpr std::string_view DATA_FLOW_MODE = "data-flow";

// DiagramData for the cached diagram `diagram` in `mode`; `data_flows` is the state's
// data_flows section (read only in the data-flow mode). Entries that are not mappings are
// skipped. A value the contract refuses, or a document part of a shape with no settled reading
// (metadata or elements that are not a mapping, connections or steps that are neither a
// sequence, a mapping nor a text, a non-mapping index asked to resolve a step), raises
// json_contract::ValidationError naming the element or key.
json_contract::Model project_diagram(const Map& diagram, std::string_view mode,
                                     const Value& data_flows);

// `diagram show MODE --json`: reads the cache, fills a missing artifact once, prints one line.
void show(std::string_view mode, bool as_json);

// Adds the `diagram` group to the command-line root.
void register_group(CLI::App& root);

}  // namespace tavrin::diagram_cmd
