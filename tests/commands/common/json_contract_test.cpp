/*
 * Pins how a map becomes a validated model and then the one-line JSON document with its version
 * and data members. build() checks the input and fills in defaults, and contract_line() prints the
 * result in declaration order. Many expectations come from a real Python interpreter, which
 * serializes an equal dict literal, so escaping and number spelling are compared byte for byte;
 * those tests are skipped where no interpreter is available. Refused input is checked through the
 * exact error text instead, which names the model, the field and the kind of value found.
 */
#include "tavrin/commands/common/json_contract.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/python_oracle.hpp"

namespace tavrin::json_contract {
namespace {

// What Python's json.dumps writes for `python_literal` (a dict literal, which keeps its key
// order) with compact separators and the default ASCII escaping, plus the line feed.
std::string python_json_line(const std::string& python_literal) {
    // The literal is pasted in as source code, so it must be a Python expression with None, True
    // and False, not JSON. The doubled backslash leaves the escape for Python to read inside its
    // own quotes, while the plain "\n" ends the program's line.
    const std::string program = "import json, sys\nsys.stdout.write(json.dumps(" + python_literal +
                                ", separators=(',', ':')) + '\\n')\n";
    return test::run_python(program);
}

// Turns a refusal into text that can be compared. Input that is wrongly accepted yields "(built)",
// so the mismatch shows up in the expectation; an exception of another type is not caught here and
// fails the test.
std::string validation_error(ModelId id, const Map& values) {
    try {
        build(id, values);
    } catch (const ValidationError& error) {
        return error.what();
    }
    return "(built)";
}

struct LineCase {
    const char* name;
    ModelId id;
    Map input;
    // Holds the data member alone; the test wraps it in the versioned outer dict. Fields missing
    // from the input must be spelled out here with their defaults.
    const char* python_data;
};

TEST(ContractLine, MatchesPythonJsonForTheSameValue) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    const LineCase cases[] = {
        {"nothing set", ModelId::ConnectedInfo, {}, "{'team': None, 'tier': None}"},
        {"integer defaults",
         ModelId::PersonalCounts,
         {},
         "{'rules': 0, 'memories': 0, 'skills': 0}"},
        {"declaration order, not input order",
         ModelId::Session,
         {{"updated_at", "2026-01-02T03:04:05Z"}, {"chain_verified", true}, {"slug", "add-x"}},
         "{'slug': 'add-x', 'agent': None, 'session_id': None, 'head': None, "
         "'chain_verified': True, 'updated_at': '2026-01-02T03:04:05Z'}"},
        {"required field given as null",
         ModelId::ProjectShowData,
         {{"project_id", Value()}, {"api_url", "https://example.test"}},
         "{'project_id': None, 'project_name': None, 'api_url': 'https://example.test'}"},
        {"unavailable view keeps every default",
         ModelId::DiagramData,
         {{"available", false}, {"mode", "architecture"}},
         "{'available': False, 'mode': 'architecture', 'geometry_available': False, "
         "'elements': [], 'connections': [], 'flows': [], 'reason': None}"},
        {"non-ASCII and astral text is escaped",
         ModelId::SpecSummary,
         {{"domain", "caf\xc3\xa9 \xf0\x9f\x98\x80 \"q\" \\ /\t\x7f"}},
         "{'domain': 'caf\\u00e9 \\U0001F600 \"q\" \\\\ /\\t\\x7f', 'updated_at': None}"},
        {"undeclared member dropped outside the item family",
         ModelId::SpecSummary,
         {{"domain", "auth"}, {"contextType", "spec:auth"}},
         "{'domain': 'auth', 'updated_at': None}"},
        {"integers given for reals print as reals",
         ModelId::DiagramPosition,
         {{"x", 100}, {"y", 0.1}},
         "{'x': 100.0, 'y': 0.1}"},
        {"tiny and huge reals",
         ModelId::DiagramDimensions,
         {{"width", 1e-7}, {"height", 1e22}},
         "{'width': 1e-07, 'height': 1e22}"},
    };
    for (const LineCase& c : cases) {
        const std::string expected =
            python_json_line("{'v': 1, 'data': " + std::string(c.python_data) + "}");
        EXPECT_EQ(contract_line(build(c.id, c.input)), expected) << c.name;
    }
}

TEST(ContractLine, RuleItemTakesKeyOrFieldNameAndKeepsExtrasAfterDeclaredFields) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    // scopeId comes after contextType in this input but must be printed before it. contextType is
    // not a declared field, so it is kept as an extra and goes last.
    const Map by_key{{"id", "r1"},           {"owningScope", "project"}, {"ruleType", "check"},
                     {"name", "No secrets"}, {"contextType", "rule:r1"}, {"scopeId", 12}};
    // The same rule under the snake_case field names. The extra member has no second spelling, so
    // it keeps its key.
    const Map by_name{{"id", "r1"},           {"owning_scope", "project"}, {"rule_type", "check"},
                      {"name", "No secrets"}, {"contextType", "rule:r1"},  {"scope_id", 12}};
    const std::string expected = python_json_line(
        "{'v': 1, 'data': {'id': 'r1', 'owningScope': 'project', 'scopeId': 12, "
        "'status': 'active', 'metadata': {}, 'ruleType': 'check', 'name': 'No secrets', "
        "'description': '', 'rationale': None, 'commandPattern': None, 'enforcement': None, "
        "'appliesAt': [], 'applicableFilePatterns': [], 'checkType': None, "
        "'contextType': 'rule:r1'}}");
    EXPECT_EQ(contract_line(build(ModelId::RuleItem, by_key)), expected);
    // Both spellings must print the same line, with the camelCase keys, so a reader of the output
    // cannot tell which one was given.
    EXPECT_EQ(contract_line(build(ModelId::RuleItem, by_name)), expected);
}

