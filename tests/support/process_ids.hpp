#pragma once
// Process ids for tests of what a process leaves behind: the id of a process that has ended, as
// a killed writer's has, and the processes that still run with a tag in their environment.

#include <sys/types.h>

#include <string>
#include <vector>

namespace tavrin::test {

// Starts a child that exits at once and reaps it; its id names no running process (until the
// system hands the id out again, far later).
pid_t ended_process_id();

// A variable for the environment of what a test starts, its value unique to the running test
// (the test process's id and the test's name).
struct ProcessTag {
    std::string name;
    std::string value;
};
ProcessTag tag_of_this_test();

// The running processes whose environment holds `tag`: a test sets it on what it starts, and so
// finds every process started from there, whatever became of their parents. A process that has
// ended, reaped or not, is not among them.
std::vector<pid_t> processes_with(const ProcessTag& tag);

}  // namespace tavrin::test
