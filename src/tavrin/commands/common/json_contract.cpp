/*
 * Checks values against a static table of models and prints the result as JSON for the contract
 * output. build picks a model's row by its id, build_fields walks the declared fields, and
 * validate checks each value, going back into build_fields for nested models. The first mismatch
 * throws a ValidationError whose text begins with the path to the value, so no half-built model
 * comes out. Results are stored under JSON keys, while Model is read by field name. contract_line
 * puts the finished data in a versioned envelope and emit writes it.
 */
#include "tavrin/commands/common/json_contract.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <optional>
#include <span>
#include <utility>

#include "tavrin/utils/json.hpp"

namespace tavrin::json_contract {
namespace {

// ---- The field table ------------------------------------------------------------------------

enum class Kind : std::uint8_t {
    text,
    integer,
    real,
    boolean,
    json_map,     // a free-form JSON object
    map_or_list,  // a free-form JSON object or array
    scope_id,     // an integer or a text, kept as given
    list,         // of `element`
    map_of,       // text keys to `element`
    model,        // the model `model`
    model_list,   // a list of the model `model`
};

// Which of the last two members counts depends on kind: element serves list and map_of, model
// serves model and model_list.
struct Type {
    Kind kind;
    bool nullable = false;
    // Not owned; it has to point at a constant that outlives the tables.
    const Type* element = nullptr;
    // For the other kinds Session is only a filler that validate does not read.
    ModelId model = ModelId::Session;
};

// Applies only when the input lacks the field. A null that is given goes to validation instead and
// is refused unless the type is nullable.
enum class Default : std::uint8_t {
    required,
    null,
    empty_text,
    active,  // the text "active"
    zero,
    yes,
    no,
    empty_list,
    empty_map,
};

// Errors call a field by name, output uses key(): rule_type is printed as ruleType, while a field
// without a JSON key keeps its name.
struct Field {
    std::string_view name;
    Type type;
    Default fallback;
    std::string_view json_key = {};  // empty: the field name
    std::string_view key() const { return json_key.empty() ? name : json_key; }
};

struct ModelSpec {
    // Has to equal the row's position in MODELS, because spec_of uses it as an index.
    ModelId id;
    std::string_view name;
    std::span<const Field> fields;
    std::optional<ModelId> base = std::nullopt;
    // The context-item family: extra input members are kept and printed, and a field may be
    // given under its JSON key as well as under its name.
    bool open = false;
    // ImpactData: each list under affected_elements is sorted before validation.
    bool sorts_affected_elements = false;
};

// These are named constants rather than temporaries because the list and map types further down
// keep the addresses of TEXT, MAP and LIST_OF_TEXTS.
constexpr Type TEXT{Kind::text};
constexpr Type TEXT_OR_NULL{Kind::text, true};
constexpr Type INTEGER{Kind::integer};
constexpr Type INTEGER_OR_NULL{Kind::integer, true};
constexpr Type REAL{Kind::real};
constexpr Type BOOLEAN{Kind::boolean};
constexpr Type MAP{Kind::json_map};
constexpr Type MAP_OR_NULL{Kind::json_map, true};
constexpr Type MAP_LIST_OR_NULL{Kind::map_or_list, true};
constexpr Type SCOPE_ID{Kind::scope_id, true};
constexpr Type LIST_OF_TEXTS{Kind::list, false, &TEXT};
constexpr Type LIST_OF_MAPS{Kind::list, false, &MAP};
constexpr Type LIST_OF_MAPS_OR_NULL{Kind::list, true, &MAP};
// Two steps of nesting: {"api": ["a", "b"]} is checked as a map, then as a list, then text by
// text.
constexpr Type MAP_OF_TEXT_LISTS{Kind::map_of, false, &LIST_OF_TEXTS};
constexpr Type MAP_OF_MAPS{Kind::map_of, false, &MAP};

// Nested models are referred to by id and looked up during validation, so a field table does not
// depend on where the other model's row stands.
constexpr Type model(ModelId id) { return {Kind::model, false, nullptr, id}; }
constexpr Type model_or_null(ModelId id) { return {Kind::model, true, nullptr, id}; }
constexpr Type list_of(ModelId id) { return {Kind::model_list, false, nullptr, id}; }

using enum ModelId;
using D = Default;

constexpr Field SESSION[] = {
    {"slug", TEXT, D::required},
    {"agent", TEXT_OR_NULL, D::null},
    {"session_id", TEXT_OR_NULL, D::null},
    {"head", TEXT_OR_NULL, D::null},
    {"chain_verified", BOOLEAN, D::required},
    {"updated_at", TEXT_OR_NULL, D::null},
};
constexpr Field SESSION_LIST_DATA[] = {{"sessions", list_of(Session), D::required}};
constexpr Field PROCESS_LEDGER[] = {
    {"records", INTEGER, D::required},
    {"head", TEXT_OR_NULL, D::null},
    {"chain_verified", BOOLEAN, D::required},
};
constexpr Field PROCESS_DATA[] = {
    {"has_ledger", BOOLEAN, D::required},
    {"tier", TEXT_OR_NULL, D::null},
    {"slug", TEXT_OR_NULL, D::null},
    {"ledger", model_or_null(ProcessLedger), D::null},
    {"milestones", LIST_OF_MAPS, D::empty_list},
    {"review_rounds", INTEGER_OR_NULL, D::null},
    {"tests", LIST_OF_MAPS_OR_NULL, D::null},
    {"spec", MAP_OR_NULL, D::null},
};
constexpr Field IMPACT_DATA[] = {
    {"affected_elements", MAP_OF_TEXT_LISTS, D::required},
    {"applicable_rules", MAP_OF_MAPS, D::required},
    {"unmapped_files", LIST_OF_TEXTS, D::required},
    {"has_map", BOOLEAN, D::required},
};
constexpr Field PROJECT_SUMMARY[] = {
    {"id", INTEGER, D::required},
    {"title", TEXT, D::empty_text},
    {"description", TEXT, D::empty_text},
    {"active", BOOLEAN, D::yes},
    {"github_owner", TEXT_OR_NULL, D::null},
    {"github_repo", TEXT_OR_NULL, D::null},
    {"github_branch", TEXT_OR_NULL, D::null},
};
constexpr Field PROJECT_LIST_DATA[] = {{"projects", list_of(ProjectSummary), D::required}};
// project_id is required and nullable at once: the caller has to give it, but may give null.
constexpr Field PROJECT_SHOW_DATA[] = {
    {"project_id", INTEGER_OR_NULL, D::required},
    {"project_name", TEXT_OR_NULL, D::null},
    {"api_url", TEXT, D::required},
};
constexpr Field PROJECT_METADATA_DATA[] = {
    {"project_id", INTEGER, D::required},  {"title", TEXT, D::empty_text},
    {"active", BOOLEAN, D::yes},           {"github_connected", BOOLEAN, D::no},
    {"team", MAP_OR_NULL, D::null},        {"subscription", MAP_OR_NULL, D::null},
    {"automations", MAP_OR_NULL, D::null},
};
constexpr Field PERSONAL_COUNTS[] = {
    {"rules", INTEGER, D::zero},
    {"memories", INTEGER, D::zero},
    {"skills", INTEGER, D::zero},
};
constexpr Field CONNECTED_INFO[] = {
    {"team", TEXT_OR_NULL, D::null},
    {"tier", TEXT_OR_NULL, D::null},
};
constexpr Field CONTEXT_STATUS_DATA[] = {
    {"mode", TEXT, D::required},
    {"personal_counts", model(PersonalCounts), D::required},
    {"connected", model_or_null(ConnectedInfo), D::null},
};
constexpr Field SESSION_SHOW_DATA[] = {
    {"available", BOOLEAN, D::required},      {"agent", TEXT_OR_NULL, D::null},
    {"session_id", TEXT_OR_NULL, D::null},    {"session_source", TEXT_OR_NULL, D::null},
    {"facts", MAP_OR_NULL, D::null},          {"process", MAP_OR_NULL, D::null},
    {"shipped", LIST_OF_MAPS, D::empty_list}, {"impact", MAP_OR_NULL, D::null},
    {"reason", TEXT_OR_NULL, D::null},
};
// Base of the rule, memory and skill items. The JSON key is spelled out even where it equals the
// name; key() gives the same text either way.
constexpr Field CONTEXT_OWNED_ITEM[] = {
    {"id", TEXT, D::required, "id"},
    {"owning_scope", TEXT, D::required, "owningScope"},
    {"scope_id", SCOPE_ID, D::null, "scopeId"},
    {"status", TEXT, D::active, "status"},
    {"metadata", MAP, D::empty_map, "metadata"},
};
// Input may spell a field either way, for example applies_at or appliesAt, and the output uses the
// second form.
constexpr Field RULE_ITEM[] = {
    {"rule_type", TEXT, D::required, "ruleType"},
    {"name", TEXT, D::required, "name"},
    {"description", TEXT, D::empty_text, "description"},
    {"rationale", TEXT_OR_NULL, D::null, "rationale"},
    {"command_pattern", TEXT_OR_NULL, D::null, "commandPattern"},
    {"enforcement", TEXT_OR_NULL, D::null, "enforcement"},
    {"applies_at", LIST_OF_TEXTS, D::empty_list, "appliesAt"},
    {"applicable_file_patterns", LIST_OF_TEXTS, D::empty_list, "applicableFilePatterns"},
    {"check_type", TEXT_OR_NULL, D::null, "checkType"},
};
constexpr Field RULES_DATA[] = {{"rules", list_of(RuleItem), D::required}};
constexpr Field MEMORY_ITEM[] = {
    {"key", TEXT, D::required},
    {"content", TEXT, D::empty_text},
};
constexpr Field MEMORIES_DATA[] = {
    {"memories", list_of(MemoryItem), D::required},
    {"facets", MAP, D::empty_map},
};
constexpr Field SKILL_ITEM[] = {
    {"slug", TEXT, D::required},
    {"content", TEXT, D::empty_text},
    {"enabled", BOOLEAN, D::yes},
};
constexpr Field SKILLS_DATA[] = {{"skills", list_of(SkillItem), D::required}};
constexpr Field CONTEXT_MUTATION_DATA[] = {
    {"primitive", TEXT, D::required},
    {"operation", TEXT, D::required},
    {"item", MAP, D::required},
};
constexpr Field SPEC_SUMMARY[] = {
    {"domain", TEXT, D::required},
    {"updated_at", TEXT_OR_NULL, D::null},
};
// Given only available as false, the built model also holds an empty specs list and a null reason.
constexpr Field SPEC_LIST_DATA[] = {
    {"available", BOOLEAN, D::required},
    {"specs", list_of(SpecSummary), D::empty_list},
    {"reason", TEXT_OR_NULL, D::null},
};
constexpr Field CANONICAL_DOC_DATA[] = {
    {"available", BOOLEAN, D::required}, {"name", TEXT, D::required},
    {"content", TEXT_OR_NULL, D::null},  {"updated_at", TEXT_OR_NULL, D::null},
    {"reason", TEXT_OR_NULL, D::null},
};
constexpr Field SPEC_SHOW_DATA[] = {
    {"available", BOOLEAN, D::required}, {"domain", TEXT, D::required},
    {"content", TEXT_OR_NULL, D::null},  {"updated_at", TEXT_OR_NULL, D::null},
    {"reason", TEXT_OR_NULL, D::null},
};
constexpr Field STATE_CATEGORY_DATA[] = {
    {"available", BOOLEAN, D::required},
    {"category", TEXT, D::required},
    {"data", MAP_LIST_OR_NULL, D::null},
    {"reason", TEXT_OR_NULL, D::null},
};
// Both numbers are required, so a position is complete or, through the nullable type in
// DiagramElement, null; x given as 3 is stored as 3.0.
constexpr Field DIAGRAM_POSITION[] = {{"x", REAL, D::required}, {"y", REAL, D::required}};
constexpr Field DIAGRAM_DIMENSIONS[] = {
    {"width", REAL, D::required},
    {"height", REAL, D::required},
};
constexpr Field DIAGRAM_ELEMENT[] = {
    {"slug", TEXT, D::required},
    {"name", TEXT_OR_NULL, D::null},
    {"type", TEXT_OR_NULL, D::null},
    {"position", model_or_null(DiagramPosition), D::null},
    {"dimensions", model_or_null(DiagramDimensions), D::null},
    {"parent", TEXT_OR_NULL, D::null},
    {"is_boundary", BOOLEAN, D::no},
};
constexpr Field DIAGRAM_CONNECTION[] = {
    {"source", TEXT, D::required},
    {"target", TEXT, D::required},
    {"type", TEXT, D::required},
    {"protocol", TEXT_OR_NULL, D::null},
};
constexpr Field DIAGRAM_FLOW_STEP[] = {
    {"element", TEXT_OR_NULL, D::null},
    {"raw_element", TEXT_OR_NULL, D::null},
    {"description", TEXT_OR_NULL, D::null},
};
constexpr Field DIAGRAM_FLOW[] = {
    {"name", TEXT, D::required},
    {"steps", list_of(DiagramFlowStep), D::empty_list},
};
constexpr Field DIAGRAM_DATA[] = {
    {"available", BOOLEAN, D::required},
    {"mode", TEXT, D::required},
    {"geometry_available", BOOLEAN, D::no},
    {"elements", list_of(DiagramElement), D::empty_list},
    {"connections", list_of(DiagramConnection), D::empty_list},
    {"flows", list_of(DiagramFlow), D::empty_list},
    {"reason", TEXT_OR_NULL, D::null},
};
constexpr Field WORKSPACE[] = {
    {"path", TEXT, D::required},
    {"project_id", TEXT_OR_NULL, D::null},
};
constexpr Field WORKSPACE_LIST_DATA[] = {{"workspaces", list_of(Workspace), D::required}};

// Indexed by ModelId; the static_assert below keeps the order honest.
constexpr std::array<ModelSpec, 35> MODELS{{
    {Session, "Session", SESSION},
    {SessionListData, "SessionListData", SESSION_LIST_DATA},
    {ProcessLedger, "ProcessLedger", PROCESS_LEDGER},
    {ProcessData, "ProcessData", PROCESS_DATA},
    {ImpactData, "ImpactData", IMPACT_DATA, std::nullopt, false, true},
    {ProjectSummary, "ProjectSummary", PROJECT_SUMMARY},
    {ProjectListData, "ProjectListData", PROJECT_LIST_DATA},
    {ProjectShowData, "ProjectShowData", PROJECT_SHOW_DATA},
    {ProjectMetadataData, "ProjectMetadataData", PROJECT_METADATA_DATA},
    {PersonalCounts, "PersonalCounts", PERSONAL_COUNTS},
    {ConnectedInfo, "ConnectedInfo", CONNECTED_INFO},
    {ContextStatusData, "ContextStatusData", CONTEXT_STATUS_DATA},
    {SessionShowData, "SessionShowData", SESSION_SHOW_DATA},
    {ContextOwnedItem, "ContextOwnedItem", CONTEXT_OWNED_ITEM, std::nullopt, true},
    {RuleItem, "RuleItem", RULE_ITEM, ContextOwnedItem, true},
    {RulesData, "RulesData", RULES_DATA},
    {MemoryItem, "MemoryItem", MEMORY_ITEM, ContextOwnedItem, true},
    {MemoriesData, "MemoriesData", MEMORIES_DATA},
    {SkillItem, "SkillItem", SKILL_ITEM, ContextOwnedItem, true},
    {SkillsData, "SkillsData", SKILLS_DATA},
    {ContextMutationData, "ContextMutationData", CONTEXT_MUTATION_DATA},
    {SpecSummary, "SpecSummary", SPEC_SUMMARY},
    {SpecListData, "SpecListData", SPEC_LIST_DATA},
    {CanonicalDocData, "CanonicalDocData", CANONICAL_DOC_DATA},
    {SpecShowData, "SpecShowData", SPEC_SHOW_DATA},
    {StateCategoryData, "StateCategoryData", STATE_CATEGORY_DATA},
    {DiagramPosition, "DiagramPosition", DIAGRAM_POSITION},
    {DiagramDimensions, "DiagramDimensions", DIAGRAM_DIMENSIONS},
    {DiagramElement, "DiagramElement", DIAGRAM_ELEMENT},
    {DiagramConnection, "DiagramConnection", DIAGRAM_CONNECTION},
    {DiagramFlowStep, "DiagramFlowStep", DIAGRAM_FLOW_STEP},
    {DiagramFlow, "DiagramFlow", DIAGRAM_FLOW},
    {DiagramData, "DiagramData", DIAGRAM_DATA},
    {Workspace, "Workspace", WORKSPACE},
    {WorkspaceListData, "WorkspaceListData", WORKSPACE_LIST_DATA},
}};

// Catches a swapped row and also a missing one: with fewer than 35 rows the tail is
// value-initialised to id 0, which cannot match its position.
constexpr bool models_in_id_order() {
    for (std::size_t i = 0; i < MODELS.size(); ++i)
        if (static_cast<std::size_t>(MODELS[i].id) != i) return false;
    return true;
}
static_assert(models_in_id_order(), "MODELS must list the models in ModelId order");

// Plain indexing, which is right only because the assertion above ties each row to its id.
const ModelSpec& spec_of(ModelId id) { return MODELS[static_cast<std::size_t>(id)]; }

// The declared fields of a model, base fields first.
std::vector<const Field*> fields_of(const ModelSpec& spec) {
    std::vector<const Field*> fields;
    // Follows the chain of bases to its end. MemoryItem gets the 5 fields of ContextOwnedItem and
    // then its own 2, so 7 in all.
    if (spec.base) fields = fields_of(spec_of(*spec.base));
    // The pointers stay valid after the return because the field tables are static.
    for (const Field& field : spec.fields) fields.push_back(&field);
    return fields;
}

Value default_value(const Field& field) {
    switch (field.fallback) {
        case Default::empty_text:
            return Value("");
        case Default::active:
            return Value("active");
        case Default::zero:
            return Value(0);
        case Default::yes:
            return Value(true);
        case Default::no:
            return Value(false);
        case Default::empty_list:
            return Value(List{});
        case Default::empty_map:
            return Value(Map{});
        // build_fields fails on a missing required field before it asks for a default, so from
        // there only null ends up here.
        case Default::required:
        case Default::null:
            break;
    }
    return Value();
}

// ---- Validation -----------------------------------------------------------------------------

[[noreturn]] void fail(const std::string& path, std::string_view problem) {
    // Gives texts such as "ProcessData.ledger.records: field required".
    throw ValidationError(path + ": " + std::string(problem));
}

[[noreturn]] void wrong_type(const std::string& path, std::string_view expected,
                             const Value& value) {
    fail(path, "expected " + std::string(expected) + ", got " + std::string(value.type_name()));
}

// Declared ahead because validate and build_fields call each other for nested models.
Map build_fields(const ModelSpec& spec, const Map& values, const std::string& path);

// Returns the value to store, which can differ from the input: integers become reals where a real
// is due, and nested models come back with defaults filled in and keys renamed.
Value validate(const Type& type, const Value& value, const std::string& path) {
    // Null is settled first, so the type checks below do not meet it; fail does not return.
    if (value.is_null()) {
        if (type.nullable) return value;
        fail(path, "may not be null");
    }
    switch (type.kind) {
        case Kind::text:
            if (!value.is_string()) wrong_type(path, "text", value);
            return value;
        case Kind::integer:
            if (!value.is_int()) wrong_type(path, "integer", value);
            return value;
        case Kind::real:
            // An integer is accepted for a real and converted, so 3 and 3.0 are stored as the same
            // type.
            if (value.is_int()) return Value(static_cast<double>(value.as_int()));
            if (!value.is_float()) wrong_type(path, "real", value);
            // JSON has no form for NaN or an infinity, so they are refused like a missing number.
            if (!std::isfinite(value.as_float())) fail(path, "expected a finite real");
            return value;
        case Kind::boolean:
            if (!value.is_bool()) wrong_type(path, "boolean", value);
            return value;
        case Kind::json_map:
            if (!value.is_map()) wrong_type(path, "map", value);
            return value;
        case Kind::map_or_list:
            if (!value.is_map() && !value.is_list()) wrong_type(path, "map or list", value);
            return value;
        case Kind::scope_id:
            if (!value.is_int() && !value.is_string()) wrong_type(path, "integer or text", value);
            return value;
        case Kind::list:
        case Kind::model_list: {
            if (!value.is_list()) wrong_type(path, "list", value);
            // A list of models is handled as a list whose element is one non-null model, so a null
            // inside it is refused.
            const Type element = type.kind == Kind::list ? *type.element : model(type.model);
            List out;
            // The index goes into the path, so a bad third element is reported under
            // "DiagramData.elements[2]".
            for (std::size_t i = 0; i < value.as_list().size(); ++i)
                out.push_back(
                    validate(element, value.as_list()[i], path + "[" + std::to_string(i) + "]"));
            return out;
        }
        case Kind::map_of: {
            if (!value.is_map()) wrong_type(path, "map", value);
            Map out;
            for (const auto& [key, member] : value.as_map())
                out.set(key, validate(*type.element, member, path + "[" + key + "]"));
            return out;
        }
        case Kind::model:
            if (!value.is_map()) wrong_type(path, spec_of(type.model).name, value);
            // The path of the outer field is passed on, so errors inside the nested model keep the
            // full way from the outermost one.
            return build_fields(spec_of(type.model), value.as_map(), path);
    }
    // Each kind returns or throws above; this line only gives the function a return on every path.
    return value;
}

// Each list under affected_elements, sorted by code point; other values are left to type
// validation.
Map with_sorted_affected_elements(const Map& values, const std::string& path) {
    const Value* elements = values.find("affected_elements");
    // A missing or wrongly typed field is passed on as it is, so build_fields reports it in the
    // usual way.
    if (elements == nullptr || !elements->is_map()) return values;
    Map sorted;
    for (const auto& [key, members] : elements->as_map()) {
        const std::string member_path = path + ".affected_elements[" + key + "]";
        // Checked here and not left to validate, because the copy and the sort below need a list
        // of texts.
        if (!members.is_list()) wrong_type(member_path, "a collection of texts", members);
        List list = members.as_list();
        for (const Value& member : list)
            if (!member.is_string()) wrong_type(member_path, "texts", member);
        // Comparing UTF-8 bytes gives code point order, so "Z" comes before "a".
        std::sort(list.begin(), list.end(),
                  [](const Value& a, const Value& b) { return a.as_string() < b.as_string(); });
        sorted.set(key, std::move(list));
    }
    Map out = values;
    out.set("affected_elements", std::move(sorted));
    return out;
}

// The input value of a field: under its JSON key (open models only) or its name.
const Value* input_of(const ModelSpec& spec, const Field& field, const Map& values) {
    // The JSON key wins when both are given: with ruleType and rule_type present, the second is
    // ignored.
    if (spec.open && !field.json_key.empty())
        if (const Value* aliased = values.find(field.json_key)) return aliased;
    return values.find(field.name);
}

bool is_declared_input(const std::vector<const Field*>& fields, std::string_view key) {
    return std::any_of(fields.begin(), fields.end(), [&](const Field* field) {
        // Both spellings count as declared, so the one input_of passed over is not copied out as
        // an extra member.
        return field->name == key || field->json_key == key;
    });
}

Map build_fields(const ModelSpec& spec, const Map& given, const std::string& path) {
    // Sorting comes first, so both validation and the output see the sorted lists.
    const Map values =
        spec.sorts_affected_elements ? with_sorted_affected_elements(given, path) : given;
    const auto fields = fields_of(spec);
    Map out;
    // Walks the declared fields rather than the input, so a missing field is noticed and the
    // output follows the table's order, whatever order was given.
    for (const Field* field : fields) {
        // Uses the field name even when the input used the JSON key, so the error reads
        // RuleItem.rule_type.
        const std::string field_path = path + "." + std::string(field->name);
        const Value* value = input_of(spec, *field, values);
        if (value == nullptr) {
            if (field->fallback == Default::required) fail(field_path, "field required");
            // Writes the default out, so each declared field is present in the result; Model's
            // operator[] relies on that.
            out.set(std::string(field->key()), default_value(*field));
        } else {
            out.set(std::string(field->key()), validate(field->type, *value, field_path));
        }
    }
    // Extra members go after the declared ones without a type check. Models that are not open drop
    // unknown input silently.
    if (spec.open) {
        for (const auto& [key, value] : values)
            if (!is_declared_input(fields, key)) out.set(key, value);
    }
    return out;
}

}  // namespace

std::string_view Model::name() const { return spec_of(id_).name; }

// Takes the field name, not the JSON key: "rule_type" finds the value stored under ruleType, while
// "ruleType" gives the null value.
const Value& Model::operator[](std::string_view field) const {
    // Static because the function returns a reference, which has to outlive the call.
    static const Value missing;
    for (const Field* declared : fields_of(spec_of(id_)))
        if (declared->name == field) return *data_.find(declared->key());
    return missing;
}

Model build(ModelId id, const Map& values) {
    const ModelSpec& spec = spec_of(id);
    return Model(id, build_fields(spec, values, std::string(spec.name)));
}

std::string contract_line(const Model& data) {
    const Map envelope{{"v", Value(CONTRACT_VERSION)}, {"data", Value(data.dump())}};
    // The compact layout keeps the document on one line, and non-ASCII characters go out as
    // escapes, so the line end added here closes the line.
    return json::dump(envelope, {.layout = json::Layout::compact, .ensure_ascii = true}) + "\n";
}

void emit(const Model& data) {
    // The whole line is built before anything is written, so a failure while building leaves
    // standard output untouched.
    const std::string line = contract_line(data);
    std::cout << line << std::flush;
}

// Prints the value as given, with neither the model check nor the versioned envelope.
void print_answer(const Value& answer) {
    std::cout << json::dump(answer, {.layout = json::Layout::indented, .indent = 2}) << "\n"
              << std::flush;
}

}  // namespace tavrin::json_contract
