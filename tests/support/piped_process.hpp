#pragma once
// A program started with pipes on its standard input and output, written to and read from line
// by line without waiting for it: how a client drives a server over its standard streams.
//
//   PipedProcess server({tavrin_binary(), "mcp", "serve"}, repo.path(), home.env());
//   server.write(R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n");
//   EXPECT_TRUE(server.read_line(std::chrono::seconds(1)));
//   server.close_input();
//   EXPECT_EQ(server.wait_for_exit(std::chrono::seconds(1)), 0);

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/cli_runner.hpp"
#include "tavrin/utils/unique_fd.hpp"

namespace tavrin::test {

class PipedProcess {
  public:
    // Starts `argv` in `cwd` with `env` on top of this process's environment; its standard error
    // is this process's own.
    PipedProcess(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                 const Env& env);
    // Kills it when it still runs, and reaps it.
    ~PipedProcess();
    PipedProcess(const PipedProcess&) = delete;
    PipedProcess& operator=(const PipedProcess&) = delete;

    pid_t pid() const { return pid_; }

    void write(std::string_view text);
    void close_input();
    // The next line it writes, without its newline; none when its output ended or `limit`
    // passed first.
    std::optional<std::string> read_line(std::chrono::milliseconds limit);
    // Its exit status (128 + the signal that ended it) when it ends within `limit`.
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit);
    // SIGKILL, to it alone.
    void kill() const;

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    unique_fd::UniqueFd input_;
    unique_fd::UniqueFd output_;
    std::string pending_;
};

}  // namespace tavrin::test
