#include "tavrin/services/quellis.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrin::quellis {
namespace {

TEST(MemoryCategories, AreTheFourInTheirListedOrder) {
    EXPECT_EQ(VALID_MEMORY_CATEGORIES.size(), 4u);
    EXPECT_EQ(VALID_MEMORY_CATEGORIES[0], "user");
    EXPECT_EQ(VALID_MEMORY_CATEGORIES[1], "feedback");
    EXPECT_EQ(VALID_MEMORY_CATEGORIES[2], "project");
    EXPECT_EQ(VALID_MEMORY_CATEGORIES[3], "reference");
}

TEST(SlugifyMemoryKey, DerivesKeysFromNames) {
    const std::string letters39(39, 'a');
    const std::string letters60(60, 'b');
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

}  // namespace
}  // namespace tavrin::quellis
