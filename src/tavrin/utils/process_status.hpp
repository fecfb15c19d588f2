#pragma once
// Whether a process of a given id still runs, and which process started it: for the leftovers a
// process names after its own id (a temporary file, a staging folder), which only a run that has
// ended may have abandoned, and for what one run of a program leaves for its own children.

#include <sys/types.h>

#include <optional>

namespace tavrin::process_status {

// True while the process runs, also when it belongs to another user. A process killed whose
// parent is gone too can stay a zombie nobody reaps (in a container): that one has stopped. `pid`
// is positive.
bool process_running(pid_t pid);

// The id of the process's parent as the system has it now (a process whose parent ended has
// been handed to another, such as the first process); none when no process of that id can be
// seen. `pid` is positive.
std::optional<pid_t> parent_process(pid_t pid);

}  // namespace tavrin::process_status
