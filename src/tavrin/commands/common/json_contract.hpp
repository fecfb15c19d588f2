#pragma once
// The versioned JSON contract of the `--json` producers: one compact, ASCII-only line
// {"v": CONTRACT_VERSION, "data": MODEL} where MODEL is one of the contract models below,
// dumped with every field in declaration order, nulls and defaults included.
//
// The models are declared once, in a field table (name, JSON key, type, default) that drives
// both construction and dumping. Versioning: adding a model, or a field with a default, keeps
// CONTRACT_VERSION; removing or renaming a field or key, changing a type, or making an
// optional field required increments it.

#include <stdexcept>
#include <string>
#include <string_view>

#include "tavrin/utils/value.hpp"

namespace tavrin::json_contract {

inline constexpr int CONTRACT_VERSION = 1;

enum class ModelId {
    Session,
    SessionListData,
    ProcessLedger,
    ProcessData,
    ImpactData,
    ProjectSummary,
    ProjectListData,
    ProjectShowData,
    ProjectMetadataData,
    PersonalCounts,
    ConnectedInfo,
    ContextStatusData,
    SessionShowData,
    ContextOwnedItem,
    RuleItem,
    RulesData,
    MemoryItem,
    MemoriesData,
    SkillItem,
    SkillsData,
    ContextMutationData,
    SpecSummary,
    SpecListData,
    CanonicalDocData,
    SpecShowData,
    StateCategoryData,
    DiagramPosition,
    DiagramDimensions,
    DiagramElement,
    DiagramConnection,
    DiagramFlowStep,
    DiagramFlow,
    DiagramData,
    Workspace,
    WorkspaceListData,
};

// A construction that does not fit its model; the message names the model and the field
// ("SessionListData.sessions[0].slug: field required").
class ValidationError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// One validated contract model, held in its dumped form.
class Model {
  public:
    ModelId id() const { return id_; }
    std::string_view name() const;
    // Every declared field under its JSON key, in declaration order (base fields first), then
    // the extra members that the context-item family keeps.
    const Map& dump() const { return data_; }
    // A field's value by its field name (null for an unknown name).
    const Value& operator[](std::string_view field) const;
    // A model nests into another model's input as its dumped map.
    operator Value() const { return Value(data_); }

  private:
    friend Model build(ModelId id, const Map& values);
    Model(ModelId id, Map data) : id_(id), data_(std::move(data)) {}
    ModelId id_;
    Map data_;
};

// Builds a model from named values (field names; in the context-item family also the JSON
// keys). Missing fields take their defaults; a missing required field, a value of the wrong
// type or an invalid nested model raises ValidationError. An integer given for a real field
// becomes a real; a NaN or an infinity is refused. Undeclared names are dropped, except by the
// context-item family, which keeps them as extra members in the order given. A nested model may be
// given as a Model or as a map of its keys.
Model build(ModelId id, const Map& values);

// The contract line for `data`: compact, ASCII-only JSON text followed by one line feed.
// Raises when the model holds a value that has no JSON form.
std::string contract_line(const Model& data);

// Prints the contract line of `data` on standard output and flushes it; nothing is printed
// when the line cannot be built.
void emit(const Model& data);

// Prints a hosted service's answer as it came, for the commands whose --json output is that
// answer rather than a contract line: two-space indentation, ASCII escapes, keys in received
// order, then one line feed, on standard output.
void print_answer(const Value& answer);

}  // namespace tavrin::json_contract
