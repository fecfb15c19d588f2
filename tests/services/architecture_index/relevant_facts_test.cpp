#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tavrin/services/architecture_index/architecture_index.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::architecture_index {
namespace {

std::set<std::string> sorted(const TokenSet& tokens) { return {tokens.begin(), tokens.end()}; }

TEST(Tokenize, StemsTheWordsThatCarryMeaning) {
    const std::pair<const char*, std::set<std::string>> cases[] = {
        {"The cache layer handles token validation for API requests.",
         {"api", "cache", "handl", "layer", "requests", "token", "valid"}},
        {"", {}},
        {"a an of", {}},
        {"data file path", {}},
        {"cached caching", {"cach"}},
        {"uses tests processes", {"uses", "tests", "process"}},
        {"oauth2 id café", {"oauth2", "caf"}},
        {"handling relation station", {"hand", "rela", "station"}},
        {"DATA Tokens_Expire", {"tokens", "expire"}},
        {"\u212aernel \u0130ndex", {"kernel", "ndex"}},  // lower-casing reaches ASCII letters
    };
    for (const auto& [text, tokens] : cases) EXPECT_EQ(sorted(tokenize(text)), tokens) << text;
}

TEST(FilterFactsByTokens, KeepsFactsSharingThreeTokens) {
    const Value state = yaml::load(R"(
architecture:
  api:
    facts:
      - cache layer handles tokens      # cache, layer, handl: three shared
      - cache layer cache layer          # two distinct shared
      - 7
  nofacts: {description: x}
  textfacts: {facts: cache layer handles}
data_model: {entities: {order: {facts: [order cache layer handles]}}}
)");
    const TokenSet source = tokenize("The cache layer handles requests");
    const Map relevant = filter_facts_by_tokens(
        source,
        {"architecture.api", "architecture.nofacts", "architecture.textfacts",
         "data_model.entities.order", "architecture.api", "architecture.missing"},
        &state);
    EXPECT_EQ(json::dump(Value(relevant)),
              R"({"architecture.api": ["cache layer handles tokens"], )"
              R"("data_model.entities.order": ["order cache layer handles"]})");
    EXPECT_TRUE(filter_facts_by_tokens({}, {"architecture.api"}, &state).empty());
    EXPECT_TRUE(filter_facts_by_tokens(source, {}, &state).empty());
    EXPECT_TRUE(filter_facts_by_tokens(source, {"architecture.api"}, nullptr).empty());
}

TEST(CollectStateElements, ListsTheWalkedSectionsThenTheEntities) {
    const Value state = yaml::load(R"(
data_model: {entities: {order: {description: An order., facts: [a]}}}
tech_stack: {go: {description: skipped}}
external_services: {s: {description: skipped}}
data_flows: {checkout: {description: 42, facts: only text}}
services: {worker: {facts: [1, kept]}}
architecture: {api: {description: The API.}, bad: text}
)");
    EXPECT_EQ(json::dump(Value(collect_state_elements(state.as_map()))), json::dump(json::parse(R"({
        "architecture.api": {"description": "The API.", "facts": []},
        "services.worker": {"description": "", "facts": ["kept"]},
        "data_flows.checkout": {"description": "", "facts": []},
        "data_model.entities.order": {"description": "An order.", "facts": ["a"]}})")));
}

}  // namespace
}  // namespace tavrin::architecture_index
