#include "support/process_ids.hpp"

#include <sys/wait.h>
#include <unistd.h>

namespace tavrin::test {

pid_t ended_process_id() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

}  // namespace tavrin::test
