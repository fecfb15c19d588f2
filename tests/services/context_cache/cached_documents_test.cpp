/*
 * Checks that read_cached_map returns a mapping for YAML that holds one and an empty optional,
 * without throwing, for other YAML, broken text, bytes outside UTF-8, a missing file or a
 * directory.
 */
#include "tavrin/services/context_cache/cached_documents.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/temp.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::context_cache {
namespace {

TEST(ReadCachedMap, ReadsOnlyMappingsAndNeverFails) {
    test::TempDir dir;
    // Empty text and a bare document marker count as an empty mapping, not as a failure, so
    // callers can tell `{}` from no document.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"", "{}"},
        {"---\n", "{}"},
        {"a: 1\r\nb: [x]\r\n", R"({"a": 1, "b": ["x"]})"},
        {"- a\n- b\n", std::nullopt},
        {"just text\n", std::nullopt},
        {"a: [unclosed\n", std::nullopt},
        {"a: \xff\n", std::nullopt},  // not UTF-8
    };
    for (const auto& [content, expected] : cases) {
        test::write_file(dir / ".tavrin" / "doc.yaml", content);
        const auto loaded = read_cached_map(dir / ".tavrin" / "doc.yaml");
        ASSERT_EQ(loaded.has_value(), expected.has_value()) << content;
        if (expected) {
            EXPECT_EQ(Value(*loaded), yaml::load(*expected)) << content;
        }
    }
    EXPECT_FALSE(read_cached_map(dir / ".tavrin" / "missing.yaml"));
    EXPECT_FALSE(read_cached_map(dir / ".tavrin"));  // a directory is no document
}

}  // namespace
}  // namespace tavrin::context_cache
