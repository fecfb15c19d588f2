#pragma once
// What the MCP entry tests share: a search path that does or does not hold a `tavrin` program,
// the recorded fixtures the agents' own `mcp add` commands wrote, and standard error capture.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp.hpp"

namespace tavrin::test {

// PATH holds one directory for the object's lifetime, with an executable `tavrin` in it when
// asked: the entry then names the local command, else the launcher.
class SearchPath {
  public:
    explicit SearchPath(bool with_tool) : path_("PATH", bin_.path().string()) {
        if (!with_tool) return;
        write_file(bin_ / "tavrin", "#!/bin/sh\nexit 0\n");
        std::filesystem::permissions(bin_ / "tavrin", std::filesystem::perms::owner_all);
    }
    const std::filesystem::path& bin() const { return bin_.path(); }

  private:
    TempDir bin_;
    ScopedEnv path_;
};

// A file an agent's own command wrote, kept under tests/fixtures/mcp.
inline std::string mcp_fixture(const std::string& name) {
    return read_file(std::filesystem::path(TAVRIN_SOURCE_DIR) / "tests/fixtures/mcp" / name);
}

// Runs `work` with standard error captured (warnings reach it; DEBUG lines stay silent).
template <class Work>
std::string stderr_while(Work&& work) {
    testing::internal::CaptureStderr();
    work();
    return testing::internal::GetCapturedStderr();
}

}  // namespace tavrin::test
