#pragma once
// The section names of the project state document, in canonical order. Every reader of the
// document (the state diff, the architecture index, the state views) names sections through
// these, so a section is spelt one way everywhere.

#include <array>
#include <string_view>

namespace tavrin::state_sections {

inline constexpr std::string_view ARCHITECTURE = "architecture";
inline constexpr std::string_view DATA_MODEL = "data_model";
inline constexpr std::string_view DATA_FLOWS = "data_flows";
inline constexpr std::string_view CAPABILITIES = "capabilities";
inline constexpr std::string_view TECH_STACK = "tech_stack";
inline constexpr std::string_view SURFACE_AREA = "surface_area";
inline constexpr std::string_view EXTERNAL_SERVICES = "external_services";

// The sections that map element slugs straight to entries: every section but data_model,
// whose elements sit one level down under "entities".
inline constexpr std::array<std::string_view, 6> RECORD_SECTIONS{
    ARCHITECTURE, DATA_FLOWS, CAPABILITIES, TECH_STACK, SURFACE_AREA, EXTERNAL_SERVICES};

inline constexpr std::array<std::string_view, 7> ALL_STATE_SECTIONS{
    ARCHITECTURE, DATA_MODEL,   DATA_FLOWS,       CAPABILITIES,
    TECH_STACK,   SURFACE_AREA, EXTERNAL_SERVICES};

}  // namespace tavrin::state_sections
