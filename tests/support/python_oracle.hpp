#pragma once
// Runs the system Python (which carries the yaml module) as a reference implementation for
// differential tests. Batch many cases into one call: each call starts an interpreter.

#include <string>

namespace tavrin::test {

inline constexpr const char* SYSTEM_PYTHON = "/usr/bin/python3";

// Whether the reference interpreter is installed; tests skip themselves without it.
bool python_oracle_available();

// Runs `script` with `input` on standard input and returns its standard output; throws
// std::runtime_error with the interpreter's error output when it fails.
std::string run_python(const std::string& script, const std::string& input = "");

}  // namespace tavrin::test
