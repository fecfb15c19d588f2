#pragma once
// Consoles whose output a test reads back: one writing into a temporary file (a stream that is
// not a terminal, like a pipe), and a guard that makes a console the shared one while it lives.

#include <cstdio>
#include <string>

#include "tavrin/display/output.hpp"

namespace tavrin::test {

class FileConsole {
  public:
    explicit FileConsole(output::ConsoleOptions options = {})
        : file_(std::tmpfile()), console_(file_, options) {}
    ~FileConsole() { std::fclose(file_); }
    FileConsole(const FileConsole&) = delete;
    FileConsole& operator=(const FileConsole&) = delete;
    const output::Console& console() const { return console_; }
    // Everything written so far.
    std::string text() const {
        std::fflush(file_);
        std::string content;
        std::rewind(file_);
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;)
            content.append(buffer, n);
        return content;
    }

  private:
    std::FILE* file_;
    output::Console console_;
};

// Makes `replacement` the shared console while it lives.
class SharedConsole {
  public:
    explicit SharedConsole(const output::Console& replacement) : saved_(output::console()) {
        output::console() = replacement;
    }
    ~SharedConsole() { output::console() = saved_; }
    SharedConsole(const SharedConsole&) = delete;
    SharedConsole& operator=(const SharedConsole&) = delete;

  private:
    output::Console saved_;
};

}  // namespace tavrin::test
