/*
 * Collects the missing folders from the bottom up, creates them from the top down, and then checks
 * what really stands at the path.
 */
#include "tavrin/utils/private_folder.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace tavrin::private_folder {
namespace {

namespace fs = std::filesystem;

constexpr mode_t OWNER_ONLY_FOLDER = 0700;

[[noreturn]] void fail(const char* what, const fs::path& path, int code) {
    throw fs::filesystem_error(what, path, std::error_code(code, std::generic_category()));
}

}  // namespace

void prepare(const fs::path& folder) {
    std::vector<fs::path> missing;
    struct stat status {};
    // With only /a present, /a/b/c collects c and then b; the walk ends at the root or an empty
    // path.
    for (fs::path at = folder; ::lstat(at.c_str(), &status) != 0 && at.has_relative_path();
         at = at.parent_path())
        missing.push_back(at);
    // EEXIST is accepted because another process may create the folder in between; the checks
    // below judge the final one.
    for (auto at = missing.rbegin(); at != missing.rend(); ++at)
        if (::mkdir(at->c_str(), OWNER_ONLY_FOLDER) != 0 && errno != EEXIST)
            fail("cannot create", *at, errno);
    if (::lstat(folder.c_str(), &status) != 0) fail("cannot use", folder, errno);
    if (S_ISLNK(status.st_mode)) fail("a symbolic link, not written through", folder, ELOOP);
    if (!S_ISDIR(status.st_mode)) fail("not a directory", folder, ENOTDIR);
}

}  // namespace tavrin::private_folder
