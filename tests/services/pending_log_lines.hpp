#pragma once
// Attestation log text for the tests of its readers: `count` unsynced records, then one synced.

#include <string>

namespace tavrin::test {

inline std::string pending_lines(int count) {
    std::string log;
    for (int i = 0; i < count; ++i)
        log += "{\"commit\": \"" + std::string(39, 'a') + std::to_string(i) +
               "\", \"event\": \"commit_unattested\"}\n";
    return log + "{\"commit\": \"" + std::string(40, 'b') + "\", \"synced\": true}\n";
}

}  // namespace tavrin::test
