// The state renderers of the cached views: a category as a summary or in full with its file
// evidence, a mapping as indented lines, one evidence item, the impact report, and where the
// views find the cache.

#include "tavrin/commands/common/cached_views_state.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/console_capture.hpp"
#include "support/temp.hpp"
#include "tavrin/commands/common/cached_views_impact.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::cached_views {
namespace {

// Mixes the shapes a category can take: entries that are mappings or plain text, entries nested
// one level down under entities, a stray text that is no element, and a bare list. The brackets in
// the description look like markup and must come through as text.
const char* const STATE = R"(
metadata: {version: 3, serial: 12, commit_sha: a1b2c3d4e5f6}
architecture:
  api-server:
    type: service
    description: Serves [the] public API
    facts: [Stateless, Uses gRPC]
    relationships: {calls: [auth]}
  worker: plain text
data_model:
  entities:
    user: {type: entity, description: A person}
  notes: not an element
tech_stack: [go, sqlite]
)";

// The commit is cut to eight characters, a1b2c3d4e5f6 to a1b2c3d4. data_model counts 1, because
// the entry under entities is lifted out and notes is skipped, whereas the plain text worker does
// count.
TEST(StateRenderer, CompactShowsEachEntryWithItsTypeAndDescriptionOnly) {
    const Value state = yaml::load(STATE);
    EXPECT_EQ(output::strip_markup(format_declarative_state(state.as_map(), nullptr, true)),
              "version: 3  serial: 12  commit_sha: a1b2c3d4\n"
              "\n"
              "architecture (2)\n"
              "  \u2726 api-server (service) \u2014 Serves [the] public API\n"
              "  \u2726 worker \u2014 plain text\n"
              "\n"
              "data_model (1)\n"
              "  \u2726 user (entity) \u2014 A person\n"
              "\n"
              "tech_stack (2)\n"
              "  \u2022 go\n"
              "  \u2022 sqlite\n");
}

// The type and description stay on the heading line and are not repeated among the fields below
// it. An entry absent from the map, such as worker, gets no files section.
TEST(StateRenderer, FullShowsEveryFieldAndTheFilesTheMapGivesEachEntry) {
    const Value state = yaml::load(STATE);
    // Keys are the full dotted path, so the user entry needs entities in its key although the
    // output never shows that level. Evidence may be a mapping or a bare path.
    const Value map = yaml::load(R"(
architecture.api-server: [{file: src/api.go, methods: [get, post], role: entry point}, src/h/]
data_model.entities.user: [{file: db/user.sql}]
)");
    // Leaving out metadata and tech_stack also shows that the version line is printed only when
    // there is metadata.
    Map subset;
    subset.set("architecture", state["architecture"]);
    subset.set("data_model", state["data_model"]);
    EXPECT_EQ(output::strip_markup(format_declarative_state(subset, &map.as_map(), false)),
              "architecture (2)\n"
              "  \u2726 api-server (service) \u2014 Serves [the] public API\n"
              "    facts:\n"
              "      \u2022 Stateless\n"
              "      \u2022 Uses gRPC\n"
              "    relationships:\n"
              "      calls:\n"
              "        \u2022 auth\n"
              "    files:\n"
              "      src/api.go (get, post) \u2014 entry point\n"
              "      src/h/\n"
              "  \u2726 worker \u2014 plain text\n"
              "\n"
              "data_model (1)\n"
              "  \u2726 user (entity) \u2014 A person\n"
              "    files:\n"
              "      db/user.sql\n");
}

TEST(StateRenderer, AnEmptyDocumentSaysSo) {
    EXPECT_EQ(format_declarative_state(Map{}), "No state entries.\n");
}

// Each level indents by two more, starting from the 2 passed in: b at 2, c at 4, its bullets at 6.
// A mapping inside a list gets a bare bullet with its keys below, here d at 8. An empty list and a
// null stay on the line of their key.
TEST(StateRenderer, RendersNestedMappingsAndListsBelowTheirKeys) {
    const Value data = yaml::load("{a: 1, b: {c: [x, {d: '[red]'}]}, e: [], f: null}");
    // The line already present must survive, since the renderer appends to the caller's list.
    std::vector<std::string> lines{"head"};
    render_dict(data.as_map(), lines, 2);
    std::string text;
    for (const std::string& line : lines) text += output::strip_markup(line) + "\n";
    EXPECT_EQ(text,
              "head\n"
              "  a: 1\n"
              "  b:\n"
              "    c:\n"
              "      \u2022 x\n"
              "      \u2022\n"
              "        d: [red]\n"
              "  e: []\n"
              "  f: None\n");
}

