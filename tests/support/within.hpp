#pragma once
// A wait for what another process or thread brings about: a test asks whether it comes true
// within a generous bound rather than sleeping a fixed time.

#include <chrono>
#include <functional>

namespace tavrin::test {

// Whether `holds` comes true within `limit`, asked every few milliseconds.
bool within(std::chrono::milliseconds limit, const std::function<bool()>& holds);

}  // namespace tavrin::test
