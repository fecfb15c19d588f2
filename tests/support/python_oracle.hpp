#pragma once
// Runs the system Python (which carries the yaml and jsonschema modules) as a reference
// implementation for differential tests. Batch many cases into one call: each call starts an
// interpreter.
//
// The one rule when python3 is missing: a test that needs the reference begins with
// SKIP_WITHOUT_PYTHON_ORACLE() and is skipped, saying why. (The set-up script installs it, so
// on a prepared machine nothing is skipped.) Once past that line, any failure of the
// interpreter fails the test with the interpreter's own error output.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#define SKIP_WITHOUT_PYTHON_ORACLE()                                                      \
    if (!::tavrin::test::python_oracle_available())                                       \
    GTEST_SKIP() << "python3 with its yaml and jsonschema modules is not installed: the " \
                    "reference is missing"

namespace tavrin::test {

inline constexpr const char* SYSTEM_PYTHON = "/usr/bin/python3";

// Whether the reference interpreter and its yaml and jsonschema modules are installed.
bool python_oracle_available();

// Runs `script` with `input` on standard input and returns its standard output; throws
// std::runtime_error with the interpreter's error output when it fails.
std::string run_python(const std::string& script, const std::string& input = "");

// The lines of an output, each without its "\n"; a last line without one is dropped, since
// scripts end every answer with a newline.
std::vector<std::string> output_lines(const std::string& output);

}  // namespace tavrin::test
