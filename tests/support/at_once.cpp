/*
 * Forks the children in a loop, and each one blocks reading a shared pipe until the parent closes
 * its write end. A child must close its own copy of that end first, or the end-of-file would not
 * come.
 */
#include "support/at_once.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace tavrin::test {

std::vector<int> fork_at_once(int count, const std::function<int(int index)>& work) {
    int start[2];
    if (::pipe(start) != 0) throw std::runtime_error("cannot make the starting pipe");
    std::vector<pid_t> children;
    for (int index = 0; index < count; ++index) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(start[1]);
            char ignored = 0;
            // Every child is let go at once when the write end closes.
            (void)::read(start[0], &ignored, 1);
            ::_exit(work(index));
        }
        children.push_back(child);
    }
    ::close(start[0]);
    ::close(start[1]);
    std::vector<int> statuses;
    for (const pid_t child : children) {
        int status = 0;
        // A failed fork is stored as -1; the check keeps it from `waitpid`, where -1 means any
        // child.
        const bool exited = child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status);
        statuses.push_back(exited ? WEXITSTATUS(status) : -1);
    }
    return statuses;
}

}  // namespace tavrin::test
