#pragma once
// Work run in forked children that all start at the same moment: how a test makes several
// processes race over one repository's files.

#include <functional>
#include <vector>

namespace tavrin::test {

// Runs `work(index)` in `count` forked children, each waiting on one pipe until every one has
// been started, and returns the exit status each child gave with what `work` returned, in order;
// -1 for a child that did not exit by itself.
std::vector<int> fork_at_once(int count, const std::function<int(int index)>& work);

}  // namespace tavrin::test
