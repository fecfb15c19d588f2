// What a reader sees of one memory: the contract item's id and owner, the scope label of a read,
// the facet lists, and the full view with outside text printed literally.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/console_capture.hpp"
#include "tavrin/commands/common/json_contract.hpp"
#include "tavrin/commands/memory/memory_cmd.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::test {
namespace {

// Goes through both steps, building the item and then writing it, so the cases compare the
// finished line with its version, its data wrapper and the closing newline.
std::string item_json(const Value& row, const std::string& scope, const Value& scope_id) {
    return json_contract::contract_line(memory_cmd::contract_memory(row, scope, scope_id));
}

// An id in the row is kept and turned into text, 42 giving "42"; otherwise it is built as owner,
// "memory" and key. The owner is the row's own scope if it has one, else the scope of the read.
// The key comes from "key" or from what follows "memory:" in contextType. A missing status reads
// as active.
TEST(MemoryContractItem, OwnerIdAndScopeIdFollowTheRowThenTheRead) {
    struct Case {
        std::string label;
        Value row;
        std::string scope;
        Value scope_id;
        std::string line;
    };
    // What the metadata holds when the row has none: the name falls back to the key. The last case
    // spells its metadata out because its key, and so its name, is empty.
    const std::string fallback_metadata =
        R"("metadata":{"name":"k","category":"reference","sourceAgent":"unknown"})";
    const Case cases[] = {
        {"a minimal row of a write", Map{{"key", "k"}, {"status", "archived"}}, "team", 7,
         R"({"v":1,"data":{"id":"team:memory:k","owningScope":"team","scopeId":7,)"
         R"("status":"archived",)" +
             fallback_metadata +
             R"(,"key":"k","content":""}})"
             "\n"},
        {"a hosted row keeps its own id as text",
         Map{{"id", 42}, {"contextType", "memory:k"}, {"scope", "project"}, {"projectId", 5}},
         "project", 5,
         R"({"v":1,"data":{"id":"42","owningScope":"project","scopeId":5,"status":"active",)" +
             fallback_metadata +
             R"(,"key":"k","content":""}})"
             "\n"},
        {"a personal row read at a project scope gets no project id",
         Map{{"contextType", "memory:k"}, {"scope", "personal"}}, "project", 5,
         R"({"v":1,"data":{"id":"personal:memory:k","owningScope":"personal","scopeId":null,)"
         R"("status":"active",)" +
             fallback_metadata +
             R"(,"key":"k","content":""}})"
             "\n"},
        {"a row without a key", Map{{"content", "body"}}, "project", 5,
         R"({"v":1,"data":{"id":"project:memory:","owningScope":"project","scopeId":5,)"
         R"("status":"active","metadata":{"name":"","category":"reference",)"
         R"("sourceAgent":"unknown"},"key":"","content":"body"}})"
         "\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(item_json(c.row, c.scope, c.scope_id), c.line) << c.label;
}

// The flag is optional: the exact lines in the test above, whose rows have no conflict, show that
// no such key is written for them.
TEST(MemoryContractItem, AConflictFlagTravelsAsAnExtraKey) {
    const Value row = Map{{"contextType", "memory:k"}, {"conflict", true}};
    const Value item = json::parse(item_json(row, "project", 1))["data"];
    EXPECT_EQ(item["conflict"], Value(true));
}

// Markers that tell where a project row came from collapse into "project". Others pass through
// unchanged, even an unknown one such as "elsewhere".
TEST(MemoryDisplayScope, SourceMarkersOfProjectReadsShowAsProject) {
    const std::pair<std::string, std::string> cases[] = {
        {"cache", "project"},     {"api", "project"}, {"merged", "project"},
        {"personal", "personal"}, {"team", "team"},   {"elsewhere", "elsewhere"},
    };
    for (const auto& [marker, label] : cases) EXPECT_EQ(memory_cmd::display_scope(marker), label);
}

// A list holding just an empty string shows the same dash as an empty list, so a blank value
// leaves no gap in the output.
TEST(MemoryFacetList, JoinsWithCommasAndShowsADashForNothing) {
    EXPECT_EQ(memory_cmd::fmt({}), "—");
    EXPECT_EQ(memory_cmd::fmt({""}), "—");
    EXPECT_EQ(memory_cmd::fmt({"a", "b"}), "a, b");
}

// Members are initialised in the order they are declared, and shared_ is built from piped_'s
// console, so these two must not be swapped.
class MemoryFullView : public ::testing::Test {
  protected:
    // Returns everything captured since the fixture was made, so a second call in one test would
    // also return the first view.
    std::string printed(const Value& memory, const std::string& scope) {
        memory_cmd::print_full(memory, scope);
        return piped_.text();
    }
    FileConsole piped_;
    SharedConsole shared_{piped_.console()};
};

// The title is the metadata name with the key after it in brackets, and tags get a leading #.
// Markup-like text stands in the name, the description and the body, so each place is checked for
// literal output.
TEST_F(MemoryFullView, PrintsTitleMetadataDescriptionAndTheBody) {
    const Value memory = Map{{"contextType", "memory:auth-tokens"},
                             {"content", "Refresh at the edge.\n[bold]literal[/bold]"},
                             {"metadata", Map{{"name", "Auth [red]tokens"},
                                              {"category", "project"},
                                              {"tags", List{"auth", "db"}},
                                              {"source_agent", "codex-cli"},
                                              {"description", "Where tokens [b]refresh"}}}};
    EXPECT_EQ(printed(memory, "personal"),
              "[personal] Auth [red]tokens  (auth-tokens)\n"
              "  project  #auth  #db  codex-cli\n"
              "  Where tokens [b]refresh\n"
              "\n"
              "Refresh at the edge.\n[bold]literal[/bold]\n");
}

// The agent is found under either spelling, source_agent above and sourceAgent here. With no name
// the key serves as the title as well.
TEST_F(MemoryFullView, AHostedRowKeepsItsCamelCaseSourceAgent) {
    const Value memory = Map{{"contextType", "memory:k"},
                             {"content", "x"},
                             {"metadata", Map{{"sourceAgent", "claude-code"}}}};
    EXPECT_EQ(printed(memory, "project"), "[project] k  (k)\n  claude-code\n\nx\n");
}

// The metadata line disappears when there is nothing to put in it. The two newlines after the
// title line are the separator and the empty body.
TEST_F(MemoryFullView, AMemoryWithoutMetadataOrBodyShowsItsKeyAndAnEmptyBody) {
    EXPECT_EQ(printed(Map{{"key", "bare"}}, "team"), "[team] bare  (bare)\n\n\n");
}

}  // namespace
}  // namespace tavrin::test
