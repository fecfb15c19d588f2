/*
 * Looks up password entries with the reentrant calls and turns a lookup error, a missing entry or
 * an empty folder alike into nullopt.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "tavrin/utils/home_folder.hpp"

namespace tavrin::home_folder {

namespace fs = std::filesystem;

std::optional<fs::path> home_of(const std::string& name) {
    // Holds the strings `entry` points to, so it must outlive the copy into the returned path; an
    // entry needing more than 16384 bytes fails the lookup.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // An unknown name also returns 0, with `found` left null.
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0')
        return found->pw_dir;
    return std::nullopt;
}

std::optional<fs::path> own_home() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // Uses the real user id, not the effective one.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0')
        return found->pw_dir;
    return std::nullopt;
}

}  // namespace tavrin::home_folder
