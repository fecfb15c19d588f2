/*
 * Pins down which attestation documents the validator accepts, and whether a flaw is an error or
 * only a warning. Most validator cases start from one complete document, change part of it and
 * compare both message lists whole, so the wording and order of messages are fixed here too. The
 * remaining tests are small tables for two helpers: one picks change-spec slugs out of a document,
 * the other trims YAML delimiter lines from text. The tests work on values in memory and share
 * nothing that changes.
 */
#include "tavrin/core/attestation_fields.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tavrin::attestation_fields {
namespace {

using Strings = std::vector<std::string>;

// The names come from V2_PRIMITIVES, so the document stays complete if that list changes. The
// message texts below are spelled out by hand and would then fail.
Map all_primitives_unchanged() {
    Map changes;
    for (std::string_view primitive : V2_PRIMITIVES)
        changes.set(std::string(primitive), Map{{"changed", false}});
    return changes;
}

// The table cases rely on this document giving neither errors nor warnings, so that what a case
// reports comes from its own change. It is returned by value, so a change never leaks into the
// next case. It has no diff_hash: erasing staged_diff_hash leaves no hash at all.
Map valid_attestation() {
    return Map{{"staged_diff_hash", "0123abcd"},
               {"timestamp", "2026-02-11T12:00:00Z"},
               {"agent", "claude-code"},
               {"agent_provider", "anthropic"},
               {"agent_id", "a1"},
               {"agent_session_id", "s1"},
               {"agent_model", "claude-opus-4-6"},
               {"provenance", Map{{"type", "spec"}}},
               {"task_type", "feature"},
               {"rules", Map{{"checked", true}}},
               {"changes", all_primitives_unchanged()},
               {"summary", "Why and what for."}};
}

// Written in the order the messages use, which the cases on missing primitives compare as plain
// text.
const std::string PRIMITIVES =
    "architecture, data_model, data_flows, rules, capabilities, "
    "surface_area, external_services, tech_stack";

TEST(ValidateAttestationFields, ACompleteDocumentPasses) {
    const FieldValidation result = validate_attestation_fields(valid_attestation());
    EXPECT_EQ(result.errors, Strings{});
    EXPECT_EQ(result.warnings, Strings{});
}

// Another kind of document stops the validation at once: a null gives this single error, not a
// list of missing fields. The type names are Python's, so an empty value is NoneType and true must
// come out as bool, not int.
TEST(ValidateAttestationFields, ADocumentThatIsNotAMappingNamesItsType) {
    const std::pair<Value, const char*> cases[] = {
        {Value(), "NoneType"},
        {Value(List{}), "list"},
        {Value("text"), "str"},
        {Value(3), "int"},
        {Value(1.5), "float"},
        {Value(true), "bool"},
        {Value(Date{2026, 2, 11}), "date"},
    };
    for (const auto& [document, type] : cases) {
        const FieldValidation result = validate_attestation_fields(document);
        EXPECT_EQ(result.errors,
                  Strings{std::string("Attestation must be a YAML mapping, got: ") + type});
        EXPECT_EQ(result.warnings, Strings{});
    }
}

// The change edits a fresh valid document in place. Both lists hold the complete expected output,
// so an empty list means that nothing may be reported there.
struct Case {
    const char* name;
    std::function<void(Map&)> change;
    Strings errors;
    Strings warnings;
};

TEST(ValidateAttestationFields, EachCheckReportsInOrder) {
    const Case cases[] = {
        {"legacy diff_hash alone",
         [](Map& d) {
             // With only the older name left, the hash check still passes, and without a warning.
             d.erase("staged_diff_hash");
             d.set("diff_hash", "ab");
         },
         {},
         {}},
        {"empty hash falls back to diff_hash",
         [](Map& d) {
             // An empty hash counts as missing, so diff_hash is consulted; the next case has no
             // diff_hash and gets the missing-field error. A hash of blanks counts as present
             // instead and is refused as not being a non-empty string.
             d.set("staged_diff_hash", "");
             d.set("diff_hash", "ab");
         },
         {},
         {}},
        {"empty hash and no diff_hash",
         [](Map& d) { d.set("staged_diff_hash", ""); },
         {"Missing required field: staged_diff_hash"},
         {}},
        {"blank hash",
         [](Map& d) { d.set("staged_diff_hash", "  \t"); },
         {"staged_diff_hash must be a non-empty string"},
         {}},
        {"numeric hash",
         [](Map& d) { d.set("staged_diff_hash", 1234); },
         {"staged_diff_hash must be a non-empty string"},
         {}},
        {"agent_model missing",
         [](Map& d) { d.erase("agent_model"); },
         {"Missing required field: agent_model"},
         {}},
        {"agent_model a number",
         [](Map& d) { d.set("agent_model", 4); },
         {"agent_model must be a non-empty string"},
         {}},
        {"summary null",
         [](Map& d) { d.set("summary", Value()); },
         {"Missing required field: summary"},
         {}},
        {"provenance missing",
         [](Map& d) { d.erase("provenance"); },
         {"Missing required field: provenance (must be a mapping with type: "
          "spec/ticket/bug-fix/ad-hoc)"},
         {}},
        {"provenance a text",
         [](Map& d) { d.set("provenance", "spec"); },
         {"provenance must be a mapping with a 'type' key"},
         {}},
        {"provenance without type",
         [](Map& d) {
             // A mapping without type gets its own message, different from the one for a
             // provenance that is no mapping.
             d.set("provenance", Map{{"ref", "x"}});
         },
         {"provenance.type is required"},
         {}},
        {"provenance type with a capital",
         [](Map& d) {
             // The comparison is case-sensitive, so Spec is refused although spec is allowed.
             d.set("provenance", Map{{"type", "Spec"}});
         },
         {"provenance.type must be one of ['spec', 'ticket', 'bug-fix', 'ad-hoc'], got: 'Spec'"},
         {}},
        {"provenance type a list",
         [](Map& d) {
             // A type that is not text is reported like any other wrong value, printed in Python's
             // list style: the text quoted, the number 1 bare.
             d.set("provenance", Map{{"type", List{"spec", 1}}});
         },
         {"provenance.type must be one of ['spec', 'ticket', 'bug-fix', 'ad-hoc'], got: ['spec', "
          "1]"},
         {}},
        {"legacy bug-fix provenance",
         [](Map& d) {
             // Still accepted, so older documents pass, but with a warning that says where each
             // half of the information belongs.
             d.set("provenance", Map{{"type", "bug-fix"}});
         },
         {},
         {"provenance.type: 'bug-fix' is a legacy value that records no source. Put 'bug-fix' in "
          "task_type and set provenance.type to where the request came from: 'spec', 'ticket' or "
          "'ad-hoc'."}},
        {"unknown task type",
         [](Map& d) { d.set("task_type", "feat"); },
         {},
         {"task_type should be one of ['feature', 'bug-fix', 'refactor', 'docs', 'test', "
          "'chore'], got: 'feat'"}},
        {"task type quoted with a single quote",
         [](Map& d) { d.set("task_type", "it's"); },
         {},
         {"task_type should be one of ['feature', 'bug-fix', 'refactor', 'docs', 'test', "
          "'chore'], got: \"it's\""}},
        {"task type missing",
         [](Map& d) { d.erase("task_type"); },
         {},
         {"Recommended field missing or empty: task_type"}},
        {"rules checked false passes",
         [](Map& d) {
             // Only the presence of checked is tested: false passes here, while the empty mapping
             // below is refused.
             d.set("rules", Map{{"checked", false}});
         },
         {},
         {}},
        {"rules missing",
         [](Map& d) { d.erase("rules"); },
         {"Missing required field: rules (must be a mapping with checked: true)"},
         {}},
        {"rules a list",
         [](Map& d) { d.set("rules", List{}); },
         {"rules must be a mapping with a 'checked' key"},
         {}},
        {"rules empty", [](Map& d) { d.set("rules", Map{}); }, {"rules.checked is required"}, {}},
        {"changes missing",
         [](Map& d) { d.erase("changes"); },
         {"Missing required field: changes (must include all 8 primitives: " + PRIMITIVES + ")"},
         {}},
        {"changes a list",
         [](Map& d) { d.set("changes", List{}); },
         {"changes must be a mapping with all 8 primitives: " + PRIMITIVES},
         {}},
        {"changes empty",
         [](Map& d) { d.set("changes", Map{}); },
         {"changes is missing primitives: " + PRIMITIVES +
          ". Use {changed: false} for unchanged primitives."},
         {}},
        {"two primitives missing",
         [](Map& d) {
             // Erased in the opposite order to the one expected: the message follows the order of
             // the primitives, so data_model comes before tech_stack.
             Map c = all_primitives_unchanged();
             c.erase("tech_stack");
             c.erase("data_model");
             // A key that is not a primitive goes unreported.
             c.set("extra", 1);
             d.set("changes", c);
         },
         {"changes is missing primitives: data_model, tech_stack. Use {changed: false} for "
          "unchanged primitives."},
         {}},
        {"recommended fields blank or missing; other kinds pass",
         [](Map& d) {
             // Missing, blank and null all count as empty for a recommended field, so agent,
             // agent_id and agent_session_id give the three warnings.
             d.erase("agent");
             d.set("agent_id", " ");
             // Values that are not text count as filled, even the number 0 below, so timestamp and
             // agent_provider give no warning.
             d.set("timestamp", DateTime{});
             d.set("agent_provider", 0);
             d.set("agent_session_id", Value());
         },
         {},
         {"Recommended field missing or empty: agent",
          "Recommended field missing or empty: agent_id",
          "Recommended field missing or empty: agent_session_id"}},
    };
    for (const Case& c : cases) {
        Map document = valid_attestation();
        c.change(document);
        const FieldValidation result = validate_attestation_fields(document);
        EXPECT_EQ(result.errors, c.errors) << c.name;
        EXPECT_EQ(result.warnings, c.warnings) << c.name;
    }
}

// One wrong task_type and nothing else gives six errors and six warnings, so no check may return
// early. The order is that of the checks: summary is reported before provenance, and the task_type
// warning comes before those for empty fields. Because task_type is present, it is not also listed
// as missing.
TEST(ValidateAttestationFields, ChecksRunWhateverEarlierOnesFound) {
    const FieldValidation result = validate_attestation_fields(Map{{"task_type", "feat"}});
    EXPECT_EQ(result.errors,
              (Strings{"Missing required field: staged_diff_hash",
                       "Missing required field: agent_model", "Missing required field: summary",
                       "Missing required field: provenance (must be a mapping with type: "
                       "spec/ticket/bug-fix/ad-hoc)",
                       "Missing required field: rules (must be a mapping with checked: true)",
                       "Missing required field: changes (must include all 8 primitives: " +
                           PRIMITIVES + ")"}));
    EXPECT_EQ(result.warnings,
              (Strings{"task_type should be one of ['feature', 'bug-fix', 'refactor', 'docs', "
                       "'test', 'chore'], got: 'feat'",
                       "Recommended field missing or empty: timestamp",
                       "Recommended field missing or empty: agent",
                       "Recommended field missing or empty: agent_provider",
                       "Recommended field missing or empty: agent_id",
                       "Recommended field missing or empty: agent_session_id"}));
}

// Of the nine items three survive. The repeated slug is kept twice, since the function filters
// without removing duplicates, and the number and the mapping are skipped without an error.
TEST(ChangeSpecSlugs, KeepsValidSlugsInOrderAndDropsEverythingElse) {
    const Value listed =
        Map{{"provenance",
             Map{{"tavrin_change_specs", List{"add-rate-limiting", "Add-Caps", 7, Map{}, "a/b",
                                              "x y", "fix_2", "add-rate-limiting", "slug\n"}}}}};
    EXPECT_EQ(extract_change_spec_slugs(listed),
              (Strings{"add-rate-limiting", "fix_2", "add-rate-limiting"}));
    // A wrong shape at any level gives an empty list instead of an exception. A lone text in place
    // of the list is not taken as a list of one.
    for (const Value& malformed :
         {Value(), Value(List{}), Value(Map{{"provenance", "spec"}}),
          Value(Map{{"provenance", Map{{"tavrin_change_specs", "add-rate-limiting"}}}})})
        EXPECT_EQ(extract_change_spec_slugs(malformed), Strings{});
}

// The first character must be a lowercase letter or a digit; hyphen and underscore are allowed
// only after it. The text with a final newline guards against a pattern whose end anchor also
// matches before a last line break.
TEST(ChangeSpecSlugs, WholeTextMustMatch) {
    for (const char* slug : {"a", "0", "add-x_1"}) EXPECT_TRUE(is_change_spec_slug(slug)) << slug;
    for (const char* text : {"", "-a", "_a", "a.b", "A", "a\n", "\xc3\xa9t\xc3\xa9"})
        EXPECT_FALSE(is_change_spec_slug(text)) << text;
}

// One delimiter line at most goes from each end: with two at both ends, the inner pair stays, and
// one in the middle of the text is kept. Blanks around the dashes are tolerated, but a line with a
// comment after them is no delimiter. The result is joined with plain newlines, whether lines
// ended in CRLF, a lone carriage return or the Unicode line separator.
TEST(StripYamlDelimiters, DropsOneLeadingAndOneTrailingDelimiterLine) {
    const std::pair<const char*, const char*> cases[] = {
        {"---\r\na: 1\r\nb: 2\r\n---\r\n", "a: 1\nb: 2"},
        {"---", ""},
        {"", ""},
        {"  a: 1\n\n", "a: 1"},
        {"---\n---\na: 1\n---\n---\n", "---\na: 1\n---"},
        {"--- # note\na: 1\n---", "--- # note\na: 1"},
        {"---\na: 1\n---\nb: 2\n", "a: 1\n---\nb: 2"},
        {"  ---  \ra: 1\xe2\x80\xa8  ---", "a: 1"},
    };
    for (const auto& [content, stripped] : cases)
        EXPECT_EQ(strip_yaml_delimiters(content), stripped) << content;
}

}  // namespace
}  // namespace tavrin::attestation_fields
