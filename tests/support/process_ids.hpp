#pragma once
// Process ids for tests of what a process leaves named after its own id (temporary files):
// the id of a process that has ended, as a killed writer's has.

#include <sys/types.h>

namespace tavrin::test {

// Starts a child that exits at once and reaps it; its id names no running process (until the
// system hands the id out again, far later).
pid_t ended_process_id();

}  // namespace tavrin::test
