/*
 * Turns two build-supplied macros into plain functions, with no run-time lookup.
 */
#include "support/build_paths.hpp"

namespace tavrin::test {

const char* built_binary_path() { return TAVRIN_BUILT_BINARY; }
const char* source_tree_path() { return TAVRIN_SOURCE_TREE; }

}  // namespace tavrin::test
