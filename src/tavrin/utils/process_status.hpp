#pragma once
// Whether a process of a given id still runs: for the leftovers a process names after its own id
// (a temporary file, a staging folder), which only a run that has ended may have abandoned.

#include <sys/types.h>

namespace tavrin::process_status {

// True while the process runs, also when it belongs to another user. A process killed whose
// parent is gone too can stay a zombie nobody reaps (in a container): that one has stopped. `pid`
// is positive.
bool process_running(pid_t pid);

}  // namespace tavrin::process_status
