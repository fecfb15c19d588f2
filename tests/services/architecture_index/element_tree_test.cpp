/*
 * Checks how architecture elements are named, how their parents are found, how they are arranged
 * as a tree and how a dotted path is resolved in a state document. The state is parsed from YAML
 * and passed by pointer, and a null pointer stands for having no state. The parent entries in that
 * state decide the order and depth of the tree rows. Title-casing of names outside ASCII is
 * compared with Python's own result when an interpreter is available.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/python_oracle.hpp"
#include "tavrin/services/architecture_index/architecture_index.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::architecture_index {
namespace {

TEST(ElementDisplayName, TitleCasesTheSlug) {
    // Only the part after the last dot is used, and hyphens and underscores become spaces. A
    // letter after a digit starts a new word, so e2e becomes E2E, while other letters are lowered
    // and GPU becomes Gpu.
    const std::pair<const char*, const char*> cases[] = {
        {"architecture.api-server", "Api Server"},
        {"data_model.entities.oauth2_client", "Oauth2 Client"},
        {"architecture.e2e-tests", "E2E Tests"},
        {"architecture.GPU_pool", "Gpu Pool"},
        {"billing", "Billing"},
    };
    for (const auto& [dot_path, name] : cases)
        EXPECT_EQ(get_element_display_name(dot_path, nullptr), name) << dot_path;
}

TEST(ElementDisplayName, TitleCaseAgreesWithTheReferenceOnNonAsciiNames) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    // The list includes letters whose title form differs from their capital form, such as ǆ, and
    // letters that grow into two, such as ß and ﬁ. A conversion working on single characters with
    // toupper() would get these wrong.
    const std::vector<std::string> names{"ßtraße", "ǆemal",         "élan vital", "x1y",
                                         "ǉ-ǉ",    "ΣΑΣ",           "ﬁne",        "i̇stanbul",
                                         "ɐb",     "'quoted' name", "mañana"};
    // The names travel as JSON on standard input, so quotes and non-ASCII letters need no escaping
    // in the script. One printed line answers each name.
    const auto expected = test::output_lines(
        test::run_python("import sys,json\nfor n in json.load(sys.stdin): print(n.title())\n",
                         json::dump(Value(List(names.begin(), names.end())))));
    // This has to stop the test on a mismatch, because the loop indexes both lists with the same
    // position.
    ASSERT_EQ(expected.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(text::title(names[i]), expected[i]) << names[i];
}

TEST(ElementParent, ReadsTheParentSlugOfTheSameSection) {
    const Value state = yaml::load(R"(
architecture: {api: {parent: core}, a: {parent: "null"}, b: {parent: ""}, c: {parent: 5}, d: text}
data_model: {entities: {order: {parent: customer}}, order: {parent: wrong}}
)");
    // The parent's slug takes the place of the last part of the path. The state has no element
    // called core, so the parent's existence is not checked here.
    EXPECT_EQ(get_element_parent("architecture.api", &state), "architecture.core");
    // The entry data_model.order has another parent, so the lookup has to follow the full path and
    // not just the final slug.
    EXPECT_EQ(get_element_parent("data_model.entities.order", &state),
              "data_model.entities.customer");
    // The text "null" counts as no parent, just like a number, an element that isn't a mapping, a
    // missing element or a path without a section.
    for (const char* none : {"architecture.a", "architecture.b", "architecture.c", "architecture.d",
                             "architecture.missing", "architecture"})
        EXPECT_FALSE(get_element_parent(none, &state)) << none;
    const Value empty = Map();
    EXPECT_FALSE(get_element_parent("architecture.api", &empty));
    EXPECT_FALSE(get_element_parent("architecture.api", nullptr));
}

TEST(ElementTree, OrdersParentsBeforeChildrenAndSiblingsByName) {
    const Value state = yaml::load(R"(
architecture:
  a: {}
  c: {parent: a}
  b: {parent: a}
  d: {parent: b}
  orphan: {parent: d}
  loop1: {parent: loop2}
  loop2: {parent: loop1}
  self: {parent: self}
  grandchild: {parent: outside}
  outside: {parent: a}
)");
    // Each row becomes its path and depth in one text, so a single comparison covers order and
    // nesting.
    auto rows_of = [&](std::vector<std::string> paths) {
        std::vector<std::string> rows;
        for (const TreeRow& row : build_element_tree(paths, &state))
            rows.push_back(row.dot_path + " " + std::to_string(row.depth));
        return rows;
    };
    // Children follow their parent directly, depth first: d comes under b before the sibling c.
    // Siblings are sorted by name, although c was given before b.
    EXPECT_EQ(rows_of({"architecture.a", "architecture.c", "architecture.b", "architecture.d"}),
              (std::vector<std::string>{"architecture.a 0", "architecture.b 1", "architecture.d 2",
                                        "architecture.c 1"}));
    // A parent outside the list makes a root, even when the grandparent is in it.
    EXPECT_EQ(rows_of({"architecture.grandchild", "architecture.a"}),
              (std::vector<std::string>{"architecture.a 0", "architecture.grandchild 0"}));
    // Loops are never reached from a root.
    EXPECT_EQ(rows_of({"architecture.loop1", "architecture.loop2", "architecture.self"}),
              (std::vector<std::string>{}));
    // A path given twice comes twice, with its subtree each time.
    EXPECT_EQ(rows_of({"architecture.b", "architecture.d", "architecture.b"}),
              (std::vector<std::string>{"architecture.b 0", "architecture.d 1", "architecture.b 0",
                                        "architecture.d 1"}));
    EXPECT_TRUE(build_element_tree({}, &state).empty());
    // Without a state no parent can be found, so every path is a root at depth 0, and roots are
    // sorted as well.
    EXPECT_EQ(build_element_tree({"x.b", "x.a"}, nullptr),
              (std::vector<TreeRow>{{"x.a", 0}, {"x.b", 0}}));
}

TEST(ResolveDotPath, WalksMappingsOnly) {
    const Value state = yaml::load(R"(
architecture: [api]
data_model: {entities: {order: {x: 1}}, order: direct}
nulls: {n: null}
"": root
)");
    // The next line dereferences the result, so a null pointer has to end the test here.
    ASSERT_NE(resolve_dot_path(&state, "data_model.entities.order"), nullptr);
    EXPECT_EQ(*resolve_dot_path(&state, "data_model.entities.order"), yaml::load("{x: 1}"));
    EXPECT_EQ(resolve_dot_path(&state, "architecture.api"), nullptr);  // lists are not indexed
    EXPECT_EQ(resolve_dot_path(&state, "data_model.order.x"), nullptr);
    // A key that is present with a null value gives a pointer to that null value. Only a path that
    // can't be followed gives a null pointer, so callers can tell the two apart.
    EXPECT_TRUE(resolve_dot_path(&state, "nulls.n")->is_null());
    EXPECT_EQ(*resolve_dot_path(&state, ""), Value("root"));
    EXPECT_EQ(resolve_dot_path(nullptr, "a"), nullptr);
}

}  // namespace
}  // namespace tavrin::architecture_index
