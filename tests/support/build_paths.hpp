#pragma once
// Where the built `tavrin` binary and the source tree are. Every test file sees these two
// macros (the build includes this header first); only build_paths.cpp is compiled with the
// absolute paths, so every other test file compiles to the same object in any checkout.

namespace tavrin::test {
const char* built_binary_path();
const char* source_tree_path();
}  // namespace tavrin::test

#define TAVRIN_BINARY (::tavrin::test::built_binary_path())
#define TAVRIN_SOURCE_DIR (::tavrin::test::source_tree_path())
