/*
 * Checks the index that leads from evidence file paths to architecture elements, and the one built
 * on it that leads from files to the rules applying to them. YAML text is parsed and turned into
 * the first index, which is then queried by path or combined with a rules document to make the
 * second. Order is part of the results: entries, elements and rules are compared as sequences, so
 * a change that only reorders them fails. A randomised test also requires the binary encoding of a
 * map to give the same index as the map in memory.
 */
#include "tavrin/services/architecture_index/architecture_index.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/temp.hpp"
#include "tavrin/utils/value_binary.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::architecture_index {
namespace {

using Strings = std::vector<std::string>;

// The parsed document is a temporary that is gone when this returns, so the index must own its
// strings and not point into the document.
FileToElements index_of(std::string_view map_yaml) {
    return build_file_to_elements(yaml::load(map_yaml).as_map());
}

TEST(BuildFileToElements, IndexesEvidencePathsInDocumentOrder) {
    // An item counts as a path when it is a text or a mapping with a file entry. In
    // architecture.api, src/a.go occurs in both forms, so the element is listed twice for it. The
    // metadata and relationships members are skipped, and so are architecture.odd and
    // architecture.text, whose values are not lists.
    const auto index = index_of(R"(
metadata: {files: [x.go]}
architecture.api: [{file: src/a.go, role: handler}, src/a.go, {role: only}, 7, "", src/b.go]
architecture.relationships.api-db: [src/a.go]
architecture.db: [src/b.go, {file: lib/}]
architecture.odd: {file: src/c.go}
architecture.text: src/c.go
)");
    std::vector<std::pair<std::string, Strings>> entries(index.begin(), index.end());
    EXPECT_EQ(entries, (std::vector<std::pair<std::string, Strings>>{
                           {"src/a.go", {"architecture.api", "architecture.api"}},
                           {"src/b.go", {"architecture.api", "architecture.db"}},
                           {"lib/", {"architecture.db"}}}));
}

TEST(LookupElements, TriesTheExactPathThenSuffixesThenDirectories) {
    const auto index = index_of(R"(
e.exact: [a.go, pkg/commands/foo.go]
e.suffix1: [pkg/commands/foo.go, lib/x/a.go]
e.suffix2: [lib/commands/foo.go]
e.near: [xcommands/foo.go]
e.src: [src/]
e.srcx: [src/x/]
)");
    // For commands/foo.go no key is equal, so keys ending in /commands/foo.go are gathered: the
    // pkg one gives e.exact and e.suffix1, the lib one e.suffix2. The key xcommands/foo.go stays
    // out because a suffix must begin at a slash. For src/x/new.go nothing matches by suffix, so
    // every directory key that is a prefix contributes. Case matters, as Src shows.
    const std::pair<const char*, Strings> cases[] = {
        {"commands/foo.go", {"e.exact", "e.suffix1", "e.suffix2"}},
        {"a.go", {"e.exact"}},  // an exact entry wins over lib/x/a.go
        {"x/a.go", {"e.suffix1"}},
        {"src/new.go", {"e.src"}},
        {"src/x/new.go", {"e.src", "e.srcx"}},
        {"", {"e.src", "e.srcx"}},  // every directory key ends with "/"
        {"other.go", {}},
        {"Src/new.go", {}},
    };
    for (const auto& [path, elements] : cases)
        EXPECT_EQ(lookup_elements(path, index), elements) << path;
}

TEST(BuildFileToRules, AppliesRulesThroughScopesAndPatterns) {
    const auto index = index_of(R"(
architecture.api: [src/api/x.go, src/a/b.go]
architecture.web: [web/]
docs.all: [docs/rapid.md, README.md]
)");
    // Labels hold 80 characters at most. This text is one too long, so it is cut to 77 and three
    // dots fill the rest, while the text of exactly 80 further down stays whole.
    const std::string long_text(81, 'd');
    const auto rules = yaml::load(R"(
process: {p: {scope: [architecture.api]}}
guardrails: {g: {title: Guard, applicable_files: ["src/*.go"]}}
principles:
  both: {description: Reached twice, scope: [architecture.api], applicable_files: ["*.go"]}
  text: {applicable_files: [api, "", 5]}
  dir: {scope: [architecture.web, architecture.none, [x]]}
  nothing: {scope: architecture.api, applicable_files: "*"}
  notarule: text
invariants:
  long: {description: )" + long_text +
                                  R"(, applicable_files: [README.md]}
  exact: {description: )" + std::string(80, 'e') +
                                  R"(, applicable_files: [README.md]}
)");
    const auto file_to_rules = build_file_to_rules(rules.as_map(), index);
    auto slugs_of = [&](std::string_view path) {
        Strings slugs;
        // A path without rules has no entry and find() returns null, which leaves the list empty.
        if (const auto* refs = file_to_rules.find(path))
            for (const RuleRef& ref : *refs) slugs.push_back(ref.type + ":" + ref.slug);
        return slugs;
    };
    // Both the scope and the pattern of the first principle reach this file, yet it is listed
    // once. Principles come before guardrails although the document has them the other way round.
    EXPECT_EQ(slugs_of("src/api/x.go"),
              (Strings{"principle:both", "principle:text", "guardrail:g"}));
    EXPECT_EQ(slugs_of("src/a/b.go"), (Strings{"principle:both", "guardrail:g"}));
    EXPECT_EQ(slugs_of("docs/rapid.md"), (Strings{"principle:text"}));
    EXPECT_EQ(slugs_of("web/"), (Strings{"principle:dir"}));
    EXPECT_EQ(slugs_of("README.md"), (Strings{"invariant:long", "invariant:exact"}));

    const auto& readme = *file_to_rules.find("README.md");
    EXPECT_EQ(readme[0].label, std::string(77, 'd') + "...");
    EXPECT_EQ(readme[1].label, std::string(80, 'e'));
    const auto& api = *file_to_rules.find("src/api/x.go");
    EXPECT_EQ(api[0].label, "Reached twice");
    EXPECT_EQ(api[1].label, "text");  // neither description nor title: the key
    EXPECT_EQ(api[2].label, "Guard");
}

// The index entries in order, each with its elements, as comparable values.
Strings index_lines(const FileToElements& index) {
    // Flattening to text keeps the order of paths and elements as well as repeated elements, and
    // makes a mismatch readable in the test output.
    Strings lines;
    for (const auto& [path, elements] : index) {
        std::string line = path + " ->";
        for (const std::string& element : elements) line += " " + element;
        lines.push_back(line);
    }
    return lines;
}

TEST(BuildFileToElements, TheEncodedMapIndexesAsTheMapItself) {
    // Every shape a member or an evidence item can take, the ones the index skips included.
    const Value ITEMS[] = {Value("src/a.go"),
                           Value("dir/"),
                           Value(""),
                           Value(7),
                           Value(Map{{"file", "src/a.go"}, {"role", "x"}}),
                           Value(Map{{"role", "x"}, {"file", "lib/b.go"}}),
                           Value(Map{{"file", ""}}),
                           Value(Map{{"file", 3}}),
                           Value(Map{{"name", "c.go"}}),
                           Value(List{"nested.go"}),
                           Value()};
    const std::string KEYS[] = {"metadata", "architecture.api", "architecture.web",
                                "architecture.api.relationships.uses", "data.user"};
    // The seed is fixed and the numbers are reduced with a plain remainder, not a library
    // distribution, so the same 300 maps appear in every run and with every standard library.
    std::mt19937 random(79);
    for (int round = 0; round < 300; ++round) {
        Map map;
        for (int member = static_cast<int>(random() % 6); member > 0; --member) {
            const std::string& key = KEYS[random() % std::size(KEYS)];
            // About one member in five gets a bare item where a list belongs, which exercises the
            // branch for values that are not lists.
            if (random() % 5 == 0) {
                map.set(key, ITEMS[random() % std::size(ITEMS)]);
                continue;
            }
            List evidence;
            for (int n = static_cast<int>(random() % 6); n > 0; --n)
                evidence.push_back(ITEMS[random() % std::size(ITEMS)]);
            map.set(key, std::move(evidence));
        }
        const std::string encoding = value_binary::encode(map);
        EXPECT_EQ(index_lines(build_file_to_elements(value_binary::Encoded(encoding))),
                  index_lines(build_file_to_elements(map)))
            << yaml::dump(Value(map));
    }
}

}  // namespace
}  // namespace tavrin::architecture_index
