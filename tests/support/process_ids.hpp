#pragma once
// Process ids for tests of what a process leaves behind: the id of a process that has ended, as
// a killed writer's has, and the processes that still run with a tag in their environment.

#include <sys/types.h>

#include <string_view>
#include <vector>

namespace tavrin::test {

// Starts a child that exits at once and reaps it; its id names no running process (until the
// system hands the id out again, far later).
pid_t ended_process_id();

// The running processes whose environment holds the entry `variable` ("NAME=value"): a test
// sets it on what it starts, and so finds every process started from there, whatever became of
// their parents. A process that has ended, reaped or not, is not among them.
std::vector<pid_t> processes_with(std::string_view variable);

}  // namespace tavrin::test
