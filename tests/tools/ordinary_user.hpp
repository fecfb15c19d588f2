#pragma once
// Permission refusals cannot be seen as root, and test machines often run as root: this runs a
// check in a child process that has dropped to the unprivileged "nobody" identity.

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

namespace tavrin::test {

// Lets an ordinary user reach `directory` (a test's own temporary directory).
inline void open_to_others(const std::filesystem::path& directory) {
    using std::filesystem::perms;
    std::filesystem::permissions(directory, perms::others_read | perms::others_exec,
                                 std::filesystem::perm_options::add);
}

// True when `check` returns true, run without root's privileges.
inline bool as_ordinary_user(const std::function<bool()>& check) {
    if (::geteuid() != 0) return check();
    constexpr uid_t NOBODY = 65534;
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) ::_exit(2);
        ::_exit(check() ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace tavrin::test