// Empty methods and an empty role print the same as missing ones. The bracketed path still stands
// after markup is stripped, so the formatter must have escaped it.
TEST(StateRenderer, FormatsEachKindOfEvidenceItemOnOneLine) {
    const std::pair<const char*, const char*> cases[] = {
        {"{file: a.go, methods: [get], role: handler}", "a.go (get) \u2014 handler"},
        {"{file: a.go}", "a.go"},
        {"{file: a.go, methods: [], role: ''}", "a.go"},
        {"src/dir/", "src/dir/"},
        {"'[bold]x'", "[bold]x"},
    };
    for (const auto& [item, expected] : cases)
        EXPECT_EQ(output::strip_markup(format_file_entry(yaml::load(item))), expected) << item;
}

// Starting inside .git shows that the search climbs to the repository's root instead of using the
// current directory. The inner block ends the first change of directory before the second starts.
TEST(StateRenderer, FindsTheCacheOfTheRepositoryAndStopsOutsideOne) {
    test::TempRepo repo;
    {
        test::ScopedCwd cwd(repo.path() / ".git");
        EXPECT_EQ(require_synced_cache().cache_dir, repo.path() / ".tavrin" / ".platform");
    }
    test::TempDir elsewhere;
    test::ScopedCwd cwd(elsewhere.path());
    try {
        require_synced_cache();
        // Reached only if nothing was thrown; an error of another type is not caught here and
        // fails the test as well.
        FAIL() << "expected a command error";
    } catch (const errors::CommandError& error) {
        EXPECT_STREQ(error.what(), "Not in a git repository");
    }
}

TEST(ImpactRenderer, PrintsElementsRulesUnmappedFilesFooterAndHint) {
    // Elements and rules are inserted in the reverse of the order expected on screen, so the
    // output cannot merely follow insertion.
    architecture_index::OrderedTextMap<architecture_index::PathSet> touched;
    touched["capabilities.auth"] = {"src/auth.go"};
    touched["architecture.api-server"] = {"src/api.go", "src/gone.go"};
    architecture_index::OrderedTextMap<architecture_index::RuleRef> rules;
    rules["b-rule"] = {"b-rule", "principle", "Keep it [simple]"};
    rules["a-rule"] = {"a-rule", "check", "Validate input"};
    const architecture_index::PathSet unmapped{"docs/new.md"};
    // src/auth.go is left out on purpose: a file without a status gets blanks in that column,
    // which keeps the paths aligned.
    const Value statuses = yaml::load("{src/api.go: M, src/gone.go: D, docs/new.md: A}");
    const Value facts = yaml::load("{architecture.api-server: [Stateless]}");
    test::FileConsole out;
    // The final true says a rules cache was found; the next test passes false.
    render_impact(out.console(), {touched, rules, unmapped, nullptr, true},
                  {.header = "tavrin state impact",
                   .footer_suffix = "plan: p.md",
                   .verbose = true,
                   .relevant_facts = &facts.as_map(),
                   .file_statuses = &statuses.as_map(),
                   .attest_hint = true});
    // The footer counts unmapped files too: two for the API server, one for auth and one unmapped
    // make 4. Titles are built from the last part of the key, so api-server reads Api Server.
    EXPECT_EQ(out.text(),
              "tavrin state impact\n"
              "\n"
              "Elements (2)\n"
              "  \u2726 Api Server (architecture.api-server)\n"
              "    M src/api.go\n"
              "    D src/gone.go\n"
              "      \u00b7 Stateless\n"
              "  \u2726 Auth (capabilities.auth)\n"
              "      src/auth.go\n"
              "\n"
              "Rules (2)\n"
              "  CHECK: Validate input (a-rule)\n"
              "  PRINCIPLE: Keep it [simple] (b-rule)\n"
              "\n"
              "Unmapped files (1)\n"
              "  A docs/new.md\n"
              "\n"
              "4 files \u00b7 2 elements \u00b7 2 rules \u00b7 plan: p.md\n"
              "Name these elements and rules in your attestation: tavrin attest --help\n");
}

// Facts are passed but verbose is not set, so Hidden must not appear. With no rules cache, a
// notice takes the place of the rules section, and the empty unmapped section is dropped. The
// footer uses the singular for 1 and the plural for 0.
TEST(ImpactRenderer, WithoutFactsOrRulesCacheSaysWhatIsMissing) {
    architecture_index::OrderedTextMap<architecture_index::PathSet> touched;
    touched["architecture.api"] = {"src/api.go"};
    const architecture_index::OrderedTextMap<architecture_index::RuleRef> rules;
    const architecture_index::PathSet unmapped;
    const Value facts = yaml::load("{architecture.api: [Hidden]}");
    test::FileConsole out;
    // No header is given either, so the output starts at the elements with no blank line before
    // them.
    render_impact(out.console(), {touched, rules, unmapped, nullptr, false},
                  {.relevant_facts = &facts.as_map()});
    EXPECT_EQ(out.text(),
              "Elements (1)\n"
              "  \u2726 Api (architecture.api)\n"
              "      src/api.go\n"
              "\n"
              "No rules cache: run tavrin sync to see which rules apply.\n"
              "\n"
              "1 file \u00b7 1 element \u00b7 0 rules\n");
}

}  // namespace
}  // namespace tavrin::cached_views
