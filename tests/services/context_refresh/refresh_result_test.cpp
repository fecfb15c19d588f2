/*
 * Runs one table of cases through read_rules_cache_state, which reads the cached rules file and
 * the config file beside it. A row gives the contents of both files, or none for a file that is
 * absent, and expects the count, the trust flag and the text shown to the user. The count comes
 * from the rules file, while the recorded fetch status can only take trust away from it.
 */
#include "tavrin/services/context_refresh/refresh_result.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "support/temp.hpp"
#include "tavrin/settings/paths.hpp"

namespace tavrin::context_refresh {
namespace {

using test::write_file;

TEST(RulesCacheState, TellsTheCountFromWhetherItCanBeTrusted) {
    const std::optional<std::string> none;
    // Three principles and two guardrails make 5, and the checks list adds nothing. Statuses 401
    // and 0 mean a failed fetch, 304 a good one. A config that does not parse, or a status stored
    // as the string '500', does not count as a failure.
    const struct {
        std::optional<std::string> rules, config;
        std::optional<std::int64_t> count;
        bool trustworthy;
        std::string describe;
    } cases[] = {
        {none, none, std::nullopt, false, "not cached \u2014 run 'tavrin sync'"},
        {none, "cache: {fetch_status: {tavrinrules: 401}}", std::nullopt, false,
         "unavailable \u2014 last sync could not reach tavrin"},
        {"principles: {a: 1, b: 2, c: 3}\nguardrails: {d: 1, e: 2}\nchecks: [x]\n",
         "cache: {fetch_status: {tavrinrules: 304}}", 5, true, "5"},
        {"principles: {a: 1}\n", "cache: {fetch_status: {tavrinrules: 0}}", 1, false,
         "1 (stale \u2014 last sync could not reach tavrin)"},
        {"", none, 0, true, "0"},
        {"- a list\n", "cache: {fetch_status: {tavrinrules: 200}}", std::nullopt, false,
         "unreadable \u2014 run 'tavrin sync' to repair the cache"},
        {"key: [unclosed\n", none, std::nullopt, false,
         "unreadable \u2014 run 'tavrin sync' to repair the cache"},
        {"principles: {a: 1}\n", "cache: [broken", 1, true, "1"},
        {"principles: {a: 1}\n", "cache: {fetch_status: {tavrinrules: '500'}}", 1, true, "1"},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        const fs::path platform = paths::platform_dir(dir.path());
        // An empty file differs from an absent one: it counts as 0 rules and is trusted, whereas
        // no file means not cached.
        if (c.rules) write_file(platform / "tavrinrules.yaml", *c.rules);
        if (c.config) write_file(platform / "config.yaml", *c.config);
        const RulesCacheState state =
            read_rules_cache_state(repository_files::RepositoryFiles(dir.path()));
        EXPECT_EQ(state.count, c.count) << c.describe;
        EXPECT_EQ(state.trustworthy(), c.trustworthy) << c.describe;
        EXPECT_EQ(state.describe(), c.describe);
    }
}

}  // namespace
}  // namespace tavrin::context_refresh
