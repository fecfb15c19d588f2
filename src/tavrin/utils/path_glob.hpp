#pragma once
// The glob rule that constraints and rules use to pick repository paths: a shell-style
// pattern (utils/fnmatch) tested against the whole path, where "*" and "?" also match "/", so
// a star crosses directory levels and a bare file name never matches inside a directory.
// Case counts on POSIX systems; under Windows rules both sides are lower-cased and "/" read as
// "\", as that platform compares file names. The rules default to the system of the build.

#include <string_view>

#include "tavrin/utils/fnmatch.hpp"
#include "tavrin/utils/host_system.hpp"

namespace tavrin::path_glob {

// A pattern compiled once, for testing many paths: each test is one linear walk of the path.
class PathGlob {
  public:
    explicit PathGlob(std::string_view pattern, host_system::Family family = host_system::family());
    bool matches(std::string_view path) const;

  private:
    fnmatch::Pattern pattern_;
    host_system::Family family_;
};

// Whether `pattern` matches the whole of `path`.
bool glob_match(std::string_view path, std::string_view pattern,
                host_system::Family family = host_system::family());

}  // namespace tavrin::path_glob