TEST(ContractLine, ScopeIdKeepsTheKindOfItsValue) {
    // The model takes an integer or a text as scope id and converts neither: 12 and "12" must stay
    // distinct in the output. A real such as 1.5 is refused instead of being rounded.
    const Map base{{"id", "m"}, {"owning_scope", "team"}, {"key", "k"}};
    Map as_int = base;
    as_int.set("scope_id", 12);
    Map as_text = base;
    as_text.set("scope_id", "12");
    // The comma belongs to the searched text: without it, 12 would also match the start of 125 or
    // 12.0.
    EXPECT_NE(contract_line(build(ModelId::MemoryItem, as_int)).find("\"scopeId\":12,"),
              std::string::npos);
    EXPECT_NE(contract_line(build(ModelId::MemoryItem, as_text)).find("\"scopeId\":\"12\","),
              std::string::npos);
    EXPECT_EQ(validation_error(
                  ModelId::MemoryItem,
                  Map{{"id", "m"}, {"owning_scope", "team"}, {"key", "k"}, {"scope_id", 1.5}}),
              "MemoryItem.scope_id: expected integer or text, got float");
}

TEST(ContractLine, NestedModelsAreGivenAsModelsOrMapsAndDumpedByTheirOwnDeclarations) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    const Model first = build(ModelId::Session, {{"chain_verified", false}, {"slug", "a"}});
    // This one stays a plain map with its keys out of order and is only checked when the list is
    // built. It must come out like the ready-made model beside it: declaration order, with nulls
    // for the absent fields.
    const Map second{{"slug", "b"}, {"chain_verified", true}, {"agent", "codex-cli"}};
    const Model list = build(ModelId::SessionListData, {{"sessions", List{first, second}}});
    EXPECT_EQ(
        contract_line(list),
        python_json_line("{'v': 1, 'data': {'sessions': ["
                         "{'slug': 'a', 'agent': None, 'session_id': None, 'head': None, "
                         "'chain_verified': False, 'updated_at': None}, "
                         "{'slug': 'b', 'agent': 'codex-cli', 'session_id': None, 'head': None, "
                         "'chain_verified': True, 'updated_at': None}]}}"));

    // personal_counts gives only skills, so the zeros for rules and memories have to come from the
    // nested model's own defaults, not from the outer one.
    const Model status = build(ModelId::ContextStatusData,
                               {{"mode", "connected"},
                                {"personal_counts", Map{{"skills", 2}}},
                                {"connected", build(ModelId::ConnectedInfo, {{"tier", "pro"}})}});
    EXPECT_EQ(contract_line(status),
              python_json_line("{'v': 1, 'data': {'mode': 'connected', 'personal_counts': "
                               "{'rules': 0, 'memories': 0, 'skills': 2}, "
                               "'connected': {'team': None, 'tier': 'pro'}}}"));
}

TEST(ContractLine, DumpedModelValidatesAgainUnchanged) {
    const Model rule = build(ModelId::RuleItem, {{"id", "r"},
                                                 {"owning_scope", "personal"},
                                                 {"rule_type", "principle"},
                                                 {"name", "n"},
                                                 {"applies_at", List{"pre_commit"}},
                                                 {"source", "local"}});
    // What dump() returns must be valid input for build(), including the undeclared "source"
    // member. A renamed key that build() no longer accepts would break this round trip.
    EXPECT_EQ(build(ModelId::RuleItem, rule.dump()).dump(), rule.dump());
    // The printed line is compared as well because, as text, it also pins the order of the keys.
    EXPECT_EQ(contract_line(build(ModelId::RuleItem, rule.dump())), contract_line(rule));
}

