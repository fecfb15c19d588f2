#pragma once
// Runs the system Python (which carries the yaml module) as a reference implementation for
// differential tests. Batch many cases into one call: each call starts an interpreter.

#include <string>
#include <vector>

namespace tavrin::test {

inline constexpr const char* SYSTEM_PYTHON = "/usr/bin/python3";

// Whether the reference interpreter is installed; tests skip themselves without it.
bool python_oracle_available();

// Runs `script` with `input` on standard input and returns its standard output; throws
// std::runtime_error with the interpreter's error output when it fails.
std::string run_python(const std::string& script, const std::string& input = "");

// The lines of an output, each without its "\n"; a last line without one is dropped, since
// scripts end every answer with a newline.
std::vector<std::string> output_lines(const std::string& output);

}  // namespace tavrin::test
