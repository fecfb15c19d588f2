#include "tavrin/utils/path_within.hpp"

#include <gtest/gtest.h>

namespace tavrin::path_within {
namespace {

// Component by component: a sibling that shares the folder's name as a prefix is outside it.
TEST(PathWithin, ComparesWholeComponents) {
    struct Case {
        const char* path;
        const char* folder;
        bool within;
    };
    for (const Case& c :
         {Case{"/a/b", "/a/b", true}, Case{"/a/b/c", "/a/b", true}, Case{"/a/bc", "/a/b", false},
          Case{"/a", "/a/b", false}, Case{"a/b", "/a", false}}) {
        EXPECT_EQ(is_within(c.path, c.folder), c.within) << c.path << " in " << c.folder;
    }
}

}  // namespace
}  // namespace tavrin::path_within
