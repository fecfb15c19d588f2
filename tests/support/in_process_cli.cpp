#include "support/in_process_cli.hpp"

#include <fcntl.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "support/temp.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/host/cli.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/unique_fd.hpp"

namespace tavrin::test {
namespace {

using unique_fd::UniqueFd;

void flush_standard_streams() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
}

// Forgets what the standard input stream has buffered or seen (its end), so that one call's
// input never reaches the next.
void reset_standard_input() {
    std::clearerr(stdin);
    __fpurge(stdin);
    std::cin.clear();
}

UniqueFd anonymous_file() {
    UniqueFd fd(::open(fs::temp_directory_path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!fd) throw std::runtime_error("could not create a temporary file");
    return fd;
}

std::string read_back(int fd) {
    std::string content;
    char buffer[65536];
    for (off_t offset = 0;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
        if (n <= 0) return content;
        content.append(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
}

// A standard input the command reads as the process would: the given text, else /dev/null.
UniqueFd input_source(const std::optional<std::string>& input) {
    if (!input) return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    UniqueFd fd = anonymous_file();
    for (std::size_t written = 0; written < input->size();) {
        const ssize_t n = ::write(fd.get(), input->data() + written, input->size() - written);
        if (n <= 0) throw std::runtime_error("could not write the standard input");
        written += static_cast<std::size_t>(n);
    }
    ::lseek(fd.get(), 0, SEEK_SET);
    return fd;
}

// Points one standard descriptor at `replacement` while it lives.
class Redirect {
  public:
    Redirect(int target, int replacement) : target_(target), saved_(::dup(target)) {
        if (!saved_) throw std::runtime_error("could not save a standard descriptor");
        flush_standard_streams();
        ::dup2(replacement, target_);
    }
    ~Redirect() {
        flush_standard_streams();
        ::dup2(saved_.get(), target_);
    }
    Redirect(const Redirect&) = delete;
    Redirect& operator=(const Redirect&) = delete;

  private:
    int target_;
    UniqueFd saved_;
};

// What a fresh process starts with and a command may change for the rest of its life: the shared
// console on standard output and quiet logging. Restored when the call ends.
class FreshProcessState {
  public:
    FreshProcessState() : console_(output::console()), verbose_(log::verbose()) {
        output::console() = output::make_console();
        log::set_verbose(false);
        log::detail::forget_said_warnings();
        reset_standard_input();
    }
    ~FreshProcessState() {
        output::console() = console_;
        log::set_verbose(verbose_);
        reset_standard_input();
    }
    FreshProcessState(const FreshProcessState&) = delete;
    FreshProcessState& operator=(const FreshProcessState&) = delete;

  private:
    output::Console console_;
    bool verbose_;
};

// The status a process ends with when `main` returns `code`.
int process_status(int code) { return static_cast<int>(static_cast<unsigned>(code) & 0xFFu); }

}  // namespace

CliResult run_tavrin_in_process(const std::vector<std::string>& args, const CliOptions& options) {
    if (std::getenv(SPAWN_VARIABLE) != nullptr) return run_tavrin(args, options);
    std::vector<std::string> words{tavrin_binary().string()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    const ScopedCwd cwd(options.cwd);
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : options.env)
        env.push_back(std::make_unique<ScopedEnv>(name, value));
    const UniqueFd in = input_source(options.input);
    const UniqueFd out = anonymous_file();
    const UniqueFd err = anonymous_file();
    int code = 0;
    {
        const Redirect in_redirect(STDIN_FILENO, in.get());
        const Redirect out_redirect(STDOUT_FILENO, out.get());
        const Redirect err_redirect(STDERR_FILENO, err.get());
        const FreshProcessState fresh;
        code = host::run_cli(static_cast<int>(words.size()), argv.data());
    }
    return CliResult{process_status(code), read_back(out.get()), read_back(err.get())};
}

}  // namespace tavrin::test