TEST(ImpactData, SortsEachAffectedElementListAndKeepsKeyOrder) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    // Sorting touches the texts inside each list and nothing else: "b", "A", "a" becomes "A", "a",
    // "b" with upper case first, "z", "y", "z" keeps its duplicate, and "web" stays ahead of "api"
    // although it sorts after it.
    const Model impact = build(
        ModelId::ImpactData,
        {{"affected_elements", Map{{"web", List{"b", "A", "a"}}, {"api", List{"z", "y", "z"}}}},
         {"applicable_rules", Map{{"r1", Map{{"name", "x"}}}}},
         {"unmapped_files", List{"README.md"}},
         {"has_map", true}});
    EXPECT_EQ(
        contract_line(impact),
        python_json_line("{'v': 1, 'data': {'affected_elements': {'web': ['A', 'a', 'b'], "
                         "'api': ['y', 'z', 'z']}, 'applicable_rules': {'r1': {'name': 'x'}}, "
                         "'unmapped_files': ['README.md'], 'has_map': True}}"));
}

TEST(ImpactData, RefusesAffectedElementsThatAreNotCollectionsOfTexts) {
    // Fitting values for the other fields, so that the error can only come from affected_elements.
    const Map rest{{"applicable_rules", Map{}}, {"unmapped_files", List{}}, {"has_map", false}};
    Map not_a_list = rest;
    // A single text is not taken as a collection of its characters. The message puts the map key
    // in brackets to tell which list is wrong.
    not_a_list.set("affected_elements", Map{{"web", "a"}});
    EXPECT_EQ(validation_error(ModelId::ImpactData, not_a_list),
              "ImpactData.affected_elements[web]: expected a collection of texts, got str");
    Map mixed = rest;
    // One wrong item is enough to refuse the whole list, and the message names the kind of that
    // item, not of the list.
    mixed.set("affected_elements", Map{{"web", List{"a", 1}}});
    EXPECT_EQ(validation_error(ModelId::ImpactData, mixed),
              "ImpactData.affected_elements[web]: expected texts, got int");
}

TEST(Construction, NamesTheFieldThatDoesNotFit) {
    struct Case {
        ModelId id;
        Map input;
        const char* message;
    };
    // Each message is a path and a reason, and nested values extend the path, as in
    // sessions[0].chain_verified. Leaving rules out gives 0, but an explicit null is refused, and
    // true does not pass for an integer. A missing field goes by its field name, rule_type, even
    // when the input uses the camelCase keys.
    const Case cases[] = {
        {ModelId::ProjectShowData,
         {{"api_url", "u"}},
         "ProjectShowData.project_id: field required"},
        {ModelId::Session,
         {{"slug", 3}, {"chain_verified", true}},
         "Session.slug: expected text, got int"},
        {ModelId::PersonalCounts, {{"rules", Value()}}, "PersonalCounts.rules: may not be null"},
        {ModelId::PersonalCounts,
         {{"rules", true}},
         "PersonalCounts.rules: expected integer, got bool"},
        {ModelId::SessionListData,
         {{"sessions", List{Map{{"slug", "a"}, {"chain_verified", "yes"}}}}},
         "SessionListData.sessions[0].chain_verified: expected boolean, got str"},
        {ModelId::ContextStatusData,
         {{"mode", "local"}, {"personal_counts", List{}}},
         "ContextStatusData.personal_counts: expected PersonalCounts, got list"},
        {ModelId::StateCategoryData,
         {{"available", true}, {"category", "c"}, {"data", "x"}},
         "StateCategoryData.data: expected map or list, got str"},
        {ModelId::RuleItem,
         {{"id", "r"}, {"owningScope", "team"}, {"name", "n"}},
         "RuleItem.rule_type: field required"},
    };
    for (const Case& c : cases) EXPECT_EQ(validation_error(c.id, c.input), c.message);
}

TEST(Emit, PrintsExactlyOneLine) {
    // Capturing must start before emit() writes. The whole captured text is compared, so a second
    // line or a missing line feed would fail.
    testing::internal::CaptureStdout();
    emit(build(ModelId::ConnectedInfo, {}));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "{\"v\":1,\"data\":{\"team\":null,\"tier\":null}}\n");
}

}  // namespace
}  // namespace tavrin::json_contract
