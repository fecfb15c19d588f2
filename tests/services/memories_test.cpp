/*
 * Checks how memory rows are keyed, normalised, summarised, filtered, loaded and saved. Rows
 * arrive in several spellings, such as `contextType`, `context_type` or a bare `key`, and the pure
 * functions are tested on tables of such rows. The fixture tests then follow the cache file in a
 * temporary directory: loads prefer it and turn to the fake service without it, and accepted
 * project saves are written through to it. Saves run under a scripted agent, so the provenance
 * they send is known in advance.
 */
#include "tavrin/services/memories.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agents/scripted_adapter.hpp"
#include "support/fake_service.hpp"
#include "support/temp.hpp"
#include "tavrin/agents/adapter_registry.hpp"
#include "tavrin/protocol/api_client.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::memories {
namespace {

using test::FakeService;
using test::Reply;
using test::TempDir;
using test::TempHome;

// Builds a row with its key behind the "memory:" prefix. Content and metadata are present even
// when empty, so row("a") is not equal to a map that holds just {"key": "a"}.
Value row(std::string_view key, Map metadata = {}, std::string content = "") {
    return Map{{"contextType", "memory:" + std::string(key)},
               {"content", std::move(content)},
               {"metadata", std::move(metadata)}};
}

// Keeps order and duplicates, so comparing the result also checks the order of the rows and how
// often a key occurs.
List keys_of(const List& rows) {
    List keys;
    for (const Value& r : rows) keys.push_back(memory_key(r));
    return keys;
}

// ---- Records, keys and facets ----------------------------------------------------------------

TEST(MemoryCategories, AreTheFourInTheirListedOrder) {
    // The order is part of the contract: the message for an invalid category lists them in this
    // same sequence.
    EXPECT_EQ(VALID_MEMORY_CATEGORIES.size(), 4u);
    EXPECT_EQ(VALID_MEMORY_CATEGORIES[0], "user");
    EXPECT_EQ(VALID_MEMORY_CATEGORIES[1], "feedback");
    EXPECT_EQ(VALID_MEMORY_CATEGORIES[2], "project");
    EXPECT_EQ(VALID_MEMORY_CATEGORIES[3], "reference");
}

TEST(SlugifyMemoryKey, DerivesKeysFromNames) {
    const std::string letters39(39, 'a');
    const std::string letters60(60, 'b');
    // A run of characters outside the class becomes one hyphen, and hyphens and underscores are
    // then trimmed from both ends; if nothing is left the key is "memory". In "a - b" each space
    // turns into a hyphen beside the one already there, giving "a---b". The cut is at 40: 39
    // letters plus a hyphen fill it exactly, and the trailing hyphen is dropped, leaving 39. The
    // KELVIN SIGN literal is split in two because the "e" after it would be read as part of the
    // hex escape.
    const struct {
        std::string name;
        std::string key;
    } cases[] = {
        {"Token refresh", "token-refresh"},
        {"  Auth: tokens, refresh!  ", "auth-tokens-refresh"},
        {"!!!", "memory"},
        {"", "memory"},
        {" \t\n", "memory"},
        {"-__-", "memory"},
        {"a__b", "a__b"},    // underscores stay
        {"a - b", "a---b"},  // hyphens stay, runs are not merged across them
        {"_Lead and trail_", "lead-and-trail"},
        {"Café notes", "caf-notes"},  // accented letters fall outside the class
        {"\xe2\x80\x83Wide\xe3\x80\x80space\xc2\xa0", "wide-space"},  // Unicode white space
        {"\xe2\x84\xaa"
         "elvin",
         "kelvin"},                              // KELVIN SIGN lower-cases to an ASCII k
        {letters39 + " more words", letters39},  // the hyphen left at the cut goes
        {letters60, std::string(40, 'b')},
    };
    for (const auto& c : cases) EXPECT_EQ(slugify_memory_key(c.name), c.key) << c.name;
}

TEST(MemoryKey, FindsTheKeyWhateverShapeTheRowHas) {
    // The context type is tried first, with a blank `contextType` giving way to `context_type`.
    // Once the "memory:" prefix matches, what follows is the key, even if it is empty, so
    // "memory:" yields "" although `key` holds "k". Without the prefix `key` is used, as text: 42
    // becomes "42", but 0 counts as blank.
    const struct {
        const char* name;
        Map row;
        std::string key;
    } cases[] = {
        {"context type", {{"contextType", "memory:deploy"}}, "deploy"},
        {"the prefix alone", {{"contextType", "memory:"}, {"key", "k"}}, ""},
        {"a skill's context type falls to key", {{"contextType", "skill:x"}, {"key", "k"}}, "k"},
        {"blank contextType, service name",
         {{"contextType", ""}, {"context_type", "memory:svc"}},
         "svc"},
        {"a bare key", {{"key", "plain"}}, "plain"},
        {"a numeric key", {{"key", 42}}, "42"},
        {"a blank key", {{"key", 0}}, ""},
        {"nothing", {}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(memory_key(c.row), c.key) << c.name;
    // A string is refused even if it looks like a context type, since only a map can be a row.
    EXPECT_THROW(memory_key(Value("memory:x")), std::invalid_argument);
}

TEST(PublicMemory, ARowWithoutMetadataGetsEveryDefault) {
    // The name falls back to the key. `scopeId` is written as null when unknown, whereas
    // `conflict` and the optional metadata are left out altogether.
    const Map record = public_memory(Map{{"contextType", "memory:k"}});
    const Map expected{
        {"key", "k"},
        {"scope", "project"},
        {"scopeId", nullptr},
        {"content", ""},
        {"metadata", Map{{"name", "k"}, {"category", "reference"}, {"sourceAgent", "unknown"}}},
        {"status", "active"},
    };
    EXPECT_EQ(record, expected);
}

TEST(PublicMemory, CarriesAFullRowInTheStableMemberOrder) {
    // The members are deliberately out of order and mix both spellings, so the expected order
    // below can only come from `public_memory` itself. `source_tool` and `actor_id` must come out
    // as `sourceTool` and `actorId`.
    const Map row{
        {"conflict", true},
        {"status", "archived"},
        {"enabled", true},
        {"content", "Use the staging cluster"},
        {"scope", "team"},
        {"scopeId", 0},  // zero is a value here
        {"contextType", "memory:deploy"},
        {"metadata", Map{{"tags", List{"ops"}},
                         {"name", "Deploy"},
                         {"source_agent", "codex-cli"},
                         {"category", "feedback"},
                         {"description", "How we deploy"},
                         {"source_tool", "mcp"},
                         {"actor_id", 7},
                         {"actorKind", "user"}}},
    };
    const Map expected{
        {"key", "deploy"},
        {"scope", "team"},
        {"scopeId", 0},
        {"content", "Use the staging cluster"},
        {"metadata", Map{{"name", "Deploy"},
                         {"category", "feedback"},
                         {"sourceAgent", "codex-cli"},
                         {"description", "How we deploy"},
                         {"tags", List{"ops"}},
                         {"sourceTool", "mcp"},
                         {"actorId", 7},
                         {"actorKind", "user"}}},
        {"status", "archived"},
        {"conflict", true},
    };
    const Map record = public_memory(row);
    EXPECT_EQ(json::dump(record), json::dump(expected));  // member order included
}

TEST(PublicMemory, StatusScopeAndOwnerFallBackThroughOlderMembers) {
    // The default id belongs to the default scope. A row in scope "team" without an id gets 5,
    // while a row that says "project" gets null, because 5 would be the id of something else.
    const PublicMemoryDefaults team_defaults{.default_scope = "team", .default_scope_id = 5};
    // An explicit `status` decides before `enabled` is looked at, and `source` stands in for a
    // missing `scope`. The owner's id may come from `teamId`, `systemId` or `projectId`, according
    // to the row's scope, and keeps its type: "12" stays a string.
    const struct {
        const char* name;
        Map row;
        PublicMemoryDefaults defaults;
        Value scope, scope_id, status;
    } cases[] = {
        {"disabled row is archived", {{"enabled", false}}, {}, "project", nullptr, "archived"},
        {"status wins over enabled",
         {{"enabled", false}, {"status", "active"}},
         {},
         "project",
         nullptr,
         "active"},
        {"scope from source", {{"source", "system"}, {"systemId", 9}}, {}, "system", 9, "active"},
        {"team row with teamId", {{"scope", "team"}, {"teamId", 3}}, {}, "team", 3, "active"},
        {"default id where the row lives", {{"scope", "team"}}, team_defaults, "team", 5, "active"},
        {"no default id elsewhere",
         {{"scope", "project"}},
         team_defaults,
         "project",
         nullptr,
         "active"},
        {"default scope", {}, team_defaults, "team", 5, "active"},
        {"projectId of a project row", {{"projectId", "12"}}, {}, "project", "12", "active"},
    };
    for (const auto& c : cases) {
        const Map record = public_memory(c.row, c.defaults);
        // These three members are present in each record, null or not, which is what allows the
        // result of `find` to be dereferenced.
        EXPECT_EQ(*record.find("scope"), c.scope) << c.name;
        EXPECT_EQ(*record.find("scopeId"), c.scope_id) << c.name;
        EXPECT_EQ(*record.find("status"), c.status) << c.name;
        EXPECT_FALSE(record.contains("conflict")) << c.name;
    }
}

TEST(PublicMemory, OptionalMetadataIsWrittenOnlyWhenItHoldsSomething) {
    // The snake_case spelling is read only if the camelCase one is missing or null. An empty
    // `sourceTool` therefore still hides "cli", and being empty it is then not written either, so
    // nothing extra is expected. Empty strings and empty lists are dropped, but 0 and false are
    // values and stay.
    const struct {
        const char* name;
        Map metadata;
        Map expected_extra;
    } cases[] = {
        {"empty camelCase hides snake_case", {{"sourceTool", ""}, {"source_tool", "cli"}}, {}},
        {"snake_case alone", {{"source_tool", "cli"}}, {{"sourceTool", "cli"}}},
        {"null camelCase gives way",
         {{"sourceTool", nullptr}, {"source_tool", "cli"}},
         {{"sourceTool", "cli"}}},
        {"empty tags", {{"tags", List{}}, {"description", ""}}, {}},
        {"zero and false carried",
         {{"actorId", 0}, {"actorKind", false}},
         {{"actorId", 0}, {"actorKind", false}}},
    };
    for (const auto& c : cases) {
        const Map record = public_memory(Map{{"key", "k"}, {"metadata", c.metadata}});
        // Starts from the three metadata members that are written regardless; each case then adds
        // just its extras.
        Map expected{{"name", "k"}, {"category", "reference"}, {"sourceAgent", "unknown"}};
        for (const auto& [name, value] : c.expected_extra) expected.set(name, value);
        EXPECT_EQ(*record.find("metadata"), Value(expected)) << c.name;
    }
    // A false flag is left out, so readers may take a missing `conflict` as no conflict.
    const Map unflagged = public_memory(Map{{"key", "k"}, {"conflict", false}});
    EXPECT_FALSE(unflagged.contains("conflict"));
}

TEST(ComputeFacets, CollectsDistinctSortedValuesWithoutDefaults) {
    // The rows repeat "user" and the tag "a", include an empty tag and use both spellings of the
    // agent. The last two lack some or all metadata and must add nothing: the defaults "reference"
    // and "unknown" that `public_memory` would fill in do not appear among the facets.
    const List rows{
        row("a", {{"category", "user"}, {"sourceAgent", "codex-cli"}, {"tags", List{"z", "a"}}}),
        row("b",
            {{"category", "feedback"}, {"source_agent", "claude-code"}, {"tags", List{"a", ""}}}),
        row("c", {{"category", "user"}}),
        Map{{"key", "no metadata"}},
    };
    const Map expected{{"categories", List{"feedback", "user"}},
                       {"sourceAgents", List{"claude-code", "codex-cli"}},
                       {"tags", List{"a", "z"}}};
    EXPECT_EQ(compute_facets(rows), expected);
    // Without rows the three lists are still there, only empty, so callers need not test for the
    // members.
    EXPECT_EQ(compute_facets({}),
              (Map{{"categories", List{}}, {"sourceAgents", List{}}, {"tags", List{}}}));
    EXPECT_THROW(compute_facets(List{row("a"), "not a row"}), std::invalid_argument);
}

// ---- Reads ---------------------------------------------------------------------------------

class MemoryCache : public ::testing::Test {
  protected:
    TempHome home_;
    TempDir repo_;
    fs::path cache() const { return paths::memories_file(repo_.path()); }
    // Writes raw text without going through the code under test, which lets a test plant malformed
    // or older cache contents.
    void write_cache(const std::string& text) const { test::write_file(cache(), text); }
};

TEST_F(MemoryCache, ReadsArraysAndLegacyObjectsAndRefusesWhatIsNotJson) {
    EXPECT_EQ(detail::read_cache(repo_.path()), std::nullopt);  // no file
    // An empty list and nullopt mean different things: the first is a cache that was read and
    // holds nothing, the second a cache that cannot be used. Other JSON such as 42 or null counts
    // as empty, but a legacy object whose `memories` is not a list is unusable. Elements are not
    // checked, so the 3 in the array comes back as it is.
    const struct {
        const char* name;
        std::string text;
        std::optional<List> rows;
    } cases[] = {
        {"empty array", "[]", List{}},
        {"array as it is", R"([{"key": "a"}, 3])", List{Map{{"key", "a"}}, 3}},
        {"legacy object", R"({"version": 2, "memories": [{"key": "b"}]})", List{Map{{"key", "b"}}}},
        {"object without memories", R"({"version": 2})", List{}},
        {"legacy memories not a list", R"({"memories": "x"})", std::nullopt},
        {"number", "42", List{}},
        {"string", R"("text")", List{}},
        {"null", "null", List{}},
        {"not JSON", "[{", std::nullopt},
        {"not UTF-8", "[\"\xff\"]", std::nullopt},
    };
    for (const auto& c : cases) {
        write_cache(c.text);
        EXPECT_EQ(detail::read_cache(repo_.path()), c.rows) << c.name;
    }
    // The file has to go first, since a directory cannot be created at a path that a file
    // occupies.
    fs::remove(cache());
    fs::create_directories(cache());
    EXPECT_EQ(detail::read_cache(repo_.path()), std::nullopt);  // a directory at the path
}

TEST_F(MemoryCache, LoadsFromTheCacheWithoutAskingTheService) {
    FakeService service;
    // An empty array is a usable cache: the load must answer with no items and not turn to the
    // service.
    write_cache("[]");
    const Map empty = load_memories(repo_.path(), 12, {"key", service.url()});
    EXPECT_EQ(empty, (Map{{"items", List{}}, {"facets", compute_facets({})}, {"source", "cache"}}));
    write_cache(json::dump(List{row("a", {{"category", "user"}})}));
    Map loaded = load_memories(repo_.path(), 12, {"key", service.url()});
    EXPECT_EQ(loaded["items"], Value(List{row("a", {{"category", "user"}})}));
    EXPECT_EQ(loaded["facets"]["categories"], Value(List{"user"}));
    // Holds for both loads above, although a key and a project were given and a request would have
    // been possible.
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(MemoryCache, FallsBackToTheServiceAndCachesNothing) {
    FakeService service;
    // The category "server-side" occurs in no row, so finding it in the result shows that the
    // service's facets are passed on and not computed again from the items.
    const Map facets{
        {"categories", List{"server-side"}}, {"sourceAgents", List{}}, {"tags", List{}}};
    service.on("GET", "/api/agent/projects/:id/memories",
               Reply::json(Map{{"memories", List{row("s")}}, {"facets", facets}}));
    // Runs once without a repository and once with one that has no cache file; both must reach the
    // service. The project id is given as text here and still ends up in the path as 12.
    for (const std::optional<fs::path>& root :
         {std::optional<fs::path>(), std::optional(repo_.path())}) {
        const Map loaded = load_memories(root, "12", {"key", service.url()});
        EXPECT_EQ(loaded, (Map{{"items", List{row("s")}}, {"facets", facets}, {"source", "api"}}));
        EXPECT_EQ(service.last().path, "/api/agent/projects/12/memories");
        EXPECT_EQ(service.last().header("x-api-key"), "key");
    }
    // A load only reads: even the pass with a repository root leaves no cache file, so the next
    // load would ask the service again.
    EXPECT_FALSE(fs::exists(cache()));
}

TEST_F(MemoryCache, WithoutCacheKeyOrProjectTheLoadFails) {
    FakeService service;
    const std::string message = "No cached memories and no API key. Run 'tavrin sync' first.";
    // A missing key and a missing project produce the same message, so callers cannot tell the two
    // apart by its text.
    const struct {
        const char* name;
        Value project_id;
        std::string api_key;
    } cases[] = {{"no key", 12, ""}, {"no project", nullptr, "key"}};
    for (const auto& c : cases) {
        // Caught by hand instead of with EXPECT_THROW, because the message is compared too;
        // reaching ADD_FAILURE means that nothing was thrown.
        try {
            load_memories(repo_.path(), c.project_id, {c.api_key, service.url()});
            ADD_FAILURE() << c.name;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), message) << c.name;
        }
    }
    EXPECT_TRUE(service.requests().empty());
}

TEST(FilterMemories, AppliesEachFilterThatIsSet) {
    // The rows differ in just the ways the filters must notice: "project" against "Project", the
    // tag "ops" against "operations", and both spellings of the agent. The third row has the word
    // "empty" in its key and nowhere else.
    const List rows{
        row("deploy",
            {{"name", "Deploy Steps"},
             {"category", "project"},
             {"sourceAgent", "codex-cli"},
             {"tags", List{"ops", "release"}},
             {"description", "How we SHIP"}},
            "kubectl apply"),
        row("style",
            {{"name", "Style"},
             {"category", "Project"},
             {"source_agent", "claude-code"},
             {"tags", List{"operations"}}},
            "tabs, not spaces"),
        row("empty"),
    };
    // The search lower-cases both sides and looks through name, description and content joined by
    // spaces: "deploy steps how we ship" contains "steps how", though neither field does alone. In
    // the last case "kubectl" fits only the first row and "Project" only the second, so together
    // they leave nothing.
    const struct {
        const char* name;
        MemoryFilter filter;
        List keys;
    } cases[] = {
        {"nothing set", {}, {"deploy", "style", "empty"}},
        {"empty strings are unset",
         {.search = "", .category = "", .tag = ""},
         {"deploy", "style", "empty"}},
        {"category is exact", {.category = "project"}, {"deploy"}},
        {"source agent, either spelling", {.source_agent = "claude-code"}, {"style"}},
        {"whole tags only", {.tag = "ops"}, {"deploy"}},
        {"search ignores case", {.search = "ship"}, {"deploy"}},
        {"search spans name and description", {.search = "steps how"}, {"deploy"}},
        {"search covers content", {.search = "TABS"}, {"style"}},
        {"keys are not searched", {.search = "empty"}, {}},
        {"filters combine", {.search = "kubectl", .category = "Project"}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(keys_of(filter_memories(rows, c.filter)), c.keys) << c.name;
    // A filter is set here on purpose, so that the row's metadata has to be looked at.
    EXPECT_THROW(filter_memories(List{"not a row"}, {.category = "x"}), std::invalid_argument);
}

TEST(ResolveKey, PrefersExactThenPrefixThenSubstringMatches) {
    // The match goes by tiers, and a lower tier is tried only when the one above found nothing.
    // Exact matches are returned together, even duplicates, with kind "exact". Otherwise one
    // prefix or substring match is "fuzzy" and several are "candidates". With k-a, k-b and a-k the
    // key "k" yields the two prefixes, and a-k is not offered.
    const struct {
        const char* name;
        std::vector<std::string> keys;
        std::string key;
        List matched;
        std::string kind;
    } cases[] = {
        {"exact beats prefix", {"k", "k-notes"}, "k", {"k"}, "exact"},
        {"every exact row", {"k", "x", "k"}, "k", {"k", "k"}, "exact"},
        {"one prefix, substring not added", {"k-notes", "notes-k"}, "k", {"k-notes"}, "fuzzy"},
        {"substring when no prefix", {"notes-k", "x"}, "k", {"notes-k"}, "fuzzy"},
        {"two prefixes", {"k-a", "k-b", "a-k"}, "k", {"k-a", "k-b"}, "candidates"},
        {"case matters", {"Deploy"}, "deploy", {}, "none"},
    };
    for (const auto& c : cases) {
        List rows;
        for (const std::string& key : c.keys) rows.push_back(row(key));
        const KeyMatch match = resolve_key(rows, c.key);
        EXPECT_EQ(keys_of(match.memories), c.matched) << c.name;
        EXPECT_EQ(match.kind, c.kind) << c.name;
    }
}

// ---- Writes --------------------------------------------------------------------------------

TEST_F(MemoryCache, WriteThroughReplacesTheKeyAtTheEndAsAnAsciiArray) {
    // Starts from the legacy object form, so the write also has to convert it: the result is a
    // plain array and the `etag` beside the memories is gone.
    write_cache(
        R"({"memories": [{"contextType": "memory:a", "content": "old"}, {"key": "b"}], "etag": "x"})");
    detail::writethrough_cache(repo_.path(), row("a", {{"name", "Café"}}, "new"));
    EXPECT_EQ(test::read_file(cache()),
              "[\n"
              "  {\n"
              "    \"key\": \"b\"\n"
              "  },\n"
              "  {\n"
              "    \"contextType\": \"memory:a\",\n"
              "    \"content\": \"new\",\n"
              "    \"metadata\": {\n"
              "      \"name\": \"Caf\\u00e9\"\n"
              "    }\n"
              "  }\n"
              "]");
    EXPECT_EQ(fs::directory_iterator(cache().parent_path())->path(), cache());  // no leftovers
}

TEST_F(MemoryCache, WriteThroughStartsOverFromAnUnreadableCacheAndCreatesItsDirectory) {
    // Nothing has been written to the temporary repository yet, so the directory for the cache has
    // to be made as well.
    detail::writethrough_cache(repo_.path(), row("a"));
    EXPECT_EQ(detail::read_cache(repo_.path()), List{row("a")});
    write_cache("not json");
    // With no rows to be read from the broken file, the new row becomes the whole cache.
    detail::writethrough_cache(repo_.path(), row("b"));
    EXPECT_EQ(detail::read_cache(repo_.path()), List{row("b")});
}

TEST_F(MemoryCache, WriteThroughThatCannotWriteFailsQuietly) {
    // A file where the cache's directory belongs: no directory can be made there, root or not.
    test::write_file(cache().parent_path(), "in the way");
    // A failed cache write is not reported to the caller, so a save cannot fail on account of the
    // local copy.
    EXPECT_NO_THROW(detail::writethrough_cache(repo_.path(), row("a")));
    EXPECT_EQ(test::read_file(cache().parent_path()), "in the way");
}

// Adds a fake service and a known agent to the cache fixture. Tests pass their input through
// `save`, and the agent name expected in the provenance comes from the registry set up here.
class SaveMemory : public MemoryCache {
  protected:
    SaveMemory() {
        std::vector<std::unique_ptr<adapter::AgentAdapter>> adapters;
        auto agent = std::make_unique<test::ScriptedAdapter>("codex-cli");
        // Has to be set before the adapter is moved into the list, as `agent` is null afterwards.
        // With this one adapter detecting itself, saves are stamped with "codex-cli" whatever
        // agent runs the tests.
        agent->detects = true;
        adapters.push_back(std::move(agent));
        registry_ = std::make_unique<adapter_registry::ScopedAdapterRegistry>(std::move(adapters));
    }
    // Works on its own copy, so the entries of a case table stay unchanged; the tool name is set
    // here once for all saves.
    MemorySave save(MemorySave memory) const {
        memory.source_tool = "cli";
        return memory;
    }
    FakeService service_;
    // Held by the fixture so that the scripted registry stays in place for the whole test. It is
    // declared last and so destroyed first.
    std::unique_ptr<adapter_registry::ScopedAdapterRegistry> registry_;
};

TEST_F(SaveMemory, RefusesBadInputBeforeAnythingIsSent) {
    // Categories and scopes are matched exactly: "User" is refused just like "notes". System scope
    // needs its own id and project scope a project id, here both missing. The two dot keys are
    // refused although they were given explicitly.
    const struct {
        const char* name;
        MemorySave memory;
        Value project_id;
        std::string message;
    } cases[] = {
        {"unknown category",
         {.name = "n", .category = "notes"},
         12,
         "Invalid category 'notes'. Must be one of: user, feedback, project, reference"},
        {"category case",
         {.name = "n", .category = "User"},
         12,
         "Invalid category 'User'. Must be one of: user, feedback, project, reference"},
        {"personal scope",
         {.name = "n", .scope = "personal"},
         12,
         "Invalid hosted memory scope 'personal'"},
        {"auto scope", {.name = "n", .scope = "auto"}, 12, "Invalid hosted memory scope 'auto'"},
        {"system without id",
         {.name = "n", .scope = "system"},
         nullptr,
         "system scope requires an ID"},
        {"project without id", {.name = "n"}, nullptr, "project scope requires an ID"},
        {"dot key", {.name = "n", .key = "."}, 12, "Invalid memory key '.'"},
        {"dot-dot key", {.name = "n", .key = ".."}, 12, "Invalid memory key '..'"},
    };
    for (const auto& c : cases) {
        try {
            save_memory(c.project_id, {"key", service_.url()}, save(c.memory));
            ADD_FAILURE() << c.name;
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(error.what(), c.message) << c.name;
        }
    }
    // Checked after the whole table, so one request from any case would fail it: the refusal has
    // to come before the service is contacted.
    EXPECT_TRUE(service_.requests().empty());
}

TEST_F(SaveMemory, SendsStampedProvenanceAndWritesAProjectSaveThrough) {
    // No key is given, so it is derived from the name: "Deploy Steps!" becomes "deploy-steps". The
    // blank description must be missing from the metadata sent below.
    const Value result = save_memory(12, {"key", service_.url()},
                                     save({.name = "Deploy Steps!",
                                           .content = "kubectl apply",
                                           .category = "user",
                                           .description = "",
                                           .tags = std::vector<std::string>{"ops"},
                                           .repo_root = repo_.path(),
                                           .force = true}));
    // What is sent uses the snake_case names `source_agent` and `source_tool`, unlike the
    // camelCase ones that `public_memory` writes.
    const Map metadata{{"name", "Deploy Steps!"},
                       {"category", "user"},
                       {"source_agent", "codex-cli"},
                       {"source_tool", "cli"},
                       {"tags", List{"ops"}}};
    const Map payload{{"key", "deploy-steps"},
                      {"content", "kubectl apply"},
                      {"metadata", metadata},
                      {"force", true}};
    EXPECT_EQ(service_.last().method, "POST");
    EXPECT_EQ(service_.last().path, "/api/agent/projects/12/memories");
    // Comparing the dumped text checks the order of the members as well as their values.
    EXPECT_EQ(json::dump(service_.last().json()), json::dump(payload));
    EXPECT_EQ(result["memory"], Value(payload));  // the service's answer, as it came
    // The cached row is not the payload: the key moves into `contextType` behind its prefix, and
    // `force`, which concerns only the request, is not stored.
    const List written{Map{{"contextType", "memory:deploy-steps"},
                           {"content", "kubectl apply"},
                           {"metadata", metadata}}};
    EXPECT_EQ(detail::read_cache(repo_.path()), written);
}

TEST_F(SaveMemory, TeamAndSystemSavesStayOffTheCacheAndKeepTheirKey) {
    // Team scope needs no project id, hence the null. An explicit key is sent as given, without
    // being turned into a slug.
    save_memory(nullptr, {"key", service_.url()},
                save({.name = "n",
                      .content = "c",
                      .key = "Not A Slug",
                      .repo_root = repo_.path(),
                      .scope = "team"}));
    EXPECT_EQ(service_.last().path, "/api/agent/memories");
    EXPECT_EQ(service_.last().json()["key"], Value("Not A Slug"));
    // The path takes its id from `scope_id`, 4, and not from the project id 12 that is passed
    // along.
    save_memory(12, {"key", service_.url()},
                save({.name = "n",
                      .content = "c",
                      .repo_root = repo_.path(),
                      .scope = "system",
                      .scope_id = 4}));
    EXPECT_EQ(service_.last().path, "/api/agent/systems/4/memories");
    // Both saves named a repository root, so it is their scope that kept them out of the cache.
    EXPECT_FALSE(fs::exists(cache()));
}

TEST_F(SaveMemory, BuildsTheAnswerWhenTheServiceSendsNoMemory) {
    // The reply succeeds but carries no `memory`, so the answer has to be put together from what
    // was sent.
    service_.on("POST", "/api/agent/projects/:id/memories", Reply::json(Map{{"ok", true}}));
    const Value result = save_memory("12", {"key", service_.url()},
                                     save({.name = "N", .content = "c", .description = "d"}));
    // The built answer has the public camelCase shape. The scope id is the number 12 although the
    // project was passed as the string "12", the category falls back to "project" when the save
    // names none, and the operation is given as "updated".
    const Map expected{{"memory", Map{{"key", "n"},
                                      {"scope", "project"},
                                      {"scopeId", 12},
                                      {"content", "c"},
                                      {"metadata", Map{{"name", "N"},
                                                       {"category", "project"},
                                                       {"sourceAgent", "codex-cli"},
                                                       {"sourceTool", "cli"},
                                                       {"description", "d"}}},
                                      {"status", "active"}}},
                       {"operation", "updated"}};
    EXPECT_EQ(json::dump(result), json::dump(expected));
}

TEST_F(SaveMemory, ARefusedSaveRaisesAndWritesNothingThrough) {
    service_.on("POST", "/api/agent/projects/:id/memories",
                Reply::json(Map{{"error", "memory is archived"}}, 409));
    // The repository root and project scope are what a write-through needs, so the missing cache
    // file below is due to the refusal alone.
    EXPECT_THROW(save_memory(12, {"key", service_.url()},
                             save({.name = "n", .content = "c", .repo_root = repo_.path()})),
                 api_client::AgentApiError);
    EXPECT_FALSE(fs::exists(cache()));
}

}  // namespace
}  // namespace tavrin::memories
