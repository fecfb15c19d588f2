#pragma once
// Which family of operating system the tool was built for, for the few rules that differ in
// plain logic (how file names compare, where another program keeps its files). Such a rule
// takes the family as a parameter, so that every branch is built and tested on any machine;
// only the seam file that defines `family()` differs between systems.

namespace tavrin::host_system {

enum class Family {
    posix,    // Linux and macOS: names compare byte for byte, "/" separates
    windows,  // names compare without case, "\" and "/" both separate, %APPDATA% holds data
};

// The family of this build.
Family family();

}  // namespace tavrin::host_system
